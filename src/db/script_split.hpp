// Cutting the text of an uploaded SQL script into single statements, each
// with the line it begins on and whether it reads or writes. Two lexical
// dialects: the MySQL rules (engine "mysql": backslash escapes, backticks,
// "#" comments, "/*!" version comments, DELIMITER directives) and the
// PostgreSQL rules for every other engine (nested block comments, dollar
// quoting, and what psql reads between statements in a plain pg_dump:
// "COPY ... FROM stdin" data up to its "\." line, "\restrict" lines).
// split_script is a pure function over text (no I/O, no failure);
// ScriptScanner is the same scanner fed one line at a time, for scripts read
// from a stream (script_reader.hpp).
#pragma once

#include <cstdint>
#include <memory>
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
  // PostgreSQL rules: a "COPY ... FROM STDIN" statement, whose data rows
  // follow it in the script up to a line "\." (never split as SQL).
  bool copy = false;
  std::int64_t copy_rows = 0;  // split_script: the rows of its data
  std::string copy_data;       // split_script: its data as written, without the "\." line
  bool copy_ended = false;     // split_script: the "\." line came (false: the text was cut)
  // PostgreSQL rules: a psql meta-command line other than \restrict and
  // \unrestrict (for example \connect of "pg_dump -C"): the whole line,
  // which no server can run. sql is then the line as well.
  std::string meta;
  std::int64_t end = 0;  // byte offset just past the statement (its delimiter, or its data's "\." line)
};

// {"sql","line","query"} in that order.
void to_json(nlohmann::json& j, const ScriptStatement& v);
void to_json(nlohmann::ordered_json& j, const ScriptStatement& v);

// The statements of `script` in order; an empty list when it holds none
// (only white space, comments and delimiters). Never fails: a quote, dollar
// body or comment left open simply runs to the end of the text. Line ends
// may be LF or CR LF; statement texts hold LF only. A byte-order mark is an
// ordinary character. One pass with one growing buffer.
std::vector<ScriptStatement> split_script(std::string_view engine, std::string_view script);

// The splitter fed one line at a time. Statements come out of ready() as
// they end, one at a time (see line_pending); after a COPY ... FROM STDIN statement (always the last one a
// line gives) the caller reads the data lines itself and then calls
// end_copy(), since data is never scanned as SQL.
class ScriptScanner {
 public:
  explicit ScriptScanner(std::string_view engine);
  ScriptScanner(const ScriptScanner&) = delete;
  ScriptScanner& operator=(const ScriptScanner&) = delete;
  ~ScriptScanner();

  // The next line, without its line feed (a carriage return before it is
  // dropped here); `offset` is the byte offset of its start, `last` tells
  // that no line feed ended it (the end of the text).
  void line(std::string_view line, std::int64_t offset, bool last);
  // The end of the text: the statement being collected is flushed.
  void finish(std::int64_t offset);
  // Statements completed so far, in order; the caller takes them out.
  std::vector<ScriptStatement>& ready();
  // line() stops after the first statement that ends on the line; while
  // this is true, the rest of that line waits for resume(), which again
  // stops after one statement. The line's bytes must stay where they are
  // until then.
  bool line_pending() const;
  void resume();
  // Whether the last statement out was a COPY ... FROM STDIN whose data has
  // not been read yet.
  bool in_copy() const;
  // The data of that COPY took `lines` lines (its rows and the "\." line).
  void end_copy(std::int64_t lines);
  // Bytes of the statement being collected (a caller's cap on one statement).
  std::size_t pending_bytes() const;
  // The line number of the last line taken.
  std::int64_t line_number() const;
  // A statement's text the caller is done with: its room serves the
  // statements to come, so that a dump of megabyte INSERTs is not collected
  // into fresh memory each time.
  void recycle(std::string&& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a statement is "COPY ... FROM STDIN" (PostgreSQL): its first
// keyword is COPY and the words FROM STDIN follow outside quotes.
bool is_copy_from_stdin(std::string_view statement);

// The text with every byte that is not UTF-8 replaced by U+FFFD, so that it
// can go into JSON, events and logs; valid text comes back unchanged.
std::string displayable_text(std::string_view text);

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
