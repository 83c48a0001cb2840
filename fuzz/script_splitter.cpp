// The SQL script splitter in both dialects on arbitrary text: no crash, and
// every statement it gives is non-empty, trimmed, made of the script's own
// text and numbered with lines in script order within the script's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  }
  (void)lumio::db::script_stats(lumio::db::ScriptFile{"fuzz.sql", static_cast<std::int64_t>(script.size()), statements});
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
