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

// A byte of an unquoted MySQL identifier or keyword (bytes above 0x7F are
// parts of identifiers there).
bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// How strings read: whether a backslash escapes the next byte inside '...'
// and inside "..." (off under NO_BACKSLASH_ESCAPES; "..." is an identifier
// without escapes under ANSI_QUOTES).
struct Quoting {
  bool single_backslash;
  bool double_backslash;
};

// The index just past the quoted text that starts at s[i] (the quote byte
// q), doubled quotes and (with `backslash`) escaped bytes included; the end
// of the text when the quote never closes.
std::size_t skip_quoted(std::string_view s, std::size_t i, char q, bool backslash) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (backslash && s[j] == '\\') {
      ++j;
    } else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) ++j;
      else return j + 1;
    }
  }
  return s.size();
}

// Whether one reading of the text (see writes_server_file) finds INTO
// followed by OUTFILE or DUMPFILE in its code.
bool finds_file_target(std::string_view s, Quoting quoting) {
  bool after_into = false;  // the last code word was INTO, with only space or comments since
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\'' || c == '"' || c == '`') {
      const bool backslash = c == '\'' ? quoting.single_backslash : c == '"' && quoting.double_backslash;
      i = skip_quoted(s, i, static_cast<char>(c), backslash);
      after_into = false;
    } else if (c == '#' || (c == '-' && s.substr(i).starts_with("--") &&
                            (i + 2 == n || static_cast<unsigned char>(s[i + 2]) <= ' ' || s[i + 2] == 0x7F))) {
      // To the end of the line; a lone CR ends it too, which only ever
      // shows more text as code.
      const std::size_t end = s.find_first_of("\r\n", i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && s.substr(i).starts_with("/*")) {
      if (executable_comment(s.substr(i))) {
        // The marker and its version number go; the content is code.
        i += s[i + 2] == '!' ? 3 : 4;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      } else {
        const std::size_t end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      }
    } else if (c == '*' && s.substr(i).starts_with("*/")) {
      i += 2;  // the end of an executable comment: a separator
    } else if (word_byte(c)) {
      const std::size_t start = i;
      while (i < n && word_byte(static_cast<unsigned char>(s[i]))) ++i;
      const std::string_view word = s.substr(start, i - start);
      if (after_into && (text::iequals_ascii(word, "outfile") || text::iequals_ascii(word, "dumpfile"))) return true;
      after_into = text::iequals_ascii(word, "into");
    } else {
      if (!text::is_space(c)) after_into = false;
      ++i;
    }
  }
  return false;
}

bool contains_ascii_nocase(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (text::iequals_ascii(s.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace

bool writes_server_file(std::string_view statement) {
  // Most statements never name either word: no reading needed.
  if (!contains_ascii_nocase(statement, "outfile") && !contains_ascii_nocase(statement, "dumpfile")) return false;
  for (bool single : {true, false})
    for (bool dbl : {true, false})
      if (finds_file_target(statement, Quoting{single, dbl})) return true;
  return false;
}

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

bool is_query_statement(std::string_view statement) {
  return is_read_keyword(first_keyword(statement)) && !writes_server_file(statement);
}

}  // namespace lumio::db
