#include "db/catalog.hpp"

#include "base/text.hpp"

namespace lumio::db {

Result<std::vector<std::string>> scan_strings(sql::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(16);
  while (rows.next()) {
    std::string name;
    if (auto st = rows.scan(name); !st) {
      rows.close();
      return fail(st.error());
    }
    out.push_back(std::move(name));
  }
  if (rows.err()) return fail(*rows.err());
  rows.close();
  return out;
}

std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string strip_statement_end(std::string_view text) {
  std::string_view s = text::trim_space(text);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace lumio::db
