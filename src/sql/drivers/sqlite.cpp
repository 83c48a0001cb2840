// The "sqlite" driver: the DSN is a file path (or a "file:" URI). Values come
// back by storage class (INTEGER → int64, REAL → double, TEXT → text, BLOB →
// bytes), except that a column declared BOOLEAN/BOOL holding 0 or 1 gives a
// bool. The context is honoured through a progress handler that interrupts
// the running statement; lock waits follow the busy time-out (5000 ms unless
// a "PRAGMA busy_timeout" changes it).
#include <sqlite3.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers {

namespace {

// Applied to each connection when it is constructed, so a lock held elsewhere is retried for up to
// five seconds before a statement fails as busy.
constexpr int kDefaultBusyTimeoutMs = 5000;

// Reads the message and code from the handle when there is one, because they are more specific
// than rc alone. The handle keeps only its latest error, so call this before another SQLite call
// on the same handle. Without a handle, the generic text for rc is used.
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error(ErrorKind::Server, msg).with("code", std::to_string(code));
}

class SqliteConn;

// Owns the prepared statement and finalizes it on close or destruction. The connection is only
// borrowed and is used by next(), so it must outlive any call to next().
class SqliteRows final : public DriverRows {
 public:
  SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt);
  ~SqliteRows() override { close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  const std::vector<std::string>& column_types() const override { return types_; }
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override;
  void close() override;

 private:
  SqliteConn* conn_;
  sqlite3_stmt* stmt_;
  std::vector<std::string> columns_;
  std::vector<std::string> types_;
  // Parallel to columns_: true where the declared type is BOOLEAN or BOOL in any letter case.
  std::vector<bool> boolean_;
};

class SqliteConn final : public DriverConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_busy_timeout(db_, kDefaultBusyTimeoutMs);
    // About every 1000 virtual machine instructions SQLite calls on_progress with this pointer, so
    // the object must stay at the same address for as long as it is in use.
    sqlite3_progress_handler(db_, 1000, &SqliteConn::on_progress, this);
  }
  // The v2 close tolerates statements that are not yet finalized: the handle is released once the
  // last one is, so rows may still be closed after their connection.
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Status ping(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    return {};
  }

  // Only compiles and binds. No row is fetched until next(), so errors raised while running appear
  // there. On success the returned rows take over the statement.
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view sql, const Args& args) override {
    auto stmt = prepare(ctx, sql, args);
    if (!stmt) return fail(stmt.error());
    return std::unique_ptr<DriverRows>(new SqliteRows(this, *stmt));
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    auto stmt = prepare(ctx, sql, args);
    if (!stmt) return fail(stmt.error());
    // Steps until done and discards any rows, so a statement that returns rows also runs to
    // completion.
    for (;;) {
      auto r = step(ctx, *stmt);
      if (!r) {
        sqlite3_finalize(*stmt);
        return fail(r.error());
      }
      if (!*r) break;
    }
    sqlite3_finalize(*stmt);
    ExecResult out;
    // Both values belong to the connection, not the statement, so they can still be read after the
    // finalize.
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
    return out;
  }

  bool broken() const override { return false; }
  // Autocommit is off while a transaction is open, so a connection left inside one reports that it
  // is not reusable.
  bool reusable() const override { return sqlite3_get_autocommit(db_) != 0; }

  // One step under the context: true for a row, false when done.
  Result<bool> step(const Context& ctx, sqlite3_stmt* stmt) {
    // Checked up front because a short statement can finish before the progress handler is called
    // even once.
    if (auto e = ctx.err()) return fail(*e);
    ctx_ = &ctx;
    int rc = sqlite3_step(stmt);
    ctx_ = nullptr;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Extended codes keep the primary code in the low byte, for example 517 & 0xff is 5,
    // SQLITE_BUSY. An interrupt caused by the context is reported as the context's own error; any
    // other falls through to the SQLite error.
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (auto e = ctx.err()) return fail(*e);
    }
    return fail(sqlite_error(db_, rc));
  }

  sqlite3* db() const { return db_; }

 private:
  // A non-zero return makes SQLite abandon the running statement with SQLITE_INTERRUPT. Outside a
  // call that sets ctx_, the pointer is null and nothing is interrupted.
  static int on_progress(void* self) {
    const Context* ctx = static_cast<SqliteConn*>(self)->ctx_;
    return ctx != nullptr && ctx->done() ? 1 : 0;
  }

  // Hands the caller a fully bound statement to finalize. Every failure after compilation
  // finalizes it here first, since the raw pointer has no other owner.
  Result<sqlite3_stmt*> prepare(const Context& ctx, std::string_view sql, const Args& args) {
    if (auto e = ctx.err()) return fail(*e);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    ctx_ = &ctx;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    ctx_ = nullptr;
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    // Blank or comment-only text compiles without an error but yields no statement.
    if (stmt == nullptr) return fail(ErrorKind::Invalid, "sql: empty statement");
    // One statement per call: anything after the first one except comments
    // and blanks is refused before the first one runs.
    const char* end = sql.data() + sql.size();
    if (tail != nullptr && tail < end) {
      sqlite3_stmt* second = nullptr;
      rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &second, nullptr);
      // A tail that fails to compile also counts as a second statement: it may depend on the
      // first, as an INSERT into a table that the first statement creates does.
      bool more = rc != SQLITE_OK || second != nullptr;
      sqlite3_finalize(second);
      if (more) {
        sqlite3_finalize(stmt);
        return fail(ErrorKind::Invalid, "sql: multiple statements in one call are not supported");
      }
    }
    // This is the highest parameter index, not the number of placeholders: "a = ?1 OR b = ?1"
    // wants one argument, while a lone "?3" wants three.
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      sqlite3_finalize(stmt);
      return fail(ErrorKind::Invalid, fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (int i = 0; i < want; ++i) {
      // SQLite numbers parameters from 1, so args[0] binds to parameter 1.
      if (auto st = bind(stmt, i + 1, args[static_cast<std::size_t>(i)]); !st) {
        sqlite3_finalize(stmt);
        return fail(st.error());
      }
    }
    return stmt;
  }

  Status bind(sqlite3_stmt* stmt, int i, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case ValueKind::Null: rc = sqlite3_bind_null(stmt, i); break;
      case ValueKind::Int: rc = sqlite3_bind_int64(stmt, i, *v.get_if<std::int64_t>()); break;
      case ValueKind::Uint:
        return fail(ErrorKind::Invalid, fmt::format("sql: argument {}: uint64 {} does not fit an SQLite integer", i,
                                                    *v.get_if<std::uint64_t>()));
      case ValueKind::Double: rc = sqlite3_bind_double(stmt, i, *v.get_if<double>()); break;
      case ValueKind::Bool: rc = sqlite3_bind_int(stmt, i, *v.get_if<bool>() ? 1 : 0); break;
      case ValueKind::Text: {
        const auto& s = *v.get_if<std::string>();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which matters because rows returned by
        // query() can outlive the caller's arguments.
        rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case ValueKind::Bytes: {
        const auto& b = v.get_if<Bytes>()->data;
        rc = sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
      case ValueKind::Time: {
        // Times are stored as text and therefore read back as text. The formatted string is local,
        // so the bind below must copy it.
        std::string s = format_datetime(*v.get_if<Time>(), true);
        rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return {};
  }

  sqlite3* db_;
  const Context* ctx_ = nullptr;  // the call in progress, read by the progress handler
};

SqliteRows::SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    // Null for expressions such as count(*), which leaves the type name empty and the column
    // non-boolean.
    const char* decl = sqlite3_column_decltype(stmt_, i);
    columns_.emplace_back(name != nullptr ? name : "");
    std::string type = text::to_lower_ascii(decl != nullptr ? decl : "");
    boolean_.push_back(type == "boolean" || type == "bool");
    // Type names are reported in ASCII upper case, so "varchar(20)" becomes "VARCHAR(20)"; other
    // characters stay as they are.
    for (auto& c : type) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    types_.push_back(std::move(type));
  }
}

Result<bool> SqliteRows::next(const Context& ctx, std::vector<Value>& row) {
  // After close() the rows simply report the end instead of stepping a finalized statement.
  if (stmt_ == nullptr) return false;
  auto r = conn_->step(ctx, stmt_);
  if (!r) return fail(r.error());
  if (!*r) return false;
  std::size_t n = columns_.size();
  row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    int c = static_cast<int>(i);
    switch (sqlite3_column_type(stmt_, c)) {
      case SQLITE_NULL: row[i] = Value(); break;
      case SQLITE_INTEGER: {
        std::int64_t v = sqlite3_column_int64(stmt_, c);
        // In a boolean column 1 becomes true and 0 false, but a stored 2 stays an int64 so that no
        // value is lost.
        row[i] = boolean_[i] && (v == 0 || v == 1) ? Value(v == 1) : Value(v);
        break;
      }
      case SQLITE_FLOAT: row[i] = Value(sqlite3_column_double(stmt_, c)); break;
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, c);
        int len = sqlite3_column_bytes(stmt_, c);
        row[i] = Value(Bytes{std::string(static_cast<const char*>(p), static_cast<std::size_t>(len))});
        break;
      }
      default: {
        // Fetch the text before its length: this call may convert the value, and the byte count
        // must describe the converted form. The explicit length also keeps embedded NUL bytes.
        const unsigned char* p = sqlite3_column_text(stmt_, c);
        int len = sqlite3_column_bytes(stmt_, c);
        row[i] = Value(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)));
        break;
      }
    }
  }
  return true;
}

// Clearing the pointer makes repeated calls harmless, including the one from the destructor.
void SqliteRows::close() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

class SqliteConnector final : public Connector {
 public:
  explicit SqliteConnector(std::string path) : path_(std::move(path)) {}

  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's per-connection locking, so one connection must not be used by two
    // threads at once; the single ctx_ slot relies on the same rule.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle. It holds the error details, so they are
      // copied out before the handle is closed.
      Error e = sqlite_error(db, rc);
      sqlite3_close_v2(db);
      return fail(e);
    }
    // From here on result codes carry extended detail, which is why step() masks them before
    // comparing with SQLITE_INTERRUPT.
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<DriverConn>(new SqliteConn(db));
  }

 private:
  std::string path_;
};

}  // namespace

// Only checks and stores the name; the database is opened by connect(), so a bad path is reported
// there.
Result<std::unique_ptr<Connector>> open_sqlite(std::string_view dsn) {
  if (dsn.empty()) return fail(ErrorKind::Invalid, "sqlite: empty data source name");
  // The path is passed on as a C string, which would end at the first NUL and open a different
  // file than the one named.
  if (dsn.find('\0') != std::string_view::npos)
    return fail(ErrorKind::Invalid, "sqlite: data source name contains a NUL byte");
  return std::unique_ptr<Connector>(new SqliteConnector(std::string(dsn)));
}

}  // namespace lumio::sql::drivers
