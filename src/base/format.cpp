#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace lumio::fmtx {

namespace {

// Shortest digits and decimal exponent of |v| (finite, non-zero): v = 0.d1d2d3... × 10^(exp+1).
struct Digits {
  std::string digits;  // no leading/trailing zeros
  int exp = 0;         // decimal exponent of the first digit
};

Digits shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int ex = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  d.exp = ex;
  return d;
}

std::string plain(const Digits& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
  } else {
    out = d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
  }
  return out;
}

std::string exponent(const Digits& d, int min_exp_digits) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  std::string ex = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(ex.size()) < min_exp_digits) ex.insert(0, static_cast<std::size_t>(min_exp_digits) - ex.size(), '0');
  return out + ex;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string float_g(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortest(v);
  std::string body = (d.exp < -4 || d.exp >= 6) ? exponent(d, 2) : plain(d);
  return v < 0 ? "-" + body : body;
}

std::string float_json(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortest(v);
  const double a = std::fabs(v);
  std::string body = (a < 1e-6 || a >= 1e21) ? exponent(d, 1) : plain(d);
  return v < 0 ? "-" + body : body;
}

std::string duration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Work in unsigned so that the most negative value does not overflow.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  auto frac = [](std::uint64_t v, int digits) {
    // v holds `digits` fraction digits; print them without trailing zeros.
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
  };
  if (u < 1'000'000'000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = std::to_string(u / 1'000) + frac(u % 1'000, 3) + "µs";
    } else {
      out = std::to_string(u / 1'000'000) + frac(u % 1'000'000, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::string s = std::to_string(secs % 60) + frac(u % 1'000'000'000ULL, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      std::uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Timestamp to_local(std::int64_t unix_seconds, std::int32_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Timestamp{unix_seconds, nanos, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Timestamp now_local() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return to_local(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

namespace {

std::string stamp(const Timestamp& t, bool nano) {
  std::time_t shifted = static_cast<std::time_t>(t.unix_seconds + t.offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nano && t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string rfc3339(const Timestamp& t) { return stamp(t, false); }
std::string rfc3339_nano(const Timestamp& t) { return stamp(t, true); }

std::string http_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace lumio::fmtx
