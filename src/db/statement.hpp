// Classifying SQL text without parsing it: the first keyword decides whether a
// statement returns rows (and so whether the write guard lets it through).
#pragma once

#include <string>
#include <string_view>

namespace lumio::db {

// The first keyword of the statement in lower case, after white space and
// leading "--" / "/* */" comments; empty when the text starts with anything
// else (such as "(") or a comment never ends. MySQL's executable comments
// ("/*!...*/", "/*M!...*/") are statement text, not comments: a statement
// that starts with one has an empty keyword.
std::string first_keyword(std::string_view statement);

// The statement without surrounding white space and trailing semicolons.
std::string trim_statement(std::string_view statement);

// True when the first keyword is one of the read keywords (select, with,
// show, explain, desc, describe, table, values).
bool is_query_statement(std::string_view statement);
bool is_read_keyword(std::string_view keyword);

}  // namespace lumio::db
