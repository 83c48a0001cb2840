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
// show, explain, desc, describe, table, values) and the statement does not
// write a file on the server (writes_server_file): such a SELECT returns no
// rows and writes, whatever its first keyword says.
bool is_query_statement(std::string_view statement);
bool is_read_keyword(std::string_view keyword);

// True when the statement's code holds INTO OUTFILE or INTO DUMPFILE (any
// case, separated by white space or comments): MySQL and MariaDB then write
// the result into a file on the database host, which a read-only
// transaction does not prevent. The text is read as MySQL's lexer reads it:
// strings, quoted identifiers and comments ("#", "-- ", "/* */") are not
// code, executable comments ("/*!...*/", "/*M!...*/") are. Since a session's
// SQL mode decides whether a backslash escapes a quote, the text counts as
// writing when either reading finds the words.
bool writes_server_file(std::string_view statement);

}  // namespace lumio::db
