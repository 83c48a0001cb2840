/*
 * Turns catalog query results into lists and prepares SQL text. The two query readers differ in
 * how failures come back: read_columns runs through each_row, which wraps query, scan and
 * iteration errors with the query, while read_strings wraps only a failed query and leaves the
 * rest to scan_strings. The text helpers hold no state and touch no connection.
 */
#include "db/catalog.hpp"

#include "base/text.hpp"

namespace lumio::db {

Result<std::vector<Column>> read_columns(const Context& ctx, sql::Pool& pool, std::string_view query,
                                         const sql::Args& args) {
  std::vector<Column> out;
  out.reserve(16);
  auto st = each_row(ctx, pool, query, args, [&](const sql::Rows& rows) -> Status {
    Column c;
    // Fields are filled by position, so this order must match the query's select list. Returning
    // the failed status makes each_row stop.
    if (auto s = rows.scan(c.name, c.data_type, c.nullable, c.default_value, c.comment, c.position); !s) return s;
    out.push_back(std::move(c));
    return {};
  });
  // Already carries the query from each_row, so it is not wrapped again; rows read so far are
  // dropped.
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::string>> read_strings(const Context& ctx, sql::Pool& pool, std::string_view query,
                                              const sql::Args& args) {
  auto rows = pool.query(ctx, query, args);
  if (!rows) return fail(wrap_error(std::string(query), rows.error()));
  return scan_strings(*rows);
}

Result<std::vector<std::string>> scan_strings(sql::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(16);
  while (rows.next()) {
    std::string name;
    if (auto st = rows.scan(name); !st) {
      // Unread rows may remain when a scan fails, so the result is closed before leaving.
      rows.close();
      return fail(st.error());
    }
    out.push_back(std::move(name));
  }
  // next() returning false can mean the end or a failure; without this test a broken read would
  // pass for a complete, shorter list.
  if (rows.err()) return fail(*rows.err());
  rows.close();
  return out;
}

std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // O'Brien becomes 'O''Brien', and empty text becomes ''.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string strip_statement_end(std::string_view text) {
  // Trimming comes first because a line break after the last ";" would otherwise hide it from the
  // loop: "SELECT 1;;\n" ends as "SELECT 1".
  std::string_view s = text::trim_space(text);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace lumio::db
