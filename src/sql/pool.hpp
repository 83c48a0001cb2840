// A generic SQL connection pool over pluggable drivers ("sqlite", "mysql",
// "postgres"). Pool, dedicated connection (Conn) and transaction (Tx) share
// the Execer interface, so statement code runs on any of them.
//
// Threads: a Pool is safe for concurrent use; Conn, Tx, Rows and Row belong to
// one thread at a time. Every call takes a Context and returns its error
// (kind DeadlineExceeded or Cancelled) once it is done; a call cut short
// discards its connection after asking the server to stop the statement.
// Blocking: calls block on the network, never longer than their context
// allows plus the time given to the cancel request (under a second, even
// when the server has stopped answering); nothing is left running after.
//
// Dead connections: an idle connection that the server has ended (killed,
// restarted) is discarded when it would be handed out. A Pool call (not a
// Conn or Tx, whose session would be lost) that fails on a reused connection
// before its statement could reach the server runs once more on a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/value.hpp"

namespace lumio::sql {

class DriverConn;
class DriverRows;
class DriverCopyIn;
class Connector;
class Pool;
struct Lease;

// Streaming result rows. Usage:
//   auto rows = pool->query(ctx, "SELECT ...", {});  if (!rows) ...;
//   while (rows->next()) { use rows->values(); }
//   if (auto e = rows->err()) ...;
// The connection is released by close(), which the destructor also calls,
// on every path. Rows read the rest of the result under the context given
// to query().
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& columns() const;
  const std::vector<std::string>& column_types() const;
  // Advances to the next row. False at the end or on failure (see err()).
  bool next();
  // The current row, valid until the next call to next() or close().
  const std::vector<Value>& values() const { return row_; }
  // Converts the current row's columns, in order, into the destinations
  // (see convert() in value.hpp). Fewer destinations than columns is fine.
  template <class... T>
  Status scan(T&... dest) const {
    if (!has_row_) return fail(ErrorKind::Invalid, "sql: scan called without calling next");
    if (sizeof...(T) > row_.size())
      return fail(ErrorKind::Invalid, "sql: expected " + std::to_string(row_.size()) + " destination arguments in scan");
    std::size_t i = 0;
    Status st;
    ((st ? (st = scan_one(i++, dest)) : st), ...);
    return st;
  }
  // Raw access (RawValue and TextForm in value.hpp), used in place of
  // next() and values() for the whole result. text_forms() is empty when
  // the driver offers none; convert_raw() makes of one raw value what values()
  // would have held.
  const std::vector<TextForm>& text_forms() const;
  bool next_raw();
  const std::vector<RawValue>& raw_values() const { return raw_; }
  Value convert_raw(std::size_t column, RawValue v) const;
  // The error that ended the iteration, if any (not the end of rows).
  const std::optional<Error>& err() const { return err_; }
  // Idempotent. Ends a result that was not read to the end (the driver
  // drains a little or stops the statement and discards the connection).
  void close();

 private:
  friend class Pool;
  friend class Execer;
  Rows(std::shared_ptr<Lease> lease, std::unique_ptr<DriverRows> rows, Context ctx);
  template <class T>
  Status scan_one(std::size_t i, T& dest) const {
    auto st = convert(row_[i], dest);
    if (!st) return fail(Error::wrap(ErrorKind::Invalid, "sql: scanning column " + std::to_string(i), st.error()));
    return st;
  }

  std::shared_ptr<Lease> lease_;
  std::unique_ptr<DriverRows> rows_;
  Context ctx_;
  std::vector<Value> row_;
  std::vector<RawValue> raw_;
  bool has_row_ = false;
  std::optional<Error> err_;
};

// A COPY ... FROM STDIN in progress (see DriverCopyIn): the data goes in
// with put() (COPY text format, pieces split anywhere), then finish() gives
// the rows copied, or abort() makes the server discard them. The connection
// is held, and busy, until one of them ran; the destructor aborts when
// neither did. After either, every call fails with kind Invalid.
class CopyIn {
 public:
  CopyIn(CopyIn&&) noexcept;
  CopyIn& operator=(CopyIn&&) noexcept;
  ~CopyIn();

  Status put(const Context& ctx, std::string_view data);
  Result<std::int64_t> finish(const Context& ctx);
  void abort(const Context& ctx, std::string_view reason);

 private:
  friend class Execer;
  CopyIn(std::shared_ptr<Lease> lease, std::unique_ptr<DriverCopyIn> copy);
  void release();

  std::shared_ptr<Lease> lease_;
  std::unique_ptr<DriverCopyIn> copy_;
};

// The first row of a query, read eagerly; the connection is already free.
class Row {
 public:
  // Kind NoRows ("sql: no rows in result set") when the result was empty,
  // the query's error when it failed, else the conversion's outcome.
  template <class... T>
  Status scan(T&... dest) const {
    if (!values_) return fail(values_.error());
    if (sizeof...(T) > values_->size())
      return fail(ErrorKind::Invalid,
                  "sql: expected " + std::to_string(values_->size()) + " destination arguments in scan");
    std::size_t i = 0;
    Status st;
    ((st ? (st = convert((*values_)[i++], dest)) : st), ...);
    return st;
  }
  const Result<std::vector<Value>>& values() const { return values_; }
  const std::vector<std::string>& columns() const { return columns_; }

 private:
  friend class Execer;
  Row(Result<std::vector<Value>> values, std::vector<std::string> columns)
      : values_(std::move(values)), columns_(std::move(columns)) {}
  Result<std::vector<Value>> values_;
  std::vector<std::string> columns_;
};

// The exec/query pair shared by Pool, Conn and Tx. Placeholders are the
// driver's ("?" for sqlite and mysql, "$1" for postgres).
class Execer {
 public:
  virtual ~Execer() = default;
  virtual Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // A SELECT whose every row will be read once, in order (exports): the
  // driver may move the rows more cheaply than query() does, with the same
  // columns and values. No arguments.
  virtual Result<Rows> query_all(const Context& ctx, std::string_view select) = 0;
  // Starts a COPY ... FROM STDIN; any other statement is an error, and
  // whatever it started is ended first.
  virtual Result<CopyIn> copy_in(const Context& ctx, std::string_view statement) = 0;
  // Runs a LOAD DATA LOCAL INFILE statement fed by `source` (see LoadSource
  // in driver.hpp). Only on a connection from Pool::load_conn() and its
  // transactions; everywhere else kind Invalid.
  virtual Result<LoadResult> load_local(const Context& ctx, std::string_view statement, const LoadSource& source);
  // Runs the query and keeps its first row; the rest is discarded.
  Row query_row(const Context& ctx, std::string_view sql, const Args& args = {});

  // The refusal of a statement text holding a NUL byte (kind Client): a
  // driver that reads the text up to its first NUL would run only what
  // stands before it. Checked by every call above before any driver sees
  // the text.
  static Status refuse_nul(std::string_view sql);

 protected:
  // Runs on a leased connection; the rows keep the lease until they close.
  static Result<Rows> query_on(const std::shared_ptr<Lease>& lease, const Context& ctx, std::string_view sql,
                               const Args& args, bool all = false);
  static Result<ExecResult> exec_on(const std::shared_ptr<Lease>& lease, const Context& ctx, std::string_view sql,
                                    const Args& args);
  static Result<CopyIn> copy_in_on(const std::shared_ptr<Lease>& lease, const Context& ctx,
                                   std::string_view statement);
  static Result<LoadResult> load_local_on(const std::shared_ptr<Lease>& lease, const Context& ctx,
                                          std::string_view statement, const LoadSource& source);
};

class Tx;

// How a transaction starts. read_only sends "START TRANSACTION READ ONLY"
// (understood by MySQL/MariaDB and PostgreSQL, not by SQLite), in which the
// server itself refuses every write; otherwise "BEGIN".
struct TxOptions {
  bool read_only = false;
};

// A transaction on one connection. Rolled back by the destructor when
// neither commit() nor rollback() succeeded. After either, every call fails
// with kind Invalid ("sql: transaction has already been committed or rolled back").
class Tx final : public Execer {
 public:
  ~Tx() override;
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> query_all(const Context& ctx, std::string_view select) override;
  Result<CopyIn> copy_in(const Context& ctx, std::string_view statement) override;
  Result<LoadResult> load_local(const Context& ctx, std::string_view statement, const LoadSource& source) override;
  Status commit(const Context& ctx);
  Status rollback(const Context& ctx);

 private:
  friend class Pool;
  friend class Conn;
  explicit Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  Status finish(const Context& ctx, const char* statement);
  std::shared_ptr<Lease> lease_;  // null once finished
};

// One dedicated connection taken from the pool until close() (or the
// destructor). Session state (variables, temporary tables) stays with it.
class Conn final : public Execer {
 public:
  ~Conn() override;
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> query_all(const Context& ctx, std::string_view select) override;
  Result<CopyIn> copy_in(const Context& ctx, std::string_view statement) override;
  Result<LoadResult> load_local(const Context& ctx, std::string_view statement, const LoadSource& source) override;
  Status ping(const Context& ctx);
  // Starts a transaction on this connection (server defaults for isolation).
  Result<std::unique_ptr<Tx>> begin(const Context& ctx, TxOptions options = {});
  // For a connection that runs SQL text written by a user, whose session
  // changes (USE, SET, variables, locks, temporary tables) must never reach
  // the next borrower: when the connection goes back to the pool (after the
  // last Rows or Tx on it ends), the driver resets the session under its own
  // deadline of kResetTimeout, independent of the caller's, and the
  // connection is closed instead when that fails. Costs one round trip or
  // two on release.
  void reset_on_release();
  static constexpr std::chrono::seconds kResetTimeout{5};
  // Returns the connection to the pool (or discards it when broken). Rows or
  // a Tx still open on it keep it until they end. Idempotent.
  void close();

 private:
  friend class Pool;
  explicit Conn(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  Status usable() const;
  std::shared_ptr<Lease> lease_;
};

struct PoolStats {
  int max_open = 0;   // the setting
  int open = 0;       // connections open now (idle + in use + being dialled)
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;  // calls that had to wait for a connection
  std::int64_t max_lifetime_closed = 0;
  std::int64_t max_idle_time_closed = 0;
  std::int64_t ended_by_server_closed = 0;  // idle connections found ended by the server
};

class Pool final : public Execer, public std::enable_shared_from_this<Pool> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Validates the DSN with the named driver; does not dial. Unknown driver:
  // kind Invalid "sql: unknown driver \"x\"". Defaults: unlimited open,
  // 2 idle, no lifetime or idle-time limit.
  static Result<std::shared_ptr<Pool>> open(std::string_view driver_name, std::string_view dsn);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 0 or less: unlimited. Lowers max idle to match when needed.
  void set_max_open_conns(int n);
  // 0 or less: no idle connection is kept.
  void set_max_idle_conns(int n);
  // Zero or less: connections are never retired for age / for idleness.
  // Retirement happens when a connection is returned or about to be reused
  // (no background thread), so an unused pool keeps its idle connections.
  void set_conn_max_lifetime(Duration d);
  void set_conn_max_idle_time(Duration d);

  Status ping(const Context& ctx);
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> query_all(const Context& ctx, std::string_view select) override;
  Result<CopyIn> copy_in(const Context& ctx, std::string_view statement) override;
  // A dedicated connection; waits for a free one within the context.
  Result<std::unique_ptr<Conn>> conn(const Context& ctx);
  // A transaction on a connection of its own.
  Result<std::unique_ptr<Tx>> begin(const Context& ctx);
  // A dedicated connection dialled afresh for load_local() (the driver's
  // connect_for_load; kind Invalid when the driver has none). It counts
  // towards max_open like any other and is closed when released, never
  // handed to another borrower.
  Result<std::unique_ptr<Conn>> load_conn(const Context& ctx);

  // Closes idle connections and refuses new work (kind Closed, "sql: database
  // is closed"); connections in use are closed when they come back.
  // Idempotent; never blocks on a busy connection.
  Status close();

  PoolStats stats() const;

  // Keeps `companion` (the SSH tunnel the connections ride on) alive as long
  // as the pool: it is let go only after the last connection has closed.
  // Call before the pool is shared.
  void keep_alive(std::shared_ptr<const void> companion) { companion_ = std::move(companion); }

 private:
  friend struct Lease;
  struct Idle {
    std::unique_ptr<DriverConn> conn;
    Context::Clock::time_point created;
    Context::Clock::time_point returned;
  };
  Pool(std::string driver, std::unique_ptr<Connector> connector);
  // A connection for one call: an idle one (checked for having been ended
  // by the server), else a new dial. `fresh` always dials, making room by
  // closing an idle connection when the pool is full.
  // `for_load` dials with the connector's connect_for_load (implies fresh).
  Result<std::shared_ptr<Lease>> acquire(const Context& ctx, bool fresh = false, bool for_load = false);
  // Runs `op` on a leased connection, and once more on a new connection
  // when it failed on a reused one before reaching the server.
  template <class Op>
  auto with_retry(const Context& ctx, Op&& op, bool idempotent = false) -> decltype(op(std::shared_ptr<Lease>{}));
  void release(std::unique_ptr<DriverConn> conn, Context::Clock::time_point created, bool broken);
  bool expired(const Idle& idle, Context::Clock::time_point now, bool count);
  // Moves idle connections past their limits into `out` (closed by the caller
  // outside the lock). Caller holds mu_.
  void sweep_locked(Context::Clock::time_point now, std::vector<std::unique_ptr<DriverConn>>& out);

  const std::string driver_;
  const std::unique_ptr<Connector> connector_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection comes back or the pool closes
  // Guarded by mu_:
  std::vector<Idle> idle_;
  int open_ = 0;
  int in_use_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  Duration max_lifetime_{};
  Duration max_idle_time_{};
  bool closed_ = false;
  std::int64_t wait_count_ = 0;
  std::int64_t lifetime_closed_ = 0;
  std::int64_t idle_closed_ = 0;
  std::int64_t ended_closed_ = 0;
  // Last member: destroyed after ~Pool has closed every connection.
  std::shared_ptr<const void> companion_;
};

}  // namespace lumio::sql
