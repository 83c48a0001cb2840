#include "db/statement.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/text.hpp"

namespace lumio::db {

namespace {

// Unicode letters and decimal digits: glibc's C.UTF-8 classifies every
// script's letters as alpha (and other scripts' digits with them), which is
// what a keyword may be made of. A locale object keeps the process's own
// locale untouched.
bool word_char(char32_t cp) {
  if (cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return true;
  if (cp < 0x80) return false;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  const auto wc = static_cast<wint_t>(cp);
  return iswalpha_l(wc, utf8) || iswdigit_l(wc, utf8);
}

// MySQL and MariaDB run the text of "/*!" and "/*M!" comments (optionally
// with a version number) as part of the statement: "/*!50000 DELETE FROM t */"
// is a DELETE there. Such a comment is code, never skipped, so a statement
// that begins with one has no read keyword. "/*m!" is taken as code too:
// reading a plain comment as code only makes the guard stricter.
bool executable_comment(std::string_view s) {
  return s.starts_with("/*!") || s.starts_with("/*M!") || s.starts_with("/*m!");
}

}  // namespace

std::string first_keyword(std::string_view statement) {
  std::string_view s = text::trim_space(statement);
  while (true) {
    if (s.starts_with("--")) {
      auto end = s.find_first_of("\r\n");
      if (end == std::string_view::npos) return "";
      s = text::trim_space(s.substr(end + 1));
    } else if (s.starts_with("/*") && !executable_comment(s)) {
      auto end = s.find("*/", 2);
      if (end == std::string_view::npos) return "";
      s = text::trim_space(s.substr(end + 2));
    } else {
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool valid;
    char32_t cp = text::decode_utf8(s, i, &valid);
    if (!valid || !word_char(cp)) break;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else {
      static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
      if (lower == cp) out.append(s.substr(start, i - start));
      else text::append_utf8(out, lower);
    }
  }
  return out;
}

std::string trim_statement(std::string_view statement) {
  std::string_view s = text::trim_space(statement);
  while (!s.empty() && s.back() == ';') s = text::trim_space(s.substr(0, s.size() - 1));
  return std::string(s);
}

bool is_read_keyword(std::string_view keyword) {
  static constexpr std::string_view kRead[] = {"select", "with", "show", "explain", "desc", "describe", "table", "values"};
  for (auto k : kRead)
    if (k == keyword) return true;
  return false;
}

bool is_query_statement(std::string_view statement) { return is_read_keyword(first_keyword(statement)); }

}  // namespace lumio::db
