/*
 * Runs SQL statements and shapes their outcome, or their failure, for the client. query_on,
 * exec_on and count_query work on an Execer the caller supplies. start_execute trims the editor's
 * text and either finishes the statement through exec_on in a user session or hands back an open
 * QueryCursor, which execute drains into a QueryResult. Rows read either way pass through scan_row
 * and normalize_value, so they hold the same value forms. Statement failures go through
 * wrap_error, and a cursor ends its rows before its session.
 */
#include "db/exec.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/errors.hpp"
#include "db/sql_service.hpp"
#include "db/statement.hpp"

namespace lumio::db {

namespace {

// Integers beyond this lose precision in a JavaScript number.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

using Clock = std::chrono::steady_clock;

// The steady clock ignores changes to the system time. The cast drops the fraction, so 1.9 ms is
// reported as 1.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string hex_text(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + bytes.size() * 2);
  for (const char ch : bytes) {
    // char may be signed; without the cast a byte such as 0xFF could be negative and its shift
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Normalising here lets callers pass raw driver values as well as rows already normalised. A
// second pass changes nothing: text stays text, and an integer within the limit stays a number.
template <class J>
J value_as(const sql::Value& v) {
  const sql::Value n = normalize_value(v);
  switch (n.kind()) {
    case sql::ValueKind::Null: return J(nullptr);
    case sql::ValueKind::Int: return J(*n.get_if<std::int64_t>());
    case sql::ValueKind::Uint: return J(*n.get_if<std::uint64_t>());
    case sql::ValueKind::Double: return J(*n.get_if<double>());
    case sql::ValueKind::Bool: return J(*n.get_if<bool>());
    case sql::ValueKind::Text: return J(*n.get_if<std::string>());
    case sql::ValueKind::Bytes: return J(n.get_if<sql::Bytes>()->data);
    case sql::ValueKind::Time: return J(fmtx::rfc3339_nano(n.get_if<sql::Time>()->timestamp()));
  }
  return J(nullptr);
}

// The order of the assignments below shows only in ordered_json; plain json sorts its keys.
template <class J>
void result_json(J& j, const QueryResult& v) {
  J rows = J::array();
  for (const auto& row : v.rows) {
    J r = J::array();
    for (const auto& value : row) r.push_back(value_as<J>(value));
    rows.push_back(std::move(r));
  }
  j = J::object();
  j["kind"] = v.kind;
  // A statement without columns still sends an empty array, so the client can iterate without a
  // null check.
  j["columns"] = v.columns.empty() ? J::array() : J(v.columns);
  j["column_types"] = v.column_types.empty() ? J::array() : J(v.column_types);
  j["rows"] = std::move(rows);
  j["affected"] = v.affected;
  j["duration_ms"] = v.duration_ms;
  j["truncated"] = v.truncated;
  j["statement"] = v.statement;
}

// The editor sends one statement and reads one result: a COPY that
// streams data between client and server has no place in that exchange.
// The driver has already ended it (field "copy" says which way); the user
// is told where such a statement runs instead.
Error editor_copy_error(std::string statement, const Error& err) {
  // Walks the cause chain because the driver's "copy" field may sit beneath the statement error
  // that wrap_error added. Any value other than "from_stdin" gets the TO STDOUT message.
  for (const Error* at = &err; at != nullptr; at = at->cause()) {
    const std::string* way = at->field("copy");
    if (way == nullptr) continue;
    if (*way == "from_stdin")
      return statement_error(std::move(statement),
                             Error(ErrorKind::Client,
                                   "COPY … FROM STDIN 需要随语句提供数据行，SQL 编辑器无法发送；"
                                   "请通过“运行 SQL 文件”执行（数据行紧随 COPY 语句，以 \\. 结束）"));
    return statement_error(std::move(statement),
                           Error(ErrorKind::Client,
                                 "COPY … TO STDOUT 的输出无法在 SQL 编辑器中显示，请改用 SELECT 查询，或使用“导出”功能"));
  }
  // Not a COPY failure: the error goes back as it came, already carrying its statement.
  return err;
}

}  // namespace

nlohmann::ordered_json value_json(const sql::Value& v) { return value_as<nlohmann::ordered_json>(v); }

// Arrays have no keys to order, so plain json yields the same text here as ordered_json would.
void append_row_json(std::string& out, const std::vector<sql::Value>& row) {
  nlohmann::json r = nlohmann::json::array();
  r.get_ref<nlohmann::json::array_t&>().reserve(row.size());
  for (const auto& value : row) r.push_back(value_as<nlohmann::json>(value));
  // The answer's own settings (api::envelope): compact, UTF-8 kept as is.
  out += r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void to_json(nlohmann::json& j, const QueryResult& v) { result_json(j, v); }
void to_json(nlohmann::ordered_json& j, const QueryResult& v) { result_json(j, v); }

sql::Value normalize_value(const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Int: {
      const std::int64_t i = *v.get_if<std::int64_t>();
      // 9007199254740991 stays a number, while 9007199254740992 becomes the text
      // "9007199254740992". Both bounds themselves are kept as numbers.
      if (i < -kMaxSafeInteger || i > kMaxSafeInteger) return sql::Value(std::to_string(i));
      return v;
    }
    case sql::ValueKind::Bytes: {
      const std::string& data = v.get_if<sql::Bytes>()->data;
      // Bytes 61 62 become "ab"; bytes ff 00 are not valid UTF-8 and become "0xff00".
      if (text::valid_utf8(data)) return sql::Value(data);
      return sql::Value(hex_text(data));
    }
    case sql::ValueKind::Time:
      return sql::Value(fmtx::rfc3339_nano(v.get_if<sql::Time>()->timestamp()));
    default:
      return v;
  }
}

Result<std::vector<sql::Value>> scan_row(const sql::Rows& rows, std::size_t columns) {
  const auto& values = rows.values();
  // Checked before the loop so that values[i] stays in range; surplus values are ignored.
  if (values.size() < columns)
    return fail(ErrorKind::Invalid, "sql: expected " + std::to_string(values.size()) + " destination arguments in scan");
  std::vector<sql::Value> out;
  out.reserve(columns);
  for (std::size_t i = 0; i < columns; ++i) out.push_back(normalize_value(values[i]));
  return out;
}

Error wrap_error(std::string statement, const Error& err) {
  // The deadline is looked for first, so it wins when a chain holds both kinds.
  for (const ErrorKind kind : {ErrorKind::DeadlineExceeded, ErrorKind::Cancelled}) {
    if (err.is(kind)) return statement_error(std::move(statement), Error(kind, "执行超时或已取消"));
  }
  return statement_error(std::move(statement), err);
}

Result<QueryResult> query_on(const Context& ctx, sql::Execer& execer, std::string_view statement,
                             const sql::Args& args, std::int64_t limit) {
  const auto start = Clock::now();
  auto rows = execer.query(ctx, statement, args);
  if (!rows) return fail(wrap_error(std::string(statement), rows.error()));

  QueryResult result;
  result.kind = "rows";
  result.columns = rows->columns();
  result.column_types = rows->column_types();
  result.rows.reserve(64);
  result.statement = std::string(statement);

  const std::size_t width = result.columns.size();
  bool more = false;
  // more keeps the last answer of next(). With a limit of 2 and three rows, the third advance
  // succeeds, the loop breaks and more stays true; with exactly two rows it ends false, so nothing
  // is marked truncated.
  while ((more = rows->next())) {
    // The row advanced to at the limit is the proof of truncation; it is
    // never read.
    if (limit > 0 && static_cast<std::int64_t>(result.rows.size()) >= limit) break;
    auto row = scan_row(*rows, width);
    if (!row) return fail(wrap_error(std::string(statement), row.error()));
    result.rows.push_back(std::move(*row));
  }
  // next() also returns false on failure, so a false answer means the end of the rows only once
  // err() is empty. After a break at the limit this check is skipped.
  if (!more && rows->err()) return fail(wrap_error(std::string(statement), *rows->err()));
  // Closed before the duration is taken, so the time spent ending the rows counts.
  rows->close();

  result.truncated = more;
  result.affected = static_cast<std::int64_t>(result.rows.size());
  result.duration_ms = elapsed_ms(start);
  return result;
}

Result<QueryResult> exec_on(const Context& ctx, sql::Execer& execer, std::string_view statement,
                            const sql::Args& args) {
  const auto start = Clock::now();
  auto outcome = execer.exec(ctx, statement, args);
  if (!outcome) return fail(wrap_error(std::string(statement), outcome.error()));
  QueryResult result;
  result.kind = "exec";
  result.affected = outcome->rows_affected.value_or(0);
  result.duration_ms = elapsed_ms(start);
  result.statement = std::string(statement);
  return result;
}

Result<std::int64_t> count_query(const Context& ctx, sql::Execer& execer, std::string_view statement,
                                 const sql::Args& args) {
  std::int64_t count = 0;
  // scan reports the failure of the query as well as of the read, so this one check covers both.
  auto st = execer.query_row(ctx, statement, args).scan(count);
  if (!st) return fail(wrap_error(std::string(statement), st.error()));
  return count;
}

Result<Started> start_execute(const Context& ctx, const SQLService& service, std::string_view statement,
                              std::int64_t limit, Writes writes) {
  const std::string sql = trim_statement(statement);
  if (sql.empty()) return fail(ErrorKind::Client, "SQL 语句不能为空");
  // With limit 0, a max_rows of 500 gives 500 and a max_rows of 0 gives 1000. A cursor opened
  // below therefore has a positive limit.
  if (limit <= 0) limit = service.max_rows() > 0 ? service.max_rows() : 1000;
  Started out;
  if (!is_query_statement(sql)) {
    QueryResult result;
    // The callback can return only a Status, so the result leaves through the captured variable.
    // It is used only if run_user_sql as a whole succeeds.
    auto st = run_user_sql(ctx, service.handle(), writes, [&](sql::Execer& on) -> Status {
      auto r = exec_on(ctx, on, sql, {});
      if (!r) return fail(editor_copy_error(sql, r.error()));
      result = std::move(*r);
      return {};
    });
    if (!st) return fail(st.error());
    out.done = std::move(result);
    return out;
  }

  auto session = UserSqlSession::open(ctx, service.handle(), writes);
  if (!session) return fail(session.error());
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<QueryCursor> cursor(new QueryCursor());
  // Taken after the session is open, so duration_ms leaves out the time spent opening it.
  cursor->start_ = Clock::now();
  auto rows = (*session)->execer().query(ctx, sql, {});
  // Wrapped first, so that a failure other than COPY still comes back as a statement error.
  if (!rows) return fail(editor_copy_error(sql, wrap_error(sql, rows.error())));
  // Only the owning pointer moves; the session object stays where it is while the rows read from
  // it. From here the cursor ends the session.
  cursor->session_ = std::move(*session);
  cursor->columns_ = rows->columns();
  cursor->column_types_ = rows->column_types();
  cursor->rows_.emplace(std::move(*rows));
  cursor->statement_ = sql;
  cursor->limit_ = limit;
  out.rows = std::move(cursor);
  return out;
}

Result<bool> QueryCursor::next() {
  // Once closed, the cursor answers false. A failure is thus reported once, and a further call
  // looks like a normal end.
  if (!rows_) return false;
  if (rows_->next()) {
    // The row advanced to at the limit is the proof of truncation; it is
    // never read.
    if (limit_ > 0 && count_ >= limit_) {
      truncated_ = true;
      close();
      return false;
    }
    auto row = scan_row(*rows_, columns_.size());
    if (!row) {
      // The error is built before close(), here and below; for a read failure this matters because
      // err() belongs to the rows that close() destroys.
      Error err = wrap_error(statement_, row.error());
      close();
      return fail(std::move(err));
    }
    // Replaces the whole row, so it does not matter that take_row may have moved the previous one
    // out.
    row_ = std::move(*row);
    ++count_;
    return true;
  }
  if (rows_->err()) {
    Error err = wrap_error(statement_, *rows_->err());
    close();
    return fail(std::move(err));
  }
  close();
  return false;
}

std::int64_t QueryCursor::duration_ms() const {
  // Grows while the rows are open and stays fixed once close() has set end_.
  const auto end = end_.value_or(Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start_).count();
}

void QueryCursor::close() {
  // The rows go first because they still read through the session. Resetting both members makes a
  // second call do nothing, which the destructor relies on after reading has ended.
  if (rows_) {
    rows_->close();
    rows_.reset();
    // Set after the rows are closed but before the session is finished, so resetting the session
    // does not count as statement time.
    end_ = Clock::now();
  }
  if (session_) {
    session_->finish();
    session_.reset();
  }
}

Result<QueryResult> execute(const Context& ctx, const SQLService& service, std::string_view statement,
                            std::int64_t limit, Writes writes) {
  auto started = start_execute(ctx, service, statement, limit, writes);
  if (!started) return fail(started.error());
  // Set only for a statement that has already run; otherwise rows holds the cursor.
  if (started->done) return std::move(*started->done);
  QueryCursor& cursor = *started->rows;
  QueryResult result;
  result.kind = "rows";
  result.columns = cursor.columns();
  result.column_types = cursor.column_types();
  result.statement = cursor.statement();
  result.rows.reserve(64);
  while (true) {
    auto more = cursor.next();
    // Returning early destroys started and with it the cursor; next() has already closed it by
    // then.
    if (!more) return fail(more.error());
    if (!*more) break;
    result.rows.push_back(cursor.take_row());
  }
  result.truncated = cursor.truncated();
  result.affected = cursor.count();
  // The last next() closed the cursor, so this time is final and excludes the copying done since.
  result.duration_ms = cursor.duration_ms();
  return result;
}

}  // namespace lumio::db
