#include "sql/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/text.hpp"

namespace lumio::sql {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Int: return "int64";
    case ValueKind::Uint: return "uint64";
    case ValueKind::Double: return "float64";
    case ValueKind::Bool: return "bool";
    case ValueKind::Text: return "string";
    case ValueKind::Bytes: return "[]byte";
    case ValueKind::Time: return "time";
  }
  return "?";
}

Status unsupported(const Value& from, const char* to) {
  return fail(ErrorKind::Invalid, fmt::format("converting {} to {} is unsupported", kind_name(from), to));
}

Status bad_text(std::string_view text, const char* to) {
  return fail(ErrorKind::Invalid, fmt::format("converting {} to {}: invalid syntax", text::quote(text), to));
}

const std::string* text_of(const Value& v) {
  if (auto* s = v.get_if<std::string>()) return s;
  if (auto* b = v.get_if<Bytes>()) return &b->data;
  return nullptr;
}

}  // namespace

Time Time::from_civil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos,
                      std::int32_t offset_seconds) {
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t wall = days * 86400 + hour * 3600 + minute * 60 + second;
  return Time{wall - offset_seconds, nanos, offset_seconds};
}

Time Time::from_local_civil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos) {
  // Not mktime: glibc's mktime re-reads the zone file's status on every call
  // (a stat per value), which dominated streaming DATETIME columns.
  auto offset_at = [](std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<std::int32_t>(tm.tm_gmtoff);
  };
  std::int64_t wall = from_civil(year, month, day, hour, minute, second, nanos, 0).unix_seconds;
  std::int32_t off = offset_at(wall);
  std::int32_t off2 = offset_at(wall - off);
  // Away from a transition both guesses agree, and the second was taken at
  // the instant itself.
  if (off2 == off) return Time{wall - off, nanos, off};
  // Near a transition: the second guess holds unless the wall clock falls
  // in a gap, where the instant keeps the first guess's offset and moves on.
  std::int32_t off3 = offset_at(wall - off2);
  if (off3 == off2) off = off2;
  std::int64_t unix = wall - off;
  return Time{unix, nanos, offset_at(unix)};
}

Time::Civil Time::civil() const {
  std::int64_t wall = unix_seconds + offset_seconds;
  std::int64_t days = floor_div(wall, 86400);
  std::int64_t secs = wall - days * 86400;
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Time Time::to_local() const {
  auto ts = fmtx::to_local(unix_seconds, nanos);
  return Time{ts.unix_seconds, ts.nanos, ts.offset_seconds};
}

std::string debug_string(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Int: return std::to_string(*v.get_if<std::int64_t>());
    case ValueKind::Uint: return std::to_string(*v.get_if<std::uint64_t>());
    case ValueKind::Double: return fmtx::float_g(*v.get_if<double>());
    case ValueKind::Bool: return *v.get_if<bool>() ? "true" : "false";
    case ValueKind::Text: return text::quote(*v.get_if<std::string>());
    case ValueKind::Bytes: {
      std::string out = "0x";
      for (unsigned char c : v.get_if<Bytes>()->data) out += fmt::format("{:02x}", c);
      return out;
    }
    case ValueKind::Time: return fmtx::rfc3339_nano(v.get_if<Time>()->timestamp());
  }
  return "?";
}

Status convert(const Value& from, Value& to) {
  to = from;
  return {};
}

Status convert(const Value& from, std::string& to) {
  switch (from.kind()) {
    case ValueKind::Null: return unsupported(from, "string");
    case ValueKind::Text: to = *from.get_if<std::string>(); return {};
    case ValueKind::Bytes: to = from.get_if<Bytes>()->data; return {};
    case ValueKind::Int: to = std::to_string(*from.get_if<std::int64_t>()); return {};
    case ValueKind::Uint: to = std::to_string(*from.get_if<std::uint64_t>()); return {};
    case ValueKind::Double: to = fmtx::float_g(*from.get_if<double>()); return {};
    case ValueKind::Bool: to = *from.get_if<bool>() ? "true" : "false"; return {};
    case ValueKind::Time: to = fmtx::rfc3339_nano(from.get_if<Time>()->timestamp()); return {};
  }
  return unsupported(from, "string");
}

Status convert(const Value& from, std::int64_t& to) {
  if (auto* i = from.get_if<std::int64_t>()) {
    to = *i;
    return {};
  }
  if (auto* u = from.get_if<std::uint64_t>()) {
    return fail(ErrorKind::Invalid, fmt::format("converting {} to int64: value out of range", *u));
  }
  if (auto* b = from.get_if<bool>()) {
    to = *b ? 1 : 0;
    return {};
  }
  if (auto* d = from.get_if<double>()) {
    if (std::trunc(*d) != *d || std::fabs(*d) >= 9.2233720368547758e18)
      return fail(ErrorKind::Invalid, fmt::format("converting {} to int64: not an integer", fmtx::float_g(*d)));
    to = static_cast<std::int64_t>(*d);
    return {};
  }
  if (auto* s = text_of(from)) {
    std::string_view t = text::trim_space(*s);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), to);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return bad_text(*s, "int64");
    return {};
  }
  return unsupported(from, "int64");
}

Status convert(const Value& from, int& to) {
  std::int64_t wide = 0;
  auto st = convert(from, wide);
  if (!st) return st;
  if (wide < INT32_MIN || wide > INT32_MAX)
    return fail(ErrorKind::Invalid, fmt::format("converting {} to int: value out of range", wide));
  to = static_cast<int>(wide);
  return {};
}

Status convert(const Value& from, bool& to) {
  if (auto* b = from.get_if<bool>()) {
    to = *b;
    return {};
  }
  if (auto* i = from.get_if<std::int64_t>()) {
    if (*i != 0 && *i != 1) return fail(ErrorKind::Invalid, fmt::format("converting {} to bool", *i));
    to = *i == 1;
    return {};
  }
  if (auto* s = text_of(from)) {
    std::string t = text::to_lower_ascii(text::trim_space(*s));
    if (t == "1" || t == "t" || t == "true") {
      to = true;
      return {};
    }
    if (t == "0" || t == "f" || t == "false") {
      to = false;
      return {};
    }
    return bad_text(*s, "bool");
  }
  return unsupported(from, "bool");
}

Status convert(const Value& from, double& to) {
  if (auto* d = from.get_if<double>()) {
    to = *d;
    return {};
  }
  if (auto* i = from.get_if<std::int64_t>()) {
    to = static_cast<double>(*i);
    return {};
  }
  if (auto* u = from.get_if<std::uint64_t>()) {
    to = static_cast<double>(*u);
    return {};
  }
  if (auto* s = text_of(from)) {
    std::string_view t = text::trim_space(*s);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), to);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return bad_text(*s, "float64");
    return {};
  }
  return unsupported(from, "float64");
}

Status convert(const Value& from, Time& to) {
  if (auto* t = from.get_if<Time>()) {
    to = *t;
    return {};
  }
  return unsupported(from, "time");
}

Status convert(const Value& from, Bytes& to) {
  if (auto* s = text_of(from)) {
    to.data = *s;
    return {};
  }
  return unsupported(from, "[]byte");
}

}  // namespace lumio::sql
