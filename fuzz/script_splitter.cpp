// The SQL script splitter in both dialects on arbitrary text: no crash, and
// every statement it gives is non-empty, trimmed, made of the script's own
// text and numbered with lines in script order within the script's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "db/script_reader.hpp"
#include "db/script_split.hpp"

namespace {

void check(std::string_view engine, std::string_view script) {
  auto statements = lumio::db::split_script(engine, script);
  std::size_t lines = 1;
  for (char c : script) lines += c == '\n' || c == '\r' ? 1 : 0;
  int last = 0;
  for (const auto& s : statements) {
    if (s.sql.empty()) std::abort();
    if (lumio::db::is_script_space(s.sql.front()) || lumio::db::is_script_space(s.sql.back())) std::abort();
    if (s.sql.size() > script.size()) std::abort();
    if (s.line < 1 || s.line < last || static_cast<std::size_t>(s.line) > lines) std::abort();
    last = s.line;
    if (s.end < 0 || static_cast<std::size_t>(s.end) > script.size()) std::abort();
    if (s.copy && engine == "mysql") std::abort();
    // Texts made displayable are valid UTF-8 whatever the bytes.
    if (!lumio::text::valid_utf8(lumio::db::displayable_text(s.sql))) std::abort();
  }
  // The stream reader on the same bytes never fails but with a client error.
  auto scan = lumio::db::scan_script(engine, "fuzz.sql", lumio::db::string_source(script), 3, 240);
  if (!scan && !scan.error().is(lumio::ErrorKind::Client)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  check("mysql", script);
  check("postgres", script);
  std::string_view first_line = script.substr(0, script.find('\n'));
  (void)lumio::db::parse_delimiter_directive(first_line);
  (void)lumio::db::dollar_quote_tag(script);
  return 0;
}
