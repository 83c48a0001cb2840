// Running one SQL statement and turning its outcome into a QueryResult, the
// record in which every statement outcome (typed queries, row edits, script
// statements, monitoring probes) reaches the web client; and the statement
// error every failed statement becomes.
//
// Blocking: query_on, exec_on, count_query and execute wait on the server
// within the context's deadline. Thread-safety: free functions on the
// caller's Execer; a pool may be shared, a Conn/Tx belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/user_sql.hpp"
#include "sql/pool.hpp"
#include "sql/value.hpp"

namespace lumio::db {

class SQLService;

// The outcome of one statement.
struct QueryResult {
  std::string kind;                           // "rows" or "exec"
  std::vector<std::string> columns;           // empty for "exec"
  std::vector<std::string> column_types;      // the driver's type names, one per column when known
  std::vector<std::vector<sql::Value>> rows;  // values as normalize_value leaves them
  std::int64_t affected = 0;     // "rows": rows kept; "exec": as reported, 0 when unknown
  std::int64_t duration_ms = 0;  // sending the statement to the end of reading
  bool truncated = false;        // the limit stopped reading while rows remained
  std::string statement;
};

// {"kind","columns","column_types","rows","affected","duration_ms","truncated","statement"}
// in that order; values as JSON null, numbers, booleans and strings.
void to_json(nlohmann::json& j, const QueryResult& v);
void to_json(nlohmann::ordered_json& j, const QueryResult& v);
// One value as JSON after normalize_value.
nlohmann::ordered_json value_json(const sql::Value& v);

// Appends one row as a JSON array, exactly as the row appears inside the
// JSON form of a QueryResult (a QueryResult's "rows" is these arrays joined
// by commas). Invalid UTF-8 in a text value becomes U+FFFD.
void append_row_json(std::string& out, const std::vector<sql::Value>& row);

// The JSON-safe form of a value the driver delivered: integers beyond
// ±(2^53-1) as their decimal text, byte strings as text when valid UTF-8 and
// as "0x" + lowercase hex otherwise, times as RFC 3339 with the fraction's
// trailing zeros removed ("Z" for a zero offset); anything else unchanged.
sql::Value normalize_value(const sql::Value& v);

// The current row of `rows`, its first `columns` values normalised. Fails
// (kind Invalid) when the row has fewer values.
Result<std::vector<sql::Value>> scan_row(const sql::Rows& rows, std::size_t columns);

// The statement error for a failure of `statement`: kind Statement, field
// "statement", the cause's message alone, the cause reachable. A passed
// deadline or a cancellation anywhere in the chain becomes the cause
// "执行超时或已取消" (kind DeadlineExceeded or Cancelled as before) and the
// driver's own error is dropped. Always a new statement error, also when
// `err` already was one.
Error wrap_error(std::string statement, const Error& err);

// Runs a row-returning statement and keeps at most `limit` rows (0 or less:
// all). Rows are read one at a time; when the limit is reached, one more
// advance decides `truncated` and nothing further is read. Failures are
// statement errors (wrap_error).
Result<QueryResult> query_on(const Context& ctx, sql::Execer& execer, std::string_view statement,
                             const sql::Args& args, std::int64_t limit);

// Runs a statement that returns no rows. `affected` is 0 when the driver
// cannot tell. Failures are statement errors.
Result<QueryResult> exec_on(const Context& ctx, sql::Execer& execer, std::string_view statement,
                            const sql::Args& args);

// Runs a single-row query and reads one 64-bit integer. Any failure, no row
// included, is a statement error carrying the count statement.
Result<std::int64_t> count_query(const Context& ctx, sql::Execer& execer, std::string_view statement,
                                 const sql::Args& args);

// The SQL editor's statement: trimmed (trim_statement); empty fails with
// "SQL 语句不能为空" (kind Client). A limit of 0 or less becomes the
// service's max_rows, else 1000; a positive limit is used as given. A
// statement whose first keyword is a read keyword runs through query_on,
// anything else through exec_on, both without arguments, as user SQL on the
// service's pool (run_user_sql: a session reset afterwards; with
// Writes::Refused inside a read-only transaction, where the server refuses
// any write with its own message).
Result<QueryResult> execute(const Context& ctx, const SQLService& service, std::string_view statement,
                            std::int64_t limit, Writes writes = Writes::Allowed);

struct Started;

// The editor's statement started as execute() starts it: a statement
// without rows has run (Started::done), a query is open on Started::rows.
Result<Started> start_execute(const Context& ctx, const SQLService& service, std::string_view statement,
                              std::int64_t limit, Writes writes = Writes::Allowed);

// A row-returning statement of the SQL editor, open on its user session and
// read one row at a time, so that a caller can pass each row on (to the
// client) before the next is read and never holds the whole result. The
// rules are query_on's: at most `limit` rows, one more advance decides
// `truncated`. The session and the rows end when reading ends (the last row,
// the limit, a failure), at close(), or with the cursor.
class QueryCursor {
 public:
  ~QueryCursor() { close(); }
  QueryCursor(const QueryCursor&) = delete;
  QueryCursor& operator=(const QueryCursor&) = delete;

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<std::string>& column_types() const { return column_types_; }
  const std::string& statement() const { return statement_; }
  // Advances to the next row kept: true with row() holding it (normalised),
  // false at the end (the result's, or the limit's: truncated() tells).
  // Failures are statement errors; the cursor is closed after any of them.
  Result<bool> next();
  const std::vector<sql::Value>& row() const { return row_; }
  std::vector<sql::Value> take_row() { return std::move(row_); }
  bool open() const { return rows_.has_value(); }
  bool truncated() const { return truncated_; }
  std::int64_t count() const { return count_; }
  // From sending the statement to the end of reading.
  std::int64_t duration_ms() const;
  // Ends the rows (the driver drains a little or stops the statement) and
  // the session. Idempotent.
  void close();

 private:
  friend Result<Started> start_execute(const Context&, const SQLService&, std::string_view, std::int64_t, Writes);
  QueryCursor() = default;

  std::unique_ptr<UserSqlSession> session_;
  std::optional<sql::Rows> rows_;  // declared after the session: closed before it
  std::vector<std::string> columns_;
  std::vector<std::string> column_types_;
  std::string statement_;
  std::int64_t limit_ = 0;
  std::int64_t count_ = 0;
  bool truncated_ = false;
  std::vector<sql::Value> row_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> end_;
};

struct Started {
  std::optional<QueryResult> done;
  std::unique_ptr<QueryCursor> rows;
};

}  // namespace lumio::db
