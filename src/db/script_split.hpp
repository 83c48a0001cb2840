// Cutting the text of an uploaded SQL script into single statements, each
// with the line it begins on and whether it reads or writes. Two lexical
// dialects: the MySQL rules (engine "mysql": backslash escapes, backticks,
// "#" comments, "/*!" version comments, DELIMITER directives) and the
// PostgreSQL rules for every other engine (nested block comments, dollar
// quoting). Pure functions over text: no I/O, no failure, thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumio::db {

// One statement of a script.
struct ScriptStatement {
  std::string sql;  // the text between two delimiters, comments before and inside it kept, trimmed
  int line = 0;     // 1-based line of its first significant character
  bool query = false;  // a read statement by is_query_statement; false means a write
};

// {"sql","line","query"} in that order.
void to_json(nlohmann::json& j, const ScriptStatement& v);
void to_json(nlohmann::ordered_json& j, const ScriptStatement& v);

// One file of an upload: a plain script, or one script entry of a ZIP archive.
struct ScriptFile {
  std::string name;   // the upload's base name, or the entry's full name in the archive
  std::int64_t size = 0;  // its length in bytes
  std::vector<ScriptStatement> statements;  // in script order
};

// Statement and write counts of one file.
struct ScriptStats {
  int statements = 0;
  int writes = 0;  // statements whose query flag is false
};
ScriptStats script_stats(const ScriptFile& file);

// The statements of `script` in order; an empty list when it holds none
// (only white space, comments and delimiters). Never fails: a quote, dollar
// body or comment left open simply runs to the end of the text. Line ends
// may be LF or CR LF; statement texts hold LF only. A byte-order mark is an
// ordinary character. One pass with one growing buffer.
std::vector<ScriptStatement> split_script(std::string_view engine, std::string_view script);

// The PostgreSQL dollar-quote tag at the start of `rest` ("$", name
// characters, "$"; a name starts with an ASCII letter or "_" and goes on
// with letters, digits and "_"), or "" when `rest` does not start with one.
// "$$", "$body$", "$_x1$" are tags; "$1", "$1a$", "$ x$", "x$" are not.
std::string_view dollar_quote_tag(std::string_view rest);

// The delimiter a MySQL client's DELIMITER line sets, or nothing when the
// line is no such directive: the trimmed line must start with "delimiter"
// (any case) followed by a space or tab, and the delimiter is the next word.
std::optional<std::string> parse_delimiter_directive(std::string_view line);

// Space, tab, carriage return or line feed.
constexpr bool is_script_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace lumio::db
