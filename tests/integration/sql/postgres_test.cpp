// The "postgres" driver against the PostgreSQL test server.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "servers.hpp"
#include "sql/pool.hpp"

namespace lumio::sql {
namespace {

using namespace std::chrono_literals;
using testing::env;
using testing::pg_dsn;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open("postgres", pg_dsn());
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    pool->set_max_open_conns(4);
    auto st = pool->ping(ctx.with_timeout(10s));
    ASSERT_TRUE(st) << "PostgreSQL test server unreachable: " << st.error().message();
  }
  void TearDown() override {
    if (pool) {
      (void)pool->exec(ctx, T("DROP TABLE IF EXISTS sql_driver_t"));
      (void)pool->close();
    }
  }
  // Per-test table name: ctest runs the tests of this file in parallel.
  std::string T(std::string sql) const {
    std::string name = std::string("sql_driver_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (std::size_t at; (at = sql.find("sql_driver_t")) != std::string::npos;) sql.replace(at, 12, name);
    return sql;
  }
  std::int64_t scalar(std::string_view sql, const Args& args = {}) {
    std::int64_t n = -1;
    auto st = pool->query_row(ctx, sql, args).scan(n);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  // Statements other than our own that are still running on the server.
  std::int64_t running(std::string_view like) {
    return scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE $1",
        {std::string(like)});
  }
  // The server stops a cancelled statement asynchronously; give it a moment.
  std::int64_t running_after_settle(std::string_view like) {
    std::int64_t n = running(like);
    for (int i = 0; i < 40 && n > 0; ++i) {
      std::this_thread::sleep_for(50ms);
      n = running(like);
    }
    return n;
  }

  std::shared_ptr<Pool> pool;
  Context ctx = Context::background();
};

TEST_F(PostgresTest, ValuesByColumnType) {
  auto rows = pool->query(ctx, R"(SELECT NULL::int4 AS n, 9223372036854775807::int8, (-32768)::int2, 2147483647::int4,
      12345678901234567890.123456789::numeric, 1.5::float8, 0.25::float4, true, '\xff00'::bytea,
      'héllo 世界'::text, 'x'::varchar(3), '2024-05-01'::date, '2024-05-01 08:30:00.25'::timestamp,
      '2024-05-01 08:30:00.25+08'::timestamptz, 'infinity'::timestamp, '{1,2}'::int4[], '{"a": 1}'::jsonb,
      '12:34:56'::time, 42::oid)");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->column_types(),
            (std::vector<std::string>{"INT4", "INT8", "INT2", "INT4", "NUMERIC", "FLOAT8", "FLOAT4", "BOOL", "BYTEA",
                                      "TEXT", "VARCHAR", "DATE", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP", "_INT4",
                                      "JSONB", "TIME", "OID"}));
  EXPECT_EQ(rows->columns()[0], "n");
  ASSERT_TRUE(rows->next()) << rows->err()->message();
  Time instant = Time::from_civil(2024, 5, 1, 0, 30, 0, 250'000'000, 0);
  std::vector<Value> want = {
      Value(),
      Value(INT64_MAX),
      Value(-32768),
      Value(2147483647),
      Value("12345678901234567890.123456789"),
      Value(1.5),
      Value(0.25),
      Value(true),
      Value(Bytes{std::string("\xff\x00", 2)}),
      Value("héllo 世界"),
      Value("x"),
      Value(Time::from_civil(2024, 5, 1, 0, 0, 0, 0, 0)),
      Value(Time::from_civil(2024, 5, 1, 8, 30, 0, 250'000'000, 0)),
      Value(instant.to_local()),
      Value("infinity"),
      Value("{1,2}"),
      Value(R"({"a": 1})"),
      Value("12:34:56"),
      Value(42),
  };
  ASSERT_EQ(rows->values().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(rows->values()[i], want[i]) << "column " << i << ": " << debug_string(rows->values()[i]);
  EXPECT_FALSE(rows->next());
  EXPECT_FALSE(rows->err());
}

// Exports read whole selects through query_all (COPY underneath): the same
// columns and values as query(), texts with every byte COPY escapes, NULL
// beside the text \N, and the raw forms saying what the values say.
TEST_F(PostgresTest, RawRowsSayWhatValuesSay) {
  const std::string values = R"(SELECT NULL::int4 AS n, 9223372036854775807::int8, (-32768)::int2,
      12345678901234567890.123456789::numeric, 'NaN'::numeric, 1.5::float8, '-Infinity'::float8, true,
      '\xff005c'::bytea, E'tab\there\nline\\back \\N \r\b\f end'::text, '\N'::text, ''::text,
      'héllo 世界'::varchar(20), '2024-05-01'::date, '2024-05-01 08:30:00.25'::timestamp,
      '2024-05-01 08:30:00'::timestamp, '2024-05-01 08:30:00.25+08'::timestamptz, 'infinity'::timestamp,
      '10000-01-01 00:00:00'::timestamp, '0044-03-15 12:00:00 BC'::timestamp, ARRAY[E'a\tb', 'c"d', NULL]::text[],
      '{"a": "x\ty"}'::jsonb, '12:34:56'::time, 42::oid)";
  std::string nulls = "NULL";
  for (int i = 1; i < 24; ++i) nulls += ", NULL";
  auto typed = testing::expect_raw_rows_agree(*pool, ctx, values + " UNION ALL SELECT " + nulls);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0][9], Value("tab\there\nline\\back \\N \r\b\f end"));
  EXPECT_EQ(typed[0][10], Value("\\N"));
  EXPECT_EQ(typed[0][8], Value(Bytes{std::string("\xff\x00\\", 3)}));
  for (const auto& v : typed[1]) EXPECT_TRUE(v.is_null());
}

TEST_F(PostgresTest, WholeSelectsRunAsOneSelectAndStopCleanly) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  // COPY wraps the select: nothing may make it run a second statement or
  // turn the COPY into another one.
  for (std::string sql : {"SELECT 1; DROP TABLE sql_driver_t", "SELECT * FROM sql_driver_t WHERE true) TO STDOUT; --",
                          "SELECT * FROM sql_driver_t WHERE true) TO PROGRAM 'true' --"}) {
    auto r = pool->query_all(ctx, T(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::Server) << r.error().message();
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0) << "the table is still there";

  // A trailing line comment stays a comment.
  auto commented = pool->query_all(ctx, "SELECT 7 AS seven -- the end");
  ASSERT_TRUE(commented) << commented.error().message();
  ASSERT_TRUE(commented->next());
  EXPECT_EQ(commented->values(), std::vector<Value>{Value(7)});
  EXPECT_FALSE(commented->next());
  EXPECT_FALSE(commented->err());

  // An error after the first rows ends the iteration with the server's text.
  auto failing = pool->query_all(ctx, "SELECT 10 / (3 - i) AS q FROM generate_series(1, 5) i");
  ASSERT_TRUE(failing) << failing.error().message();
  int n = 0;
  while (failing->next_raw()) ++n;
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(failing->err());
  EXPECT_EQ(failing->err()->message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(scalar("SELECT 4"), 4);

  // Closed early, a long select is stopped on the server.
  {
    auto rows = pool->query_all(ctx, "SELECT generate_series(1, 50000000) AS endless");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->next_raw());
  }
  EXPECT_EQ(running_after_settle("%generate_series(1, 50000000) AS endless%"), 0);
  EXPECT_EQ(scalar("SELECT 5"), 5);
}

TEST_F(PostgresTest, ArgumentsRoundTrip) {
  Time t = Time::from_civil(2024, 5, 1, 8, 30, 0, 123'456'000, 8 * 3600);
  auto row = pool->query_row(ctx, "SELECT $1::int8, $2::text, $3::bytea, $4::bool, $5::float8, $6::timestamptz, $7::text",
                             {INT64_MIN, "it's \"quoted\" 世界", Bytes{std::string("\x00\xff", 2)}, false, 2.5, t, nullptr});
  ASSERT_TRUE(row.values()) << row.values().error().message();
  std::vector<Value> want = {Value(INT64_MIN), Value("it's \"quoted\" 世界"), Value(Bytes{std::string("\x00\xff", 2)}),
                             Value(false),     Value(2.5),                    Value(t.to_local()),
                             Value()};
  EXPECT_EQ(*row.values(), want);
  auto nul = pool->exec(ctx, "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul) << "a NUL would silently cut the text";
  EXPECT_EQ(nul.error().message(), "postgres: argument 1 contains a NUL byte");
}

TEST_F(PostgresTest, ServerErrorsKeepTheServerText) {
  auto r = pool->query(ctx, "SELECT * FROM x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Server);
  EXPECT_EQ(r.error().message(), "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)");
  ASSERT_NE(r.error().field("sqlstate"), nullptr);
  EXPECT_EQ(*r.error().field("sqlstate"), "42P01");
  EXPECT_EQ(scalar("SELECT 1"), 1) << "a server error leaves the connection usable";
  EXPECT_EQ(pool->stats().open, 1);
}

TEST_F(PostgresTest, OneStatementPerCall) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  for (std::string sql : {"SELECT 1; SELECT 2", "INSERT INTO sql_driver_t VALUES (1); INSERT INTO sql_driver_t VALUES (2)"}) {
    auto r = pool->exec(ctx, T(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), "ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)");
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0);
}

TEST_F(PostgresTest, ExecCountsAndTransactions) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  auto ins = pool->exec(ctx, T("INSERT INTO sql_driver_t SELECT generate_series(1, 3)"));
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rows_affected, 3);
  EXPECT_FALSE(ins->last_insert_id);
  {
    auto tx = pool->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(ctx, T("DELETE FROM sql_driver_t")));
    ASSERT_TRUE((*tx)->rollback(ctx));
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 3);
  // A transaction opened by a plain exec must not follow the connection to the next borrower.
  ASSERT_TRUE(pool->exec(ctx, "BEGIN"));
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"), 0);
}

// A session marked for reset comes back to the pool as connect() left it:
// the start-up settings (application_name, the DSN's options) again, no
// search_path or set_config change, no advisory lock, temporary table or
// prepared statement, and an open (even failed) transaction rolled back.
TEST_F(PostgresTest, SessionResetRestoresTheConnectState) {
  auto opened = Pool::open("postgres", pg_dsn() + "&options=-c%20statement_timeout%3D12345");
  ASSERT_TRUE(opened) << opened.error().message();
  auto p = *opened;
  const std::string key = std::to_string(::getpid() % 1000000 + 4200000);
  const std::string tmp = "reset_tmp_" + std::to_string(::getpid());
  const std::string probe =
      "SELECT current_setting('search_path'), current_setting('application_name'), "
      "current_setting('statement_timeout'), (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
      key + "), (SELECT count(*) FROM pg_class WHERE relname = '" + tmp +
      "'), (SELECT count(*) FROM pg_prepared_statements), pg_backend_pid()";
  Value session;
  {
    auto conn = p->conn(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->reset_on_release();
    const std::vector<std::string> changes = {"CREATE TEMP TABLE " + tmp + " (a int)", "SET search_path TO pg_catalog",
                                              "SELECT set_config('application_name', 'other', false)",
                                              "SET statement_timeout = 0", "SELECT pg_advisory_lock(" + key + ")",
                                              "PREPARE reset_p AS SELECT 1"};
    for (const std::string& sql : changes) {
      auto r = (*conn)->exec(ctx, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    auto before = (*conn)->query_row(ctx, probe);
    ASSERT_TRUE(before.values()) << before.values().error().message();
    EXPECT_EQ((*before.values())[3], Value(1));
    session = (*before.values())[6];
    ASSERT_TRUE((*conn)->exec(ctx, "BEGIN"));
    EXPECT_FALSE((*conn)->exec(ctx, "SELECT 1/0")) << "leaves a failed transaction behind";
  }
  auto after = p->query_row(ctx, probe);
  ASSERT_TRUE(after.values()) << after.values().error().message();
  EXPECT_EQ(*after.values(), (std::vector<Value>{Value("\"$user\", public"), Value("lumio-test"), Value("12345ms"),
                                                 Value(0), Value(0), Value(0), session}))
      << "the same session, reset";
}

TEST_F(PostgresTest, StreamsLargeResultsInFlatMemory) {
  testing::expect_flat_streaming(*pool, ctx, "SELECT i, repeat('x', 500) FROM generate_series(1, 200000) i");
}

TEST_F(PostgresTest, ClosingEarlyStopsTheStatementAndKeepsThePoolUsable) {
  {
    auto rows = pool->query(ctx, "SELECT generate_series(1, 50000000)");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
  }
  EXPECT_EQ(running_after_settle("SELECT generate_series(1, 50000000)%"), 0);
  EXPECT_EQ(scalar("SELECT 2"), 2);
}

TEST_F(PostgresTest, DeadlineStopsTheServerStatement) {
  auto start = std::chrono::steady_clock::now();
  auto r = pool->exec(ctx.with_timeout(300ms), "SELECT pg_sleep(10)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the call must not wait for the statement";
  EXPECT_EQ(running_after_settle("SELECT pg_sleep(10)%"), 0) << "the server must not keep running it";
  EXPECT_EQ(scalar("SELECT 3"), 3);

  auto cancel = ctx.with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto rows = pool->query(cancel, "SELECT pg_sleep(10)");
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(running_after_settle("SELECT pg_sleep(10)%"), 0);
}

TEST_F(PostgresTest, EightThreadsShareAPoolOfFour) {
  testing::expect_eight_threads_share_four(*pool, ctx, "SELECT pg_backend_pid(), $1::int8");
}

TEST_F(PostgresTest, WrongPasswordAndClosedPool) {
  std::string wrong = "wrong-password";
  auto p = Pool::open("postgres", pg_dsn("lumio_test", &wrong));
  ASSERT_TRUE(p);
  auto st = (*p)->ping(ctx.with_timeout(10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("password authentication failed for user \"" + env("LUMIO_TEST_PG_USER") + "\""),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find(wrong), std::string::npos) << "the password must not be echoed";

  ASSERT_TRUE(pool->close());
  auto r = pool->query(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
}

TEST_F(PostgresTest, InvalidDsnIsRefusedAtOpen) {
  auto p = Pool::open("postgres", "postgres://u@h:5432/db?nonsense=1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), ErrorKind::Invalid);
}

}  // namespace
}  // namespace lumio::sql
