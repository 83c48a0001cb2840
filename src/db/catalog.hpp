// Helpers the two dialects' catalog readers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

// Reads a result whose first and only column is text into a list. The rows
// are closed on every path; the first scan or iteration error is returned
// unchanged (not as a statement error).
Result<std::vector<std::string>> scan_strings(sql::Rows& rows);

// Runs a catalog query and hands each row to `read`; every failure becomes a
// statement error carrying the query.
template <class Read>
Status each_row(const Context& ctx, sql::Pool& pool, std::string_view query, const sql::Args& args, Read read) {
  auto rows = pool.query(ctx, query, args);
  if (!rows) return fail(wrap_error(std::string(query), rows.error()));
  while (rows->next()) {
    if (auto st = read(*rows); !st) return fail(wrap_error(std::string(query), st.error()));
  }
  if (rows->err()) return fail(wrap_error(std::string(query), *rows->err()));
  return {};
}

// A column list in the order of the catalog query's columns: name, data type,
// nullable, default, comment, position.
Result<std::vector<Column>> read_columns(const Context& ctx, sql::Pool& pool, std::string_view query,
                                         const sql::Args& args);

// A one-column text result as a list; a failure to send the query is a
// statement error carrying it.
Result<std::vector<std::string>> read_strings(const Context& ctx, sql::Pool& pool, std::string_view query,
                                              const sql::Args& args);

// An SQL string literal: "'" + text with every "'" doubled + "'".
std::string string_literal(std::string_view text);

// The text with surrounding white space and every trailing ";" removed.
std::string strip_statement_end(std::string_view text);

}  // namespace lumio::db
