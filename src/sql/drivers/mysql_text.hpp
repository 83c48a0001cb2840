// Text-protocol helpers of the "mysql" driver: placing escaped arguments
// into a statement, and turning text-protocol column values into Values.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sql/value.hpp"

namespace lumio::sql::drivers::mysql {

// Replaces each "?" outside string literals, quoted identifiers and comments
// by the matching argument as an SQL literal: text escaped by the client
// library for the connection's character set and SQL mode (hence `m`),
// booleans as the quoted texts '1' and '0', bytes as X'..', times as a
// quoted wall clock in the driver's zone.
// Fails (kind Invalid) when the count of placeholders and arguments differ
// or an argument cannot be written (NaN, infinity).
Result<std::string> interpolate(MYSQL* m, std::string_view sql, const Args& args, bool local_time);

// A string literal escaped by the client library ("'...'").
std::string quote_literal(MYSQL* m, std::string_view text);

// Database type name of a column ("INT", "UNSIGNED BIGINT", "VARCHAR", "BLOB").
std::string type_name(const MYSQL_FIELD& field);

// What the column's text form already is (see TextForm): the value convert()
// makes of it says the same.
TextForm text_form(const MYSQL_FIELD& field);

// One column value from its text form, typed by the column.
Value convert(const MYSQL_FIELD& field, const char* data, unsigned long length, bool local_time);

}  // namespace lumio::sql::drivers::mysql
