// Record formatting (text and JSON lines) and the two sinks. The line
// shapes are the documented log format (docs/startup.md) that operators' tooling parses.
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/format.hpp"
#include "base/text.hpp"

namespace lumio::log {
namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// RFC 3339 with milliseconds, as slog's text handler writes it.
std::string rfc3339_millis(const fmtx::Timestamp& t) {
  std::string s = fmtx::rfc3339(t);  // 2006-01-02T15:04:05+08:00
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", t.nanos / 1'000'000);
  s.insert(19, frac);
  return s;
}

// Whether a code point prints as itself in a log value; anything else is
// quoted so a value can never fake a line or a field.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0x9f) return false;
  if (cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff)
    return false;
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  return cp <= 0x10ffff;
}

// slog's text handler quotes a string that is empty or holds a blank, '=',
// '"', a backslash-free control or anything that does not print.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t cp = text::decode_utf8(s, i, &valid);
    if (!valid) return true;
    if (cp == ' ' || cp == '=' || cp == '"' || text::is_space(cp) || !printable(cp)) return true;
  }
  return false;
}

void append_text_string(std::string& out, std::string_view s) {
  if (needs_quoting(s)) out += text::quote(s);
  else out += s;
}

// JSON string escaping as slog's JSON handler does it: no HTML escaping,
// invalid UTF-8 as U+FFFD, U+2028/U+2029 escaped.
void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool valid = true;
    char32_t cp = text::decode_utf8(s, i, &valid);
    if (!valid) {
      out += "\\ufffd";
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

std::string text_value(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const {
      std::string out;
      append_text_string(out, s);
      return out;
    }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmtx::float_g(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return fmtx::duration(d); }
  };
  return std::visit(Visitor{}, v);
}

std::string json_value(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const {
      std::string out;
      append_json_string(out, s);
      return out;
    }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      // JSON has no NaN or infinities: write them as texts.
      if (!std::isfinite(d)) return "\"" + fmtx::float_g(d) + "\"";
      return fmtx::float_json(d);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return std::to_string(d.count()); }
  };
  return std::visit(Visitor{}, v);
}

// The source file as a path from the repository's src/ (or tests/) on, so
// records do not carry the build machine's directories.
std::string_view short_file(std::string_view file) {
  std::size_t at = std::string_view::npos;
  for (std::string_view root : {"/src/", "/tests/"}) {
    std::size_t p = file.rfind(root);
    if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) at = p;
  }
  return at == std::string_view::npos ? file : file.substr(at + 1);
}

}  // namespace

std::string format_record(Format format, const fmtx::Timestamp& time, Level level, std::string_view msg,
                          const std::vector<Attr>& attrs, const SourceLocation* loc) {
  std::string out;
  out.reserve(128);
  if (format == Format::Json) {
    out += "{\"time\":\"";
    out += fmtx::rfc3339_nano(time);
    out += "\",\"level\":\"";
    out += level_name(level);
    out += '"';
    if (loc != nullptr) {
      out += ",\"source\":{\"file\":";
      append_json_string(out, short_file(loc->file_name()));
      out += ",\"line\":";
      out += std::to_string(loc->line());
      out += '}';
    }
    out += ",\"msg\":";
    append_json_string(out, msg);
    for (const auto& a : attrs) {
      out += ',';
      append_json_string(out, a.key);
      out += ':';
      out += json_value(a.value);
    }
    out += "}\n";
    return out;
  }
  out += "time=";
  out += rfc3339_millis(time);
  out += " level=";
  out += level_name(level);
  if (loc != nullptr) {
    out += " source=";
    append_text_string(out, std::string(short_file(loc->file_name())) + ":" + std::to_string(loc->line()));
  }
  out += " msg=";
  append_text_string(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    append_text_string(out, a.key);
    out += '=';
    out += text_value(a.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Level min, Format format, std::FILE* out, std::FILE* file)
    : min_(min), format_(format), out_(out), file_(file) {}

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

void Logger::log(Level level, std::string_view msg, const std::vector<Attr>& attrs, SourceLocation loc) {
  if (!enabled(level)) return;
  // Source positions only at the debug level: the records of a production
  // level stay short.
  std::string record = format_record(format_, fmtx::now_local(), level, msg, attrs,
                                     min_ == Level::Debug ? &loc : nullptr);
  std::lock_guard lock(mu_);
  // A failing write of a record is ignored (there is nowhere to report it).
  if (out_ != nullptr) {
    std::fwrite(record.data(), 1, record.size(), out_);
    std::fflush(out_);
  }
  if (file_ != nullptr) {
    std::fwrite(record.data(), 1, record.size(), file_);
    std::fflush(file_);
  }
}

Status Logger::close_file() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return {};
  int rc = std::fclose(file_);
  int err = errno;
  file_ = nullptr;
  if (rc != 0) return fail(os_error(err, "close log file"));
  return {};
}

Level parse_level(std::string_view level) {
  if (level == "debug") return Level::Debug;
  if (level == "warn") return Level::Warn;
  if (level == "error") return Level::Error;
  return Level::Info;
}

Result<std::shared_ptr<Logger>> make(std::string_view level, std::string_view format, const std::string& file) {
  Level min = parse_level(level);
  Format fmt = format == "json" ? Format::Json : Format::Text;
  std::FILE* sink = nullptr;
  if (!file.empty()) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail_wrap("打开日志文件 " + file + " 失败", os_error(errno, "open " + file));
    sink = ::fdopen(fd, "a");
    if (sink == nullptr) {
      int err = errno;
      ::close(fd);
      return fail_wrap("打开日志文件 " + file + " 失败", os_error(err, "open " + file));
    }
  }
  return std::make_shared<Logger>(min, fmt, stdout, sink);
}

}  // namespace lumio::log
