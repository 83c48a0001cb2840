// Helpers the two dialects' catalog readers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

// Reads a result whose first and only column is text into a list. The rows
// are closed on every path; the first scan or iteration error is returned
// unchanged (not as a statement error).
Result<std::vector<std::string>> scan_strings(sql::Rows& rows);

// An SQL string literal: "'" + text with every "'" doubled + "'".
std::string string_literal(std::string_view text);

// The text with surrounding white space and every trailing ";" removed.
std::string strip_statement_end(std::string_view text);

}  // namespace lumio::db
