// The pool's own behaviour, on a fake driver whose connections can be told
// to break: waiting, retirement, discarding, closing, connections the server
// ended, and running again what never reached the server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "sql/driver.hpp"
#include "sql/pool.hpp"

namespace lumio::sql {
namespace {

// Shared by the test, the connector and every fake connection: the test sets the switches, the
// fakes keep the counters. Ids are dial numbers starting at 1, so an "up to n" switch covers the
// first n dials. The members are atomic because some tests use the pool from several threads.
struct FakeState {
  std::atomic<int> dials{0};
  // Fake connections that exist right now; a drop shows that the pool really destroyed one instead
  // of just forgetting it.
  std::atomic<int> live{0};
  // The highest value live has reached, so a brief excess over the limit is noticed even if no
  // test was looking at that moment.
  std::atomic<int> peak_live{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> resets{0};
  std::atomic<bool> reset_fails{false};
  // Connections with an id up to this were ended by the server while idle.
  std::atomic<int> ended_upto{0};
  // Connections with an id up to this fail their next call, with an error
  // marked "not sent" or one that leaves open whether the statement ran.
  std::atomic<int> doomed_upto{0};
  std::atomic<bool> doomed_not_sent{true};
  // Statements the drivers were given, and how COPYs ended.
  std::atomic<int> statements{0};
  std::atomic<int> copies_finished{0};
  std::atomic<int> copies_aborted{0};
  // Connections dialled for loads from the client (none when loads_offered is false).
  std::atomic<bool> loads_offered{true};
  std::atomic<int> load_dials{0};
};

// Counts the bytes it is given and returns that count from finish() as its row count, so "1\n2\n"
// gives 4. How the COPY ended is recorded in the shared state, which outlives this object.
class FakeCopyIn final : public DriverCopyIn {
 public:
  explicit FakeCopyIn(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Status put(const Context& ctx, std::string_view data) override {
    // An ended context fails the call before anything is counted.
    if (auto e = ctx.err()) return fail(*e);
    bytes_ += data.size();
    return {};
  }
  Result<std::int64_t> finish(const Context&) override {
    ++s_->copies_finished;
    return static_cast<std::int64_t>(bytes_);
  }
  void abort(const Context&, std::string_view) override { ++s_->copies_aborted; }

 private:
  std::shared_ptr<FakeState> s_;
  std::size_t bytes_ = 0;
};

// Produces n rows whose only column is the id of the connection that served them, which is how
// tests learn which connection the pool picked.
class FakeRows final : public DriverRows {
 public:
  FakeRows(int id, int n) : id_(id), left_(n) {}
  const std::vector<std::string>& columns() const override { return cols_; }
  const std::vector<std::string>& column_types() const override { return types_; }
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override {
    if (auto e = ctx.err()) return fail(*e);
    // Running out of rows is a plain false, distinct from the error that an ended context gives.
    if (left_ == 0) return false;
    --left_;
    row = {Value(id_)};
    return true;
  }
  void close() override {}

 private:
  int id_;
  int left_;
  std::vector<std::string> cols_{"conn"};
  std::vector<std::string> types_{"INT"};
};

class FakeConn final : public DriverConn {
 public:
  FakeConn(std::shared_ptr<FakeState> s, int id) : s_(std::move(s)), id_(id) {
    int now = ++s_->live;
    int peak = s_->peak_live.load();
    // When the exchange fails, compare_exchange_weak reloads peak with the stored value. With now
    // at 3 and peak read as 2, another thread storing 4 makes the condition false, so the higher
    // value is kept.
    while (now > peak && !s_->peak_live.compare_exchange_weak(peak, now)) {
    }
  }
  // Destruction stands for closing, so live falls exactly when the pool lets the connection go.
  ~FakeConn() override { --s_->live; }
  Status ping(const Context&) override { return doom(); }
  Result<std::unique_ptr<DriverRows>> query(const Context&, std::string_view sql, const Args&) override {
    // Counted before the connection may fail, so the number tells how many statements reached a
    // driver, whether or not they succeeded.
    ++s_->statements;
    if (auto st = doom(); !st) return fail(st.error());
    // The text "empty" gives no rows; other texts give three.
    return std::unique_ptr<DriverRows>(new FakeRows(id_, sql == "empty" ? 0 : 3));
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args&) override {
    ++s_->statements;
    if (auto st = doom(); !st) return fail(st.error());
    // This failure is not marked as unsent, so the statement may have run and the pool must not
    // repeat it. Setting broken_ is what tells the pool to discard the connection on return.
    if (sql == "break") {
      broken_ = true;
      return fail(ErrorKind::Io, "connection reset by peer");
    }
    if (sql == "slow") {
      ctx.wait_for(std::chrono::seconds(10));
      if (auto e = ctx.err()) {
        broken_ = true;
        return fail(*e);
      }
    }
    return ExecResult{1, std::nullopt};
  }
  Result<std::unique_ptr<DriverCopyIn>> copy_in(const Context&, std::string_view) override {
    ++s_->statements;
    if (auto st = doom(); !st) return fail(st.error());
    return std::unique_ptr<DriverCopyIn>(new FakeCopyIn(s_));
  }
  bool broken() const override { return broken_; }
  Status reset_session(const Context& ctx) override {
    // The attempt is counted before the context is checked, so a reset under an ended context
    // would still show up here, and would then fail.
    ++s_->resets;
    if (auto e = ctx.err()) return fail(*e);
    if (s_->reset_fails) return fail(ErrorKind::Server, "reset refused");
    return {};
  }
  bool ended_by_server() override { return id_ <= s_->ended_upto; }

 private:
  // Connections above doomed_upto pass. The others become broken and return an I/O error, wrapped
  // by not_sent() when the test wants the pool to know that nothing reached the server.
  Status doom() {
    if (id_ > s_->doomed_upto) return {};
    broken_ = true;
    Error e(ErrorKind::Io, "broken pipe");
    return fail(s_->doomed_not_sent ? not_sent(std::move(e)) : std::move(e));
  }

  std::shared_ptr<FakeState> s_;
  int id_;
  bool broken_ = false;
};

// Hands out connections numbered by dial. A refused dial returns before the counter moves, so it
// uses up no id and leaves dials unchanged.
class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<DriverConn>> connect(const Context&) override {
    if (s_->refuse) return fail(ErrorKind::Io, "connection refused");
    return std::unique_ptr<DriverConn>(new FakeConn(s_, ++s_->dials));
  }
  Result<std::unique_ptr<DriverConn>> connect_for_load(const Context& ctx) override {
    // Falls back to the base class, which refuses loads, to imitate a driver without support for
    // them.
    if (!s_->loads_offered) return Connector::connect_for_load(ctx);
    ++s_->load_dials;
    // Goes through connect(), so a load connection raises both counters and shares the id sequence
    // with ordinary ones.
    return connect(ctx);
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Gives each test fresh state and a newly opened pool on the fake driver. Tests act through the
// pool and then compare its own statistics with what the fakes counted.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<FakeState>();
    // The registered function can outlive the fixture object, so it captures its own reference to
    // the state instead of this.
    auto s = state;
    register_driver("fake", [s](std::string_view dsn) -> Result<std::unique_ptr<Connector>> {
      if (dsn == "bad") return fail(ErrorKind::Invalid, "fake: bad dsn");
      return std::unique_ptr<Connector>(new FakeConnector(s));
    });
    auto p = Pool::open("fake", "x");
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
  }

  // Runs a query and returns the id found in its first row. Given the pool, this borrows a
  // connection and hands it back within the call. A failure is recorded and usually returns 0,
  // which no dial produces.
  int conn_id(Execer& on) {
    int id = 0;
    auto st = on.query_row(ctx, "q").scan(id);
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }

  std::shared_ptr<FakeState> state;
  std::shared_ptr<Pool> pool;
  Context ctx = Context::background();
};

TEST_F(PoolTest, OpenValidatesWithoutDialling) {
  // SetUp has already opened a pool, so zero dials shows that opening one does not connect.
  EXPECT_EQ(state->dials, 0);
  auto bad = Pool::open("fake", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fake: bad dsn");
  auto unknown = Pool::open("oracle", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sql: unknown driver \"oracle\"");
}

TEST_F(PoolTest, ReusesIdleConnectionsAndDiscardsBrokenOnes) {
  EXPECT_EQ(conn_id(*pool), 1);
  EXPECT_EQ(conn_id(*pool), 1);
  auto r = pool->exec(ctx, "break");
  ASSERT_FALSE(r);
  EXPECT_EQ(state->live, 0) << "a broken connection must be closed, not pooled";
  // Id 2 also shows that the failed statement was not run again: a second try would have dialled
  // connection 2 and broken it, leaving 3 for this call.
  EXPECT_EQ(conn_id(*pool), 2);
  EXPECT_EQ(pool->stats().open, 1);
}

// With a limit of one, a slot lost by the refused dial would leave the second ping waiting; its
// timeout turns that hang into a failure.
TEST_F(PoolTest, FailedDialFreesItsSlot) {
  pool->set_max_open_conns(1);
  state->refuse = true;
  EXPECT_FALSE(pool->ping(ctx));
  state->refuse = false;
  EXPECT_TRUE(pool->ping(ctx.with_timeout(std::chrono::seconds(5))));
}

TEST_F(PoolTest, WaitsForAFreeConnectionWithinTheContext) {
  pool->set_max_open_conns(1);
  auto held = pool->conn(ctx);
  ASSERT_TRUE(held);
  // The only connection is held, so this call can do nothing but wait until its deadline.
  auto waited = pool->exec(ctx.with_timeout(std::chrono::milliseconds(50)), "x");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), ErrorKind::DeadlineExceeded);

  auto cancel = ctx.with_cancel();
  // The cancellation may come before the call starts waiting or during the wait; both must report
  // Cancelled.
  std::thread canceller([&] { cancel.cancel(); });
  auto cancelled = pool->exec(cancel, "x");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  std::atomic<bool> got{false};
  // The waiter may start before or after the connection is given back. Either way it must get that
  // same connection, which the dial count of 1 confirms.
  std::thread waiter([&] { got = pool->exec(ctx, "x").has_value(); });
  (*held)->close();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(state->dials, 1);
  // The 50 ms attempt alone guarantees one wait; whether the later calls had to wait depends on
  // thread timing.
  EXPECT_GE(pool->stats().wait_count, 1);
}

TEST_F(PoolTest, RowsHoldTheConnectionUntilClosed) {
  pool->set_max_open_conns(1);
  {
    // One of three rows is read and the rest abandoned. The connection stays taken until the rows
    // object is destroyed at the end of the block.
    auto rows = pool->query(ctx, "q");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(pool->stats().in_use, 1);
    EXPECT_FALSE(pool->exec(ctx.with_timeout(std::chrono::milliseconds(20)), "x"));
  }
  EXPECT_EQ(pool->stats().in_use, 0);
  auto rows = pool->query(ctx, "q");
  ASSERT_TRUE(rows);
  int n = 0;
  while (rows->next()) ++n;
  EXPECT_EQ(n, 3);
  // After a full read err() tells a normal end from a failure, since next() stops in both cases.
  EXPECT_FALSE(rows->err());
  EXPECT_EQ(pool->stats().in_use, 0) << "reading to the end releases the connection";
}

// A COPY holds its connection like open rows do, until finish() or abort();
// one that nobody ended is aborted when it goes.
TEST_F(PoolTest, CopyHoldsTheConnectionUntilItEnds) {
  pool->set_max_open_conns(1);
  {
    auto copy = pool->copy_in(ctx, "COPY t FROM STDIN");
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_EQ(pool->stats().in_use, 1);
    ASSERT_TRUE(copy->put(ctx, "1\n2\n"));
    EXPECT_FALSE(pool->exec(ctx.with_timeout(std::chrono::milliseconds(20)), "x"));
    // The move takes the connection along. The source left behind must not abort when it is
    // destroyed, which the zero abort count after the block checks.
    auto moved = std::move(*copy);
    auto n = moved.finish(ctx);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4);
    EXPECT_EQ(pool->stats().in_use, 0);
    // Once finished, the COPY refuses more data, and the late abort below does not reach the
    // driver.
    EXPECT_FALSE(moved.put(ctx, "3\n"));
    moved.abort(ctx, "late");
  }
  EXPECT_EQ(state->copies_finished, 1);
  EXPECT_EQ(state->copies_aborted, 0);

  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  {
    auto copy = (*conn)->copy_in(ctx, "COPY t FROM STDIN");
    ASSERT_TRUE(copy);
    // Unlike the pool, a dedicated connection refuses at once instead of waiting: only the caller
    // could end the COPY, so waiting would never finish.
    auto busy = (*conn)->exec(ctx, "x");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "sql: connection is busy with unclosed rows");
  }
  EXPECT_EQ(state->copies_aborted, 1) << "dropped unfinished";
  EXPECT_TRUE((*conn)->exec(ctx, "x"));
}

// A statement text with a NUL byte never reaches a driver, whichever way it
// comes; other NUL-free texts do.
TEST_F(PoolTest, StatementsWithNulNeverReachTheDriver) {
  // Assembled from pieces so that the NUL ends up inside the text. Read as a C string it would
  // stop after the table name and lose the WHERE clause, deleting every row.
  const std::string bad = std::string("DELETE FROM t") + '\0' + " WHERE id = 3";
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  auto tx = pool->begin(ctx);
  ASSERT_TRUE(tx);
  // Taken after begin(), so statements that opening the transaction may send are not counted
  // against the refused calls.
  const int before = state->statements;
  std::vector<std::pair<std::string, Status>> calls;
  // Reduces the different result types to a Status, so that one list can hold the outcome of every
  // call.
  auto st = [](const auto& r) -> Status { return r ? Status() : fail(r.error()); };
  for (Execer* on : std::initializer_list<Execer*>{pool.get(), conn->get(), tx->get()}) {
    calls.emplace_back("exec", st(on->exec(ctx, bad)));
    calls.emplace_back("query", st(on->query(ctx, bad)));
    calls.emplace_back("query_all", st(on->query_all(ctx, bad)));
    calls.emplace_back("copy_in", st(on->copy_in(ctx, bad)));
    // query_row returns no error itself; the refusal comes out of scan().
    calls.emplace_back("query_row", on->query_row(ctx, bad).scan());
  }
  for (const auto& [name, result] : calls) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Client) << name;
    EXPECT_EQ(result.error().message(), "SQL 语句包含 NUL 字节（\\0），已拒绝执行") << name;
  }
  EXPECT_EQ(state->statements, before);
  EXPECT_TRUE((*tx)->exec(ctx, "x")) << "the transaction is still good";
}

// The connection accepts work again as soon as the rows are closed. Once its own handle is closed,
// further calls report Closed.
TEST_F(PoolTest, DedicatedConnectionRefusesWorkWhileRowsAreOpen) {
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query(ctx, "q");
  ASSERT_TRUE(rows);
  auto busy = (*conn)->exec(ctx, "x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "sql: connection is busy with unclosed rows");
  rows->close();
  EXPECT_TRUE((*conn)->exec(ctx, "x"));
  (*conn)->close();
  EXPECT_EQ((*conn)->exec(ctx, "x").error().kind(), ErrorKind::Closed);
}

// A connection that ran a user's SQL is reset before anyone else gets it,
// under a deadline of its own, and closed when the reset fails; others are
// never reset, and a broken one is simply closed.
TEST_F(PoolTest, ResetsMarkedConnectionsBeforeReuse) {
  EXPECT_EQ(conn_id(*pool), 1);
  {
    // Borrowed without asking for a reset, so handing it back must leave the session as it is.
    auto c = pool->conn(ctx);
    ASSERT_TRUE(c);
    EXPECT_EQ(conn_id(**c), 1);
  }
  EXPECT_EQ(state->resets, 0) << "an ordinary borrower's session is left alone";

  {
    // The caller's context is cancelled by the time the connection goes back.
    auto caller = ctx.with_cancel();
    auto c = pool->conn(caller);
    ASSERT_TRUE(c);
    (*c)->reset_on_release();
    auto rows = (*c)->query(ctx, "q");
    ASSERT_TRUE(rows);
    // The fake's reset fails on an ended context, so using the caller's would close the connection
    // and the next id would be 2. The open rows delay the release past close() until they are
    // destroyed at the end of the block.
    caller.cancel();
    (*c)->close();
    EXPECT_EQ(state->resets, 0) << "not while rows still hold the connection";
  }
  EXPECT_EQ(state->resets, 1);
  EXPECT_EQ(conn_id(*pool), 1) << "a reset connection is pooled again";

  // Stays set to the end of the test. The later broken connection must not reach the reset at all,
  // so the count stays at 2.
  state->reset_fails = true;
  {
    auto c = pool->conn(ctx);
    ASSERT_TRUE(c);
    (*c)->reset_on_release();
  }
  EXPECT_EQ(state->resets, 2);
  EXPECT_EQ(state->live, 0) << "a connection whose reset failed must be closed";
  EXPECT_EQ(conn_id(*pool), 2);

  {
    auto c = pool->conn(ctx);
    ASSERT_TRUE(c);
    (*c)->reset_on_release();
    // Marked for reset and then broken: being broken takes precedence, and the connection is
    // dropped.
    EXPECT_FALSE((*c)->exec(ctx, "break"));
  }
  EXPECT_EQ(state->resets, 2) << "a broken connection is closed without a reset";
  EXPECT_EQ(state->live, 0);
}

// A connection that may load from the client is dialled for the purpose,
// counts towards the limit while held, and is closed rather than pooled, so
// no other borrower ever gets it; elsewhere loads are refused.
TEST_F(PoolTest, LoadConnectionsAreDialledFreshAndNeverPooled) {
  pool->set_max_open_conns(2);
  EXPECT_EQ(conn_id(*pool), 1);  // now idle
  // Must dial even though connection 1 sits idle, because an ordinary connection does not offer
  // loads.
  auto lc = pool->load_conn(ctx);
  ASSERT_TRUE(lc) << lc.error().message();
  EXPECT_EQ(state->load_dials, 1);
  EXPECT_EQ(conn_id(**lc), 2);
  (*lc)->reset_on_release();
  EXPECT_EQ(pool->stats().open, 2);
  (*lc)->close();
  EXPECT_EQ(pool->stats().open, 1);
  EXPECT_EQ(pool->stats().idle, 1);
  EXPECT_EQ(state->resets, 0);  // closed, not reset for a next borrower
  EXPECT_EQ(conn_id(*pool), 1);

  // Reports the end of the data straight away. That is enough here, since both calls are expected
  // to be refused.
  const LoadSource none = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };
  EXPECT_EQ(pool->load_local(ctx, "LOAD DATA LOCAL INFILE 'x' INTO TABLE t", none).error().kind(), ErrorKind::Invalid);
  auto plain = pool->conn(ctx);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->load_local(ctx, "LOAD DATA LOCAL INFILE 'x' INTO TABLE t", none).error().kind(),
            ErrorKind::Invalid);
  (*plain)->close();

  state->loads_offered = false;
  auto refused = pool->load_conn(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  // The refused load must give back the slot it reserved, leaving only the idle connection 1.
  EXPECT_EQ(pool->stats().open, 1);
}

// An empty result is an error of its own kind, so callers can tell it from a failed query.
TEST_F(PoolTest, QueryRowReportsNoRows) {
  int id = 0;
  auto st = pool->query_row(ctx, "empty").scan(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NoRows);
  EXPECT_EQ(st.error().message(), "sql: no rows in result set");
}

TEST_F(PoolTest, RetiresConnectionsByLifetimeAndIdleTime) {
  pool->set_conn_max_lifetime(std::chrono::milliseconds(1));
  EXPECT_EQ(conn_id(*pool), 1);
  // Sleeping past the 1 ms limit makes connection 1 too old, so the next borrower gets a new dial.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(conn_id(*pool), 2);
  EXPECT_GE(pool->stats().max_lifetime_closed, 1);

  // A zero duration turns the lifetime limit off, so only the idle time can retire connections
  // from here on.
  pool->set_conn_max_lifetime({});
  pool->set_conn_max_idle_time(std::chrono::milliseconds(1));
  EXPECT_EQ(conn_id(*pool), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(conn_id(*pool), 3);
  EXPECT_GE(pool->stats().max_idle_time_closed, 1);
  // Both retired connections were destroyed, not just replaced.
  EXPECT_EQ(state->live, 1);
}

// The limit applies when connections come back: two are returned and one is kept. Lowering it to
// zero later closes the idle one at once, without waiting for another borrower.
TEST_F(PoolTest, KeepsAtMostMaxIdle) {
  pool->set_max_idle_conns(1);
  {
    auto a = pool->conn(ctx);
    auto b = pool->conn(ctx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(state->live, 2);
  }
  EXPECT_EQ(state->live, 1);
  pool->set_max_idle_conns(0);
  EXPECT_EQ(state->live, 0);
}

TEST_F(PoolTest, ClosedPoolRefusesEverythingAndClosesReturningConnections) {
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(pool->close());
  ASSERT_TRUE(pool->close()) << "close is idempotent";
  // All five calls are made while the list is built, before the first check runs, and each must
  // fail with the same kind and text.
  for (auto err : {pool->ping(ctx).error(), pool->exec(ctx, "x").error(), pool->query(ctx, "q").error(),
                   pool->conn(ctx).error(), pool->begin(ctx).error()}) {
    EXPECT_EQ(err.kind(), ErrorKind::Closed);
    EXPECT_EQ(err.message(), "sql: database is closed");
  }
  EXPECT_TRUE((*conn)->exec(ctx, "x")) << "a connection taken before close stays usable";
  (*conn)->close();
  // A closed pool has nowhere to put a returning connection, so it is closed instead of kept.
  EXPECT_EQ(state->live, 0);
}

// Commit gives the connection back to the pool. A later rollback or statement must fail, since
// that connection may already serve another borrower.
TEST_F(PoolTest, TransactionEndsOnce) {
  auto tx = pool->begin(ctx);
  ASSERT_TRUE(tx);
  EXPECT_EQ(pool->stats().in_use, 1);
  ASSERT_TRUE((*tx)->commit(ctx));
  EXPECT_EQ(pool->stats().in_use, 0);
  auto again = (*tx)->rollback(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sql: transaction has already been committed or rolled back");
  EXPECT_FALSE((*tx)->exec(ctx, "x"));
}

TEST_F(PoolTest, ManyThreadsNeverExceedMaxOpen) {
  pool->set_max_open_conns(4);
  // With room for all four idle, none is closed and dialled again, whatever
  // the threads' timing.
  pool->set_max_idle_conns(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto rows = pool->query(ctx, "q");
        // Failures are counted because a fatal assertion inside the lambda would only leave that
        // thread's function, not the test.
        if (!rows) {
          ++failures;
          continue;
        }
        // Reading to the end releases the connection, so the check below runs while this thread
        // holds none.
        while (rows->next()) {
        }
        if (pool->stats().open > 4) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Measured by the fakes themselves, this catches an excess that falls between two looks at the
  // statistics.
  EXPECT_LE(state->peak_live, 4);
  EXPECT_LE(state->dials, 4);
}

TEST_F(PoolTest, IdleConnectionsEndedByTheServerAreNeverHandedOut) {
  pool->set_max_idle_conns(4);
  {
    // Holding all three at once forces three dials; borrowing and returning in turn would reuse
    // connection 1 each time.
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) {
      auto c = pool->conn(ctx);
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
  }
  ASSERT_EQ(pool->stats().idle, 3);
  state->ended_upto = 3;  // a restart: every pooled session is gone
  // One borrow has to go through all three ended connections and discard them before it dials
  // number 4.
  EXPECT_EQ(conn_id(*pool), 4);
  EXPECT_EQ(pool->stats().ended_by_server_closed, 3);
  EXPECT_EQ(state->live, 1) << "the ended connections are closed, not kept";
  EXPECT_EQ(pool->stats().open, 1);
}

// A call runs again, once and on a new connection, only when it failed on a
// reused connection before its statement could reach the server.
TEST_F(PoolTest, RunsAgainOnlyWhatNeverReachedTheServer) {
  using Op = std::function<bool(Execer&)>;
  const std::pair<const char*, Op> ops[] = {
      {"exec", [&](Execer& on) { return on.exec(ctx, "x").has_value(); }},
      {"query", [&](Execer& on) { return on.query(ctx, "q").has_value(); }},
      {"begin",
       [&](Execer& on) {
         // begin is called through the concrete type, so the casts tell the pool from a dedicated
         // connection. The reference cast throws if the object is neither.
         auto* p = dynamic_cast<Pool*>(&on);
         return p != nullptr ? p->begin(ctx).has_value() : dynamic_cast<Conn&>(on).begin(ctx).has_value();
       }},
  };
  // A doomed_upto of 1 spoils only the first dial, 99 spoils them all, and dials is the total
  // expected. In the first case connection 1 fails and connection 2 succeeds, giving 2. In the
  // last, connection 2 fails as well (2 <= 99), and the pool must stop there.
  struct Case {
    const char* what;
    bool not_sent, reused, dedicated;
    int doomed_upto;
    bool succeeds;
    int dials;
  } cases[] = {
      {"not sent on a reused connection: once more on a new one", true, true, false, 1, true, 2},
      {"may have run: never again", false, true, false, 1, false, 1},
      {"not sent on a fresh dial: the server is down, no second dial", true, false, false, 99, false, 1},
      {"not sent on a dedicated connection: its session cannot move", true, true, true, 1, false, 1},
      {"at most once", true, true, false, 99, false, 2},
  };
  for (const auto& [name, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      (void)pool->close();
      // Restarts the ids at 1 for the new pool, which the thresholds rely on. doomed_upto is
      // cleared as well, so that the warm-up query below succeeds.
      state->dials = 0;
      state->doomed_upto = 0;
      pool = *Pool::open("fake", "x");
      if (c.reused) {
        ASSERT_EQ(conn_id(*pool), 1);
      }
      // Set only after the warm-up, so the idle connection looks healthy until the operation under
      // test uses it.
      state->doomed_upto = c.doomed_upto;
      state->doomed_not_sent = c.not_sent;
      if (c.dedicated) {
        // The pool hands out the warmed-up connection 1, but the failing call is made on the
        // dedicated handle, so no second dial may follow.
        auto conn = pool->conn(ctx);
        ASSERT_TRUE(conn);
        EXPECT_EQ(op(**conn), c.succeeds);
      } else {
        EXPECT_EQ(op(*pool), c.succeeds);
      }
      EXPECT_EQ(state->dials, c.dials);
    }
  }
}

// The failure here is one that may have reached the server. A statement would not be repeated
// after it, but a ping is, which makes two dials with the warm-up.
TEST_F(PoolTest, PingRunsAgainAfterAnyFailureOfAReusedConnection) {
  ASSERT_EQ(conn_id(*pool), 1);
  state->doomed_upto = 1;
  state->doomed_not_sent = false;  // a ping has no effect to repeat
  EXPECT_TRUE(pool->ping(ctx));
  EXPECT_EQ(state->dials, 2);
}

TEST_F(PoolTest, RetryDialsRatherThanTrustAnotherIdleConnection) {
  pool->set_max_open_conns(2);
  pool->set_max_idle_conns(2);
  {
    // Both are held together so that the pool ends up with two separate idle connections, ids 1
    // and 2.
    auto a = pool->conn(ctx);
    auto b = pool->conn(ctx);
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(pool->stats().idle, 2);
  state->doomed_upto = 2;  // both idle connections are dead without showing it
  EXPECT_TRUE(pool->exec(ctx, "x")) << "the second try must not land on the other dead connection";
  // Two warm-up dials and one for the retry. Taking the other idle connection would have failed
  // again and left the count at 2.
  EXPECT_EQ(state->dials, 3);
  // The broken connection has to leave before the retry dials, or the limit of two would be
  // exceeded.
  EXPECT_LE(pool->stats().open, 2);
}

}  // namespace
}  // namespace lumio::sql
