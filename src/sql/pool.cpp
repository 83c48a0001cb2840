#include "sql/pool.hpp"

#include <fmt/format.h>

#include <map>

#include "base/text.hpp"
#include "sql/driver.hpp"
#include "sql/drivers/drivers.hpp"

namespace lumio::sql {

using Clock = Context::Clock;

// One connection taken out of the pool. Whoever holds the last reference
// (a Pool call, a Conn, a Tx, a Rows) gives it back by dropping it.
struct Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<DriverConn> conn;
  Clock::time_point created;
  bool busy = false;    // a Rows is open on the connection
  bool reset = false;   // the session must be reset before the next borrower (Conn::reset_on_release)
  bool reused = false;  // taken from the idle list rather than dialled for this call
  bool discard = false;  // closed when released (a connection that may load from the client)

  ~Lease() {
    if (discard) {
      pool->release(std::move(conn), created, true);
      return;
    }
    // The reset comes first: it may also end a transaction left open.
    if (reset && !conn->broken()) {
      auto ctx = Context::background().with_timeout(Conn::kResetTimeout);
      if (!conn->reset_session(ctx)) {
        pool->release(std::move(conn), created, true);
        return;
      }
    }
    bool reusable = conn->reusable();
    pool->release(std::move(conn), created, !reusable);
  }
};

namespace {

std::mutex registry_mu;
std::map<std::string, DriverFactory, std::less<>>& registry() {
  static std::map<std::string, DriverFactory, std::less<>> drivers = {
      {"sqlite", drivers::open_sqlite},
      {"mysql", drivers::open_mysql},
      {"postgres", drivers::open_postgres},
  };
  return drivers;
}

Error closed_error() { return Error(ErrorKind::Closed, "sql: database is closed"); }
Error done_error() {
  return Error(ErrorKind::Invalid, "sql: transaction has already been committed or rolled back");
}

// How often a caller waiting for a free connection re-checks its context
// (which may be cancelled from another thread without notifying us).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

Error not_sent(Error e) { return std::move(e.with("not_sent", "1")); }

bool is_not_sent(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->field("not_sent") != nullptr) return true;
  }
  return false;
}

void register_driver(std::string name, DriverFactory factory) {
  std::lock_guard lock(registry_mu);
  registry()[std::move(name)] = std::move(factory);
}

// ---------------------------------------------------------------- Rows

Rows::Rows(std::shared_ptr<Lease> lease, std::unique_ptr<DriverRows> rows, Context ctx)
    : lease_(std::move(lease)), rows_(std::move(rows)), ctx_(std::move(ctx)) {
  lease_->busy = true;
}

Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      rows_(std::move(o.rows_)),
      ctx_(o.ctx_),
      row_(std::move(o.row_)),
      raw_(std::move(o.raw_)),
      has_row_(o.has_row_),
      err_(std::move(o.err_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    close();
    lease_ = std::move(o.lease_);
    rows_ = std::move(o.rows_);
    ctx_ = o.ctx_;
    row_ = std::move(o.row_);
    raw_ = std::move(o.raw_);
    has_row_ = o.has_row_;
    err_ = std::move(o.err_);
  }
  return *this;
}

Rows::~Rows() { close(); }

const std::vector<std::string>& Rows::columns() const {
  static const std::vector<std::string> none;
  return rows_ ? rows_->columns() : none;
}

const std::vector<std::string>& Rows::column_types() const {
  static const std::vector<std::string> none;
  return rows_ ? rows_->column_types() : none;
}

bool Rows::next() {
  has_row_ = false;
  if (!rows_) return false;
  auto r = rows_->next(ctx_, row_);
  if (!r) {
    err_ = r.error();
    close();
    return false;
  }
  if (!*r) {
    close();
    return false;
  }
  has_row_ = true;
  return true;
}

const std::vector<TextForm>& Rows::text_forms() const {
  static const std::vector<TextForm> none;
  return rows_ ? rows_->text_forms() : none;
}

bool Rows::next_raw() {
  has_row_ = false;
  if (!rows_) return false;
  auto r = rows_->next_raw(ctx_, raw_);
  if (!r || !*r) {
    if (!r) err_ = r.error();
    // The last row's texts belong to the driver's result, gone with it.
    raw_.clear();
    close();
    return false;
  }
  has_row_ = true;
  return true;
}

Value Rows::convert_raw(std::size_t column, RawValue v) const { return rows_ ? rows_->convert_raw(column, v) : Value(); }

void Rows::close() {
  if (rows_) {
    rows_->close();
    rows_.reset();
  }
  if (lease_) {
    lease_->busy = false;
    lease_.reset();
  }
}

// -------------------------------------------------------------- CopyIn

namespace {
Error copy_done_error() { return Error(ErrorKind::Invalid, "sql: the COPY has already been finished or aborted"); }
}  // namespace

CopyIn::CopyIn(std::shared_ptr<Lease> lease, std::unique_ptr<DriverCopyIn> copy)
    : lease_(std::move(lease)), copy_(std::move(copy)) {
  lease_->busy = true;
}

CopyIn::CopyIn(CopyIn&& o) noexcept : lease_(std::move(o.lease_)), copy_(std::move(o.copy_)) {}

CopyIn& CopyIn::operator=(CopyIn&& o) noexcept {
  if (this != &o) {
    if (copy_) abort(Context::background().with_timeout(std::chrono::seconds(5)), "abandoned");
    lease_ = std::move(o.lease_);
    copy_ = std::move(o.copy_);
  }
  return *this;
}

CopyIn::~CopyIn() {
  // Nobody ended the data: the server must not keep half of it, nor wait
  // for more while holding its locks.
  if (copy_) abort(Context::background().with_timeout(std::chrono::seconds(5)), "abandoned");
}

void CopyIn::release() {
  copy_.reset();
  if (lease_) {
    lease_->busy = false;
    lease_.reset();
  }
}

Status CopyIn::put(const Context& ctx, std::string_view data) {
  if (!copy_) return fail(copy_done_error());
  auto st = copy_->put(ctx, data);
  // A put cut short has already ended the COPY and given the connection up.
  if (!st) release();
  return st;
}

Result<std::int64_t> CopyIn::finish(const Context& ctx) {
  if (!copy_) return fail(copy_done_error());
  auto r = copy_->finish(ctx);
  release();
  return r;
}

void CopyIn::abort(const Context& ctx, std::string_view reason) {
  if (!copy_) return;
  copy_->abort(ctx, reason);
  release();
}

// -------------------------------------------------------------- Execer

Status Execer::refuse_nul(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return fail(ErrorKind::Client, "SQL 语句包含 NUL 字节（\\0），已拒绝执行");
  return {};
}

Row Execer::query_row(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = query(ctx, sql, args);
  if (!rows) return Row(fail(rows.error()), {});
  std::vector<std::string> cols = rows->columns();
  if (!rows->next()) {
    if (rows->err()) return Row(fail(*rows->err()), std::move(cols));
    return Row(fail(ErrorKind::NoRows, "sql: no rows in result set"), std::move(cols));
  }
  std::vector<Value> values = rows->values();
  rows->close();
  return Row(std::move(values), std::move(cols));
}

Result<Rows> Execer::query_on(const std::shared_ptr<Lease>& lease, const Context& ctx, std::string_view sql,
                              const Args& args, bool all) {
  if (lease->busy) return fail(ErrorKind::Invalid, "sql: connection is busy with unclosed rows");
  if (lease->conn->broken()) return fail(not_sent(Error(ErrorKind::Io, "sql: bad connection")));
  if (auto e = ctx.err()) return fail(*e);
  auto rows = all ? lease->conn->query_all(ctx, sql) : lease->conn->query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  return Rows(lease, std::move(*rows), ctx);
}

Result<ExecResult> Execer::exec_on(const std::shared_ptr<Lease>& lease, const Context& ctx, std::string_view sql,
                                   const Args& args) {
  if (lease->busy) return fail(ErrorKind::Invalid, "sql: connection is busy with unclosed rows");
  if (lease->conn->broken()) return fail(not_sent(Error(ErrorKind::Io, "sql: bad connection")));
  if (auto e = ctx.err()) return fail(*e);
  return lease->conn->exec(ctx, sql, args);
}

Result<CopyIn> Execer::copy_in_on(const std::shared_ptr<Lease>& lease, const Context& ctx,
                                  std::string_view statement) {
  if (lease->busy) return fail(ErrorKind::Invalid, "sql: connection is busy with unclosed rows");
  if (lease->conn->broken()) return fail(not_sent(Error(ErrorKind::Io, "sql: bad connection")));
  if (auto e = ctx.err()) return fail(*e);
  auto copy = lease->conn->copy_in(ctx, statement);
  if (!copy) return fail(copy.error());
  return CopyIn(lease, std::move(*copy));
}

Result<LoadResult> Execer::load_local(const Context&, std::string_view, const LoadSource&) {
  return fail(ErrorKind::Invalid, "sql: LOAD DATA LOCAL runs only on a connection from Pool::load_conn()");
}

Result<LoadResult> Execer::load_local_on(const std::shared_ptr<Lease>& lease, const Context& ctx,
                                         std::string_view statement, const LoadSource& source) {
  if (auto st = refuse_nul(statement); !st) return fail(st.error());
  if (lease->busy) return fail(ErrorKind::Invalid, "sql: connection is busy with unclosed rows");
  if (lease->conn->broken()) return fail(not_sent(Error(ErrorKind::Io, "sql: bad connection")));
  if (auto e = ctx.err()) return fail(*e);
  return lease->conn->load_local(ctx, statement, source);
}

// ------------------------------------------------------------------ Tx

Tx::~Tx() {
  if (lease_) {
    // Nobody committed: leave nothing half-done on a pooled connection.
    auto ctx = Context::background().with_timeout(std::chrono::seconds(5));
    (void)finish(ctx, "ROLLBACK");
  }
}

Result<Rows> Tx::query(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  if (!lease_) return fail(done_error());
  return query_on(lease_, ctx, sql, args);
}

Result<Rows> Tx::query_all(const Context& ctx, std::string_view select) {
  if (auto st = refuse_nul(select); !st) return fail(st.error());
  if (!lease_) return fail(done_error());
  return query_on(lease_, ctx, select, {}, true);
}

Result<ExecResult> Tx::exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  if (!lease_) return fail(done_error());
  return exec_on(lease_, ctx, sql, args);
}

Result<CopyIn> Tx::copy_in(const Context& ctx, std::string_view statement) {
  if (auto st = refuse_nul(statement); !st) return fail(st.error());
  if (!lease_) return fail(done_error());
  return copy_in_on(lease_, ctx, statement);
}

Result<LoadResult> Tx::load_local(const Context& ctx, std::string_view statement, const LoadSource& source) {
  if (!lease_) return fail(done_error());
  return load_local_on(lease_, ctx, statement, source);
}

Status Tx::commit(const Context& ctx) { return finish(ctx, "COMMIT"); }
Status Tx::rollback(const Context& ctx) { return finish(ctx, "ROLLBACK"); }

Status Tx::finish(const Context& ctx, const char* statement) {
  if (!lease_) return fail(done_error());
  auto lease = std::move(lease_);
  auto r = exec_on(lease, ctx, statement, {});
  if (!r) return fail(r.error());
  return {};
}

// ---------------------------------------------------------------- Conn

Conn::~Conn() { close(); }

void Conn::close() { lease_.reset(); }

Status Conn::usable() const {
  if (!lease_) return fail(ErrorKind::Closed, "sql: connection is already closed");
  return {};
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  if (auto st = usable(); !st) return fail(st.error());
  return query_on(lease_, ctx, sql, args);
}

Result<Rows> Conn::query_all(const Context& ctx, std::string_view select) {
  if (auto st = refuse_nul(select); !st) return fail(st.error());
  if (auto st = usable(); !st) return fail(st.error());
  return query_on(lease_, ctx, select, {}, true);
}

Result<ExecResult> Conn::exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  if (auto st = usable(); !st) return fail(st.error());
  return exec_on(lease_, ctx, sql, args);
}

Result<CopyIn> Conn::copy_in(const Context& ctx, std::string_view statement) {
  if (auto st = refuse_nul(statement); !st) return fail(st.error());
  if (auto st = usable(); !st) return fail(st.error());
  return copy_in_on(lease_, ctx, statement);
}

Result<LoadResult> Conn::load_local(const Context& ctx, std::string_view statement, const LoadSource& source) {
  if (auto st = usable(); !st) return fail(st.error());
  return load_local_on(lease_, ctx, statement, source);
}

Status Conn::ping(const Context& ctx) {
  if (auto st = usable(); !st) return st;
  if (lease_->busy) return fail(ErrorKind::Invalid, "sql: connection is busy with unclosed rows");
  return lease_->conn->ping(ctx);
}

void Conn::reset_on_release() {
  if (lease_) lease_->reset = true;
}

Result<std::unique_ptr<Tx>> Conn::begin(const Context& ctx, TxOptions options) {
  if (auto st = usable(); !st) return fail(st.error());
  auto r = exec_on(lease_, ctx, options.read_only ? "START TRANSACTION READ ONLY" : "BEGIN", {});
  if (!r) return fail(r.error());
  return std::unique_ptr<Tx>(new Tx(lease_));
}

// ---------------------------------------------------------------- Pool

Pool::Pool(std::string driver, std::unique_ptr<Connector> connector)
    : driver_(std::move(driver)), connector_(std::move(connector)) {}

Pool::~Pool() { (void)close(); }

Result<std::shared_ptr<Pool>> Pool::open(std::string_view driver_name, std::string_view dsn) {
  DriverFactory factory;
  {
    std::lock_guard lock(registry_mu);
    auto it = registry().find(driver_name);
    if (it == registry().end())
      return fail(ErrorKind::Invalid, fmt::format("sql: unknown driver {}", text::quote(driver_name)));
    factory = it->second;
  }
  auto connector = factory(dsn);
  if (!connector) return fail(connector.error());
  return std::shared_ptr<Pool>(new Pool(std::string(driver_name), std::move(*connector)));
}

void Pool::set_max_open_conns(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  cv_.notify_all();
}

void Pool::set_max_idle_conns(int n) {
  std::vector<std::unique_ptr<DriverConn>> surplus;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n > 0 ? n : 0;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
}

void Pool::set_conn_max_lifetime(Duration d) {
  std::lock_guard lock(mu_);
  max_lifetime_ = d > Duration::zero() ? d : Duration::zero();
}

void Pool::set_conn_max_idle_time(Duration d) {
  std::lock_guard lock(mu_);
  max_idle_time_ = d > Duration::zero() ? d : Duration::zero();
}

bool Pool::expired(const Idle& idle, Clock::time_point now, bool count) {
  if (max_lifetime_ > Duration::zero() && now - idle.created >= max_lifetime_) {
    if (count) ++lifetime_closed_;
    return true;
  }
  if (max_idle_time_ > Duration::zero() && now - idle.returned >= max_idle_time_) {
    if (count) ++idle_closed_;
    return true;
  }
  return false;
}

void Pool::sweep_locked(Clock::time_point now, std::vector<std::unique_ptr<DriverConn>>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(*it, now, true)) {
      out.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<Lease>> Pool::acquire(const Context& ctx, bool fresh, bool for_load) {
  if (for_load) fresh = true;
  auto self = shared_from_this();
  std::vector<std::unique_ptr<DriverConn>> retired;  // closed outside the lock (closing may do I/O)
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return fail(closed_error());
    if (auto e = ctx.err()) return fail(*e);
    sweep_locked(Clock::now(), retired);
    if (!fresh && !idle_.empty()) {
      // Most recently returned first: it is the least likely to have timed out server-side.
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      lock.unlock();
      retired.clear();
      // A connection the server ended while it sat idle (a kill, a restart)
      // would fail the caller's statement: it goes, and the search goes on.
      if (idle.conn->ended_by_server()) {
        idle.conn.reset();
        lock.lock();
        --in_use_;
        --open_;
        ++ended_closed_;
        cv_.notify_one();
        continue;
      }
      auto lease = std::make_shared<Lease>();
      lease->pool = self;
      lease->conn = std::move(idle.conn);
      lease->created = idle.created;
      lease->reused = true;
      return lease;
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    if (fresh && !idle_.empty()) {
      // A new connection is wanted and the pool is full: the oldest idle one makes room.
      retired.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
      --open_;
      break;
    }
    if (!waited) {
      waited = true;
      ++wait_count_;
    }
    if (!retired.empty()) {
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }
    cv_.wait_for(lock, kWaitSlice);
  }
  ++open_;
  ++in_use_;
  lock.unlock();
  retired.clear();

  auto conn = for_load ? connector_->connect_for_load(ctx) : connector_->connect(ctx);
  if (!conn) {
    std::lock_guard relock(mu_);
    --open_;
    --in_use_;
    cv_.notify_one();
    return fail(conn.error());
  }
  auto lease = std::make_shared<Lease>();
  lease->pool = self;
  lease->conn = std::move(*conn);
  lease->created = Clock::now();
  lease->discard = for_load;
  return lease;
}

template <class Op>
auto Pool::with_retry(const Context& ctx, Op&& op, bool idempotent) -> decltype(op(std::shared_ptr<Lease>{})) {
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  const bool reused = (*lease)->reused;
  auto r = op(*lease);
  // A fresh connection that fails says the server is down: dialling again
  // would only double the wait. A statement that may have run is never repeated.
  if (r || !reused || ctx.err() || !(idempotent || is_not_sent(r.error()))) return r;
  lease->reset();
  auto again = acquire(ctx, true);
  if (!again) return fail(again.error());
  return op(*again);
}

void Pool::release(std::unique_ptr<DriverConn> conn, Clock::time_point created, bool broken) {
  {
    std::lock_guard lock(mu_);
    --in_use_;
    auto now = Clock::now();
    Idle idle{std::move(conn), created, now};
    if (!closed_ && !broken && static_cast<int>(idle_.size()) < max_idle_ && !expired(idle, now, true)) {
      idle_.push_back(std::move(idle));
    } else {
      --open_;
      conn = std::move(idle.conn);
    }
    cv_.notify_one();
  }
  conn.reset();  // closes outside the lock
}

Status Pool::ping(const Context& ctx) {
  return with_retry(
      ctx, [&](const std::shared_ptr<Lease>& lease) { return lease->conn->ping(ctx); }, true);
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  return with_retry(ctx, [&](const std::shared_ptr<Lease>& lease) { return query_on(lease, ctx, sql, args); });
}

Result<Rows> Pool::query_all(const Context& ctx, std::string_view select) {
  if (auto st = refuse_nul(select); !st) return fail(st.error());
  return with_retry(ctx, [&](const std::shared_ptr<Lease>& lease) { return query_on(lease, ctx, select, {}, true); });
}

Result<ExecResult> Pool::exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = refuse_nul(sql); !st) return fail(st.error());
  return with_retry(ctx, [&](const std::shared_ptr<Lease>& lease) { return exec_on(lease, ctx, sql, args); });
}

// Like exec: run once more on a new connection only when the statement
// provably never left.
Result<CopyIn> Pool::copy_in(const Context& ctx, std::string_view statement) {
  if (auto st = refuse_nul(statement); !st) return fail(st.error());
  return with_retry(ctx,
                    [&](const std::shared_ptr<Lease>& lease) { return copy_in_on(lease, ctx, statement); });
}

Result<std::unique_ptr<Conn>> Pool::conn(const Context& ctx) {
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  return std::unique_ptr<Conn>(new Conn(std::move(*lease)));
}

Result<std::unique_ptr<Conn>> Pool::load_conn(const Context& ctx) {
  auto lease = acquire(ctx, true, true);
  if (!lease) return fail(lease.error());
  return std::unique_ptr<Conn>(new Conn(std::move(*lease)));
}

Result<std::unique_ptr<Tx>> Pool::begin(const Context& ctx) {
  return with_retry(ctx, [&](const std::shared_ptr<Lease>& lease) -> Result<std::unique_ptr<Tx>> {
    auto r = exec_on(lease, ctx, "BEGIN", {});
    if (!r) return fail(r.error());
    return std::unique_ptr<Tx>(new Tx(lease));
  });
}

Status Pool::close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  idle.clear();
  return {};
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.wait_count = wait_count_;
  s.max_lifetime_closed = lifetime_closed_;
  s.max_idle_time_closed = idle_closed_;
  s.ended_by_server_closed = ended_closed_;
  return s;
}

}  // namespace lumio::sql
