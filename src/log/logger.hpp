// One structured logger for the whole process: text or JSON lines, written
// whole (records never interleave) to standard output and an optional file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"

namespace lumio::log {

// Where a record was logged. libstdc++ 12 offers std::source_location only to
// compilers with __builtin_source_location; clang 14 (the fuzz build's
// compiler) lacks it, so there the older builtins stand in, which the caller's
// default argument evaluates at the call site just the same.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

enum class Level { Debug, Info, Warn, Error };
enum class Format { Text, Json };

// An attribute value keeps its type so each format can render it properly
// (a duration is 24h0m0s in text and nanoseconds in JSON).
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

class Logger {
 public:
  // Writes to `out` (standard output in the service) and, when non-null, to
  // `file` after it. Takes ownership of `file`.
  Logger(Level min, Format format, std::FILE* out, std::FILE* file = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= min_; }

  void log(Level level, std::string_view msg, const std::vector<Attr>& attrs,
           SourceLocation loc = SourceLocation::current());
  void debug(std::string_view msg, const std::vector<Attr>& attrs = {},
             SourceLocation loc = SourceLocation::current()) {
    log(Level::Debug, msg, attrs, loc);
  }
  void info(std::string_view msg, const std::vector<Attr>& attrs = {},
            SourceLocation loc = SourceLocation::current()) {
    log(Level::Info, msg, attrs, loc);
  }
  void warn(std::string_view msg, const std::vector<Attr>& attrs = {},
            SourceLocation loc = SourceLocation::current()) {
    log(Level::Warn, msg, attrs, loc);
  }
  void error(std::string_view msg, const std::vector<Attr>& attrs = {},
             SourceLocation loc = SourceLocation::current()) {
    log(Level::Error, msg, attrs, loc);
  }

  bool has_file() const { return file_ != nullptr; }
  // Closes the log file (the start-up's last clean-up); later records go to
  // standard output only.
  Status close_file();

 private:
  Level min_;
  Format format_;
  std::FILE* out_;
  std::FILE* file_;  // guarded by mu_
  std::mutex mu_;
};

// Builds the service's logger from the normalised [log] values. Opens `file`
// in append mode (created 0644) when non-empty: "打开日志文件 <path> 失败: <cause>".
Result<std::shared_ptr<Logger>> make(std::string_view level, std::string_view format, const std::string& file);

// The lowest level written for a normalised level text; any text other than
// "debug", "info", "warn" and "error" means Info.
Level parse_level(std::string_view level);

// One record as one line, "\n" included: text is
//   time=<RFC 3339, ms> level=INFO [source=src/x.cpp:12] msg=<m> k=v ...
// (values double-quoted with backslash escapes when they hold blanks, '=', '"' or non-printing
// characters; durations as 24h0m0s), JSON is
//   {"time":"<RFC 3339, ns>","level":"INFO"[,"source":{"file":..,"line":..}],"msg":..,"k":v}
// (durations in nanoseconds). A null `loc` leaves the source out.
std::string format_record(Format format, const fmtx::Timestamp& time, Level level, std::string_view msg,
                          const std::vector<Attr>& attrs, const SourceLocation* loc);

}  // namespace lumio::log
