// Text helpers with the exact semantics the service's messages rely on:
// counts are Unicode code points, trimming is Unicode white space, quoting is
// the double-quoted form with backslash escapes used in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumio::text {

// Decodes one code point at s[i]; returns it and advances i. Invalid bytes
// decode as U+FFFD and advance by one byte (width 1).
char32_t decode_utf8(std::string_view s, std::size_t& i, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t cp);
bool valid_utf8(std::string_view s);

// Number of code points; an invalid byte counts as one.
std::size_t count_runes(std::string_view s);
// The first max code points of s, followed by "…" when anything was cut.
std::string truncate_runes(std::string_view s, std::size_t max);

bool is_space(char32_t cp);
// Removes leading and trailing Unicode white space.
std::string_view trim_space(std::string_view s);
// trim_space as an owned string, for values that outlive their input.
inline std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Percent-encodes everything outside the URI unreserved set
// (A-Z a-z 0-9 - . _ ~), so the text survives as a URI component or a query
// value for any URI parser (a blank becomes %20, never "+").
std::string percent_encode(std::string_view s);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Double-quoted with C-style escapes: \a \b \f \n \r \t \v \\ \", other
// non-printable code points as \x.., \u.... or \U........, invalid bytes as \x...
std::string quote(std::string_view s);

// Deepest nesting of arrays and objects a JSON text from outside may have.
// JSON parsers and every later walk of the tree (copies, dumps, converters)
// recurse once per level, so a body nested deep enough would overflow a
// request thread's stack; refusing it on the bytes costs no recursion.
inline constexpr std::size_t kMaxJsonDepth = 256;
// Whether the first JSON value of `json` opens more than max_depth arrays and
// objects inside each other. One pass over the bytes: brackets inside strings
// do not count, a leading UTF-8 byte order mark is skipped (parsers skip it
// too), and the scan stops where the first value ends, since nothing after it
// is parsed. Malformed text is left for the parser to report.
bool json_depth_exceeds(std::string_view json, std::size_t max_depth = kMaxJsonDepth);

// How append_json_string writes a byte that is not UTF-8: as the escape
// \ufffd, or as the replacement character U+FFFD itself.
enum class InvalidUtf8 { Escape, Replace };

// A JSON string that is safe inside a web page: quotes, backslashes and
// control characters escaped, <, > and & as \u003c, \u003e, \u0026, the
// line and paragraph separators as \u2028 and \u2029.
void append_json_string(std::string& out, std::string_view s, InvalidUtf8 invalid);

}  // namespace lumio::text
