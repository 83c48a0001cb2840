#include <fmt/format.h>

#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers {

namespace {

// Reads exactly `n` digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

}  // namespace

std::optional<ParsedDateTime> parse_datetime(std::string_view s) {
  ParsedDateTime t;
  std::size_t i = 0;
  if (!digits(s, i, 4, t.year) || !expect(s, i, '-') || !digits(s, i, 2, t.month) || !expect(s, i, '-') ||
      !digits(s, i, 2, t.day))
    return std::nullopt;
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month))
    return std::nullopt;
  if (i == s.size()) return t;
  if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
  ++i;
  if (!digits(s, i, 2, t.hour) || !expect(s, i, ':') || !digits(s, i, 2, t.minute) || !expect(s, i, ':') ||
      !digits(s, i, 2, t.second))
    return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int32_t nanos = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
    t.nanos = nanos;
  }
  if (i == s.size()) return t;
  if (s[i] == 'Z' && i + 1 == s.size()) {
    t.offset_seconds = 0;
    return t;
  }
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, i, 2, oh)) return std::nullopt;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, om)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, os)) return std::nullopt;
    }
  }
  if (i != s.size() || om > 59 || os > 59) return std::nullopt;
  t.offset_seconds = sign * (oh * 3600 + om * 60 + os);
  return t;
}

std::string format_datetime(const Time& t, bool with_offset, int digits) {
  auto c = t.civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (t.nanos != 0 && digits > 0) {
    std::string frac = fmt::format("{:09d}", t.nanos).substr(0, static_cast<std::size_t>(digits));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  if (with_offset) {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace lumio::sql::drivers
