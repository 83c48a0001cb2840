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

// Each test works on its own pool, capped at four connections, and on tables renamed by T().
// Unlike the MySQL fixture it creates no database: the one named by the DSN has to exist. The
// helpers that return a number record failures with EXPECT_*, so the caller continues after one.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open("postgres", pg_dsn());
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    pool->set_max_open_conns(4);
    // Opening a pool does not contact the server, so the ping is what finds an unreachable one,
    // within ten seconds and before the test body starts.
    auto st = pool->ping(ctx.with_timeout(10s));
    ASSERT_TRUE(st) << "PostgreSQL test server unreachable: " << st.error().message();
  }
  // Runs even when SetUp() failed, hence the null check. Errors are ignored, since a test may have
  // closed the pool or created no table.
  void TearDown() override {
    if (pool) {
      (void)pool->exec(ctx, T("DROP TABLE IF EXISTS sql_driver_t"));
      (void)pool->close();
    }
  }
  // Per-test table name: ctest runs the tests of this file in parallel.
  std::string T(std::string sql) const {
    std::string name = std::string("sql_driver_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Replaces the placeholder also where it is only the start of a longer name, so
    // sql_driver_t_stall becomes sql_driver_CopyInDeadlineDuringPut_stall. The search restarts at
    // the front each time, so a test name must not begin with a lower-case t, or the loop would
    // not end.
    for (std::size_t at; (at = sql.find("sql_driver_t")) != std::string::npos;) sql.replace(at, 12, name);
    return sql;
  }
  std::int64_t scalar(std::string_view sql, const Args& args = {}) {
    // Remains -1 when the query fails, a value that no count can have.
    std::int64_t n = -1;
    auto st = pool->query_row(ctx, sql, args).scan(n);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  // Statements other than our own that are still running on the server.
  std::int64_t running(std::string_view like) {
    // The view keeps the last statement of an idle session, so without state = 'active' a finished
    // statement would count as running. The asking session is left out because its own text
    // contains the pattern.
    return scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE $1",
        {std::string(like)});
  }
  // The server stops a cancelled statement asynchronously; give it a moment.
  std::int64_t running_after_settle(std::string_view like) {
    std::int64_t n = running(like);
    // At most 40 waits of 50 ms, about two seconds; the loop ends early once nothing matches or
    // the query fails with -1.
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
  // Casts give every column its type, so no table is needed. Only the first column has an alias,
  // which the check on columns()[0] uses.
  auto rows = pool->query(ctx, R"(SELECT NULL::int4 AS n, 9223372036854775807::int8, (-32768)::int2, 2147483647::int4,
      12345678901234567890.123456789::numeric, 1.5::float8, 0.25::float4, true, '\xff00'::bytea,
      'héllo 世界'::text, 'x'::varchar(3), '2024-05-01'::date, '2024-05-01 08:30:00.25'::timestamp,
      '2024-05-01 08:30:00.25+08'::timestamptz, 'infinity'::timestamp, '{1,2}'::int4[], '{"a": 1}'::jsonb,
      '12:34:56'::time, 42::oid)");
  ASSERT_TRUE(rows) << rows.error().message();
  // Arrays carry the server's internal type name, the element type with a leading underscore.
  // Casting to varchar(3) does not put the length into the name.
  EXPECT_EQ(rows->column_types(),
            (std::vector<std::string>{"INT4", "INT8", "INT2", "INT4", "NUMERIC", "FLOAT8", "FLOAT4", "BOOL", "BYTEA",
                                      "TEXT", "VARCHAR", "DATE", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP", "_INT4",
                                      "JSONB", "TIME", "OID"}));
  EXPECT_EQ(rows->columns()[0], "n");
  ASSERT_TRUE(rows->next()) << rows->err()->message();
  // 08:30 at +08 is 00:30 in UTC. The expected value is built from the instant and then moved to
  // the local zone, so the test does not depend on the zone it runs in.
  Time instant = Time::from_civil(2024, 5, 1, 0, 30, 0, 250'000'000, 0);
  // The two timestamp types differ: one without a zone keeps its wall time and is labelled UTC,
  // one with a zone becomes local time. An infinite timestamp, arrays, jsonb, time and numeric
  // arrive as text, the last to keep all 29 digits.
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
  // false alone does not mean a complete result; the empty err() rules out that the iteration
  // broke off.
  EXPECT_FALSE(rows->next());
  EXPECT_FALSE(rows->err());
}

// Exports read whole selects through query_all (COPY underneath): the same
// columns and values as query(), texts with every byte COPY escapes, NULL
// beside the text \N, and the raw forms saying what the values say.
TEST_F(PostgresTest, RawRowsSayWhatValuesSay) {
  // The cases include what COPY's text format has to escape (tab, line break, backslash, \N), an
  // empty string beside NULL, and timestamps outside the usual four-digit years: infinity, the
  // year 10000 and one BC.
  const std::string values = R"(SELECT NULL::int4 AS n, 9223372036854775807::int8, (-32768)::int2,
      12345678901234567890.123456789::numeric, 'NaN'::numeric, 1.5::float8, '-Infinity'::float8, true,
      '\xff005c'::bytea, E'tab\there\nline\\back \\N \r\b\f end'::text, '\N'::text, ''::text,
      'héllo 世界'::varchar(20), '2024-05-01'::date, '2024-05-01 08:30:00.25'::timestamp,
      '2024-05-01 08:30:00'::timestamp, '2024-05-01 08:30:00.25+08'::timestamptz, 'infinity'::timestamp,
      '10000-01-01 00:00:00'::timestamp, '0044-03-15 12:00:00 BC'::timestamp, ARRAY[E'a\tb', 'c"d', NULL]::text[],
      '{"a": "x\ty"}'::jsonb, '12:34:56'::time, 42::oid)";
  std::string nulls = "NULL";
  // UNION ALL needs as many columns on both sides: the first NULL and 23 more make 24. A column
  // added to the select above must be added here too.
  for (int i = 1; i < 24; ++i) nulls += ", NULL";
  auto typed = testing::expect_raw_rows_agree(*pool, ctx, values + " UNION ALL SELECT " + nulls);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0][9], Value("tab\there\nline\\back \\N \r\b\f end"));
  // COPY writes NULL as \N and a text consisting of \N with a doubled backslash. Mixing up the two
  // would turn this value into NULL.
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
    // The latter two texts try to close the parenthesis that COPY puts around the select and to
    // add a target of their own. All must fail on the server, which the error kind confirms, and
    // leave the table alone.
    auto r = pool->query_all(ctx, T(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::Server) << r.error().message();
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0) << "the table is still there";

  // A trailing line comment stays a comment.
  auto commented = pool->query_all(ctx, "SELECT 7 AS seven -- the end");
  // Since the select is wrapped, whatever follows it must not end up behind the -- on the same
  // line, or the statement would lose its end.
  ASSERT_TRUE(commented) << commented.error().message();
  ASSERT_TRUE(commented->next());
  EXPECT_EQ(commented->values(), std::vector<Value>{Value(7)});
  EXPECT_FALSE(commented->next());
  EXPECT_FALSE(commented->err());

  // An error after the first rows ends the iteration with the server's text.
  auto failing = pool->query_all(ctx, "SELECT 10 / (3 - i) AS q FROM generate_series(1, 5) i");
  // The call itself succeeds, because the division fails only at the third row: i = 1 gives 10 /
  // 2, i = 2 gives 10 / 1, i = 3 divides by zero. Hence two rows before the error.
  ASSERT_TRUE(failing) << failing.error().message();
  int n = 0;
  while (failing->next_raw()) ++n;
  EXPECT_EQ(n, 2);
  // The loop above ends in the same way as after a complete result, so an export that did not ask
  // err() would take two rows for all of them.
  ASSERT_TRUE(failing->err());
  EXPECT_EQ(failing->err()->message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(scalar("SELECT 4"), 4);

  // Closed early, a long select is stopped on the server.
  {
    auto rows = pool->query_all(ctx, "SELECT generate_series(1, 50000000) AS endless");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->next_raw());
  }
  // The pattern starts with % because the server lists the COPY statement, with the select
  // somewhere inside it.
  EXPECT_EQ(running_after_settle("%generate_series(1, 50000000) AS endless%"), 0);
  EXPECT_EQ(scalar("SELECT 5"), 5);
}

TEST_F(PostgresTest, ArgumentsRoundTrip) {
  // timestamptz stores microseconds. 123'456'000 ns is a whole number of them, so the value comes
  // back equal; finer digits would be lost.
  Time t = Time::from_civil(2024, 5, 1, 8, 30, 0, 123'456'000, 8 * 3600);
  // The casts tell the server the type of each parameter and so the type of the column that comes
  // back, even for the last one, which is NULL.
  auto row = pool->query_row(ctx, "SELECT $1::int8, $2::text, $3::bytea, $4::bool, $5::float8, $6::timestamptz, $7::text",
                             {INT64_MIN, "it's \"quoted\" 世界", Bytes{std::string("\x00\xff", 2)}, false, 2.5, t, nullptr});
  ASSERT_TRUE(row.values()) << row.values().error().message();
  std::vector<Value> want = {Value(INT64_MIN), Value("it's \"quoted\" 世界"), Value(Bytes{std::string("\x00\xff", 2)}),
                             Value(false),     Value(2.5),                    Value(t.to_local()),
                             Value()};
  EXPECT_EQ(*row.values(), want);
  // The argument is refused by the driver, with its position counted from 1. PostgreSQL text
  // cannot hold a NUL byte, whereas the bytea argument above carries one without trouble.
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
  // The code is available as a field of its own, so callers need not take it out of the message.
  EXPECT_EQ(*r.error().field("sqlstate"), "42P01");
  EXPECT_EQ(scalar("SELECT 1"), 1) << "a server error leaves the connection usable";
  // Still one connection: the error did not make the pool replace it.
  EXPECT_EQ(pool->stats().open, 1);
}

TEST_F(PostgresTest, OneStatementPerCall) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  for (std::string sql : {"SELECT 1; SELECT 2", "INSERT INTO sql_driver_t VALUES (1); INSERT INTO sql_driver_t VALUES (2)"}) {
    auto r = pool->exec(ctx, T(sql));
    ASSERT_FALSE(r) << sql;
    // The server itself refuses several commands in one prepared statement, and does so before
    // running the first, as the count of 0 shows for the two INSERTs.
    EXPECT_EQ(r.error().message(), "ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)");
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0);
}

TEST_F(PostgresTest, ExecCountsAndTransactions) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  auto ins = pool->exec(ctx, T("INSERT INTO sql_driver_t SELECT generate_series(1, 3)"));
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rows_affected, 3);
  // PostgreSQL reports no generated id for an INSERT, so the field stays empty instead of holding
  // a misleading 0.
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
  // The LIKE pattern also covers the state 'idle in transaction (aborted)'.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"), 0);
}

// A session marked for reset comes back to the pool as connect() left it:
// the start-up settings (application_name, the DSN's options) again, no
// search_path or set_config change, no advisory lock, temporary table or
// prepared statement, and an open (even failed) transaction rolled back.
TEST_F(PostgresTest, SessionResetRestoresTheConnectState) {
  // Decoded, the option reads "-c statement_timeout=12345", a value in milliseconds, which the
  // probe later shows as 12345ms. The leading & requires that pg_dsn() already ends in a query
  // part.
  auto opened = Pool::open("postgres", pg_dsn() + "&options=-c%20statement_timeout%3D12345");
  ASSERT_TRUE(opened) << opened.error().message();
  auto p = *opened;
  // Advisory locks are shared within the database, so the key depends on the process: pid 1234567
  // gives 4434567. The result stays below 5200000 and thus fits the 32-bit objid in which pg_locks
  // shows the low half of the key.
  const std::string key = std::to_string(::getpid() % 1000000 + 4200000);
  const std::string tmp = "reset_tmp_" + std::to_string(::getpid());
  // The checks address the columns by position: 3 counts the advisory locks and 6 is the backend's
  // process id, which identifies the session.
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
    // The false in set_config() makes the change last for the session and not just for the
    // transaction. After search_path is changed the probe still works, because it reads only
    // system functions and catalogs.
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
    // Proves that the lock was really held, so the 0 after the reset means something.
    EXPECT_EQ((*before.values())[3], Value(1));
    session = (*before.values())[6];
    // Comes after the probe, since a failed transaction accepts no further queries. It also makes
    // the reset harder: nothing else can be restored until the transaction is rolled back.
    ASSERT_TRUE((*conn)->exec(ctx, "BEGIN"));
    EXPECT_FALSE((*conn)->exec(ctx, "SELECT 1/0")) << "leaves a failed transaction behind";
  }
  auto after = p->query_row(ctx, probe);
  ASSERT_TRUE(after.values()) << after.values().error().message();
  // Same backend id at the end, so the session was cleaned and not replaced. "lumio-test" and
  // 12345ms come from the start-up settings, which a reset has to bring back instead of the
  // server's defaults.
  EXPECT_EQ(*after.values(), (std::vector<Value>{Value("\"$user\", public"), Value("lumio-test"), Value("12345ms"),
                                                 Value(0), Value(0), Value(0), session}))
      << "the same session, reset";
}

TEST_F(PostgresTest, StreamsLargeResultsInFlatMemory) {
  // 200000 rows with 500 characters each, about 100 MB, so a driver that collected the whole
  // result first would stand out.
  testing::expect_flat_streaming(*pool, ctx, "SELECT i, repeat('x', 500) FROM generate_series(1, 200000) i");
}

TEST_F(PostgresTest, ClosingEarlyStopsTheStatementAndKeepsThePoolUsable) {
  {
    auto rows = pool->query(ctx, "SELECT generate_series(1, 50000000)");
    ASSERT_TRUE(rows);
    // Only the first row is fetched. Leaving the block destroys the unfinished result, which must
    // cancel the statement and not drain fifty million rows.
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
  // Leaves room for a slow machine above the 300 ms limit but stays below the ten seconds of
  // pg_sleep().
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the call must not wait for the statement";
  EXPECT_EQ(running_after_settle("SELECT pg_sleep(10)%"), 0) << "the server must not keep running it";
  EXPECT_EQ(scalar("SELECT 3"), 3);

  auto cancel = ctx.with_cancel();
  // Holds cancel by reference and therefore must finish before it goes out of scope. The join
  // below stands ahead of the first ASSERT_*, which could otherwise return with the thread still
  // joinable and end the process.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto rows = pool->query(cancel, "SELECT pg_sleep(10)");
  canceller.join();
  ASSERT_FALSE(rows);
  // Not DeadlineExceeded: the context has no time limit and was stopped by hand.
  EXPECT_EQ(rows.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(running_after_settle("SELECT pg_sleep(10)%"), 0);
}

// COPY FROM STDIN through the pool: pieces split anywhere (inside a row,
// inside an escape), pieces larger than one protocol message, and the rows
// the server copied.
TEST_F(PostgresTest, CopyInCopiesTheRowsSent) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int PRIMARY KEY, note text)")));
  // The COPY occupies a connection from here until finish(); the in_use check further down relies
  // on its return.
  auto copy = pool->copy_in(ctx, T("COPY sql_driver_t (id, note) FROM STDIN"));
  ASSERT_TRUE(copy) << copy.error().message();
  // In COPY's text format a backslash followed by t is a tab, and \N is NULL. Row 2 therefore
  // stores "tab", a tab character and "here".
  const std::string head = "1\tone\n2\ttab\\there\n3\t\\N\n";
  // 23 bytes in steps of five make five pieces, the last of three bytes, with cuts in the middle
  // of rows. put() must join them without adding anything.
  for (std::size_t at = 0; at < head.size(); at += 5) ASSERT_TRUE(copy->put(ctx, head.substr(at, 5)));
  std::string bulk;
  // Ids 4 to 100000 are 99997 rows, which with the three of head make the 100000 expected from
  // finish().
  for (int i = 4; i <= 100000; ++i) bulk += std::to_string(i) + "\t" + std::string(40, 'x') + "\n";
  ASSERT_TRUE(copy->put(ctx, bulk)) << "4 MB in one piece";
  auto n = copy->finish(ctx);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 100000);
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t WHERE id = 2 AND note = E'tab\\there'")), 1);
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t WHERE id = 3 AND note IS NULL")), 1);
  EXPECT_FALSE(copy->put(ctx, "1\n")) << "a finished COPY takes nothing more";
  EXPECT_EQ(pool->stats().in_use, 0) << "finishing gives the connection back";

  // In a transaction, the rows count as the transaction's own.
  auto tx = pool->begin(ctx);
  ASSERT_TRUE(tx);
  auto in_tx = (*tx)->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
  ASSERT_TRUE(in_tx) << in_tx.error().message();
  ASSERT_TRUE(in_tx->put(ctx, "100001\ta\n100002\tb\n"));
  auto m = in_tx->finish(ctx);
  ASSERT_TRUE(m) << m.error().message();
  // Counts the rows of this COPY only, not the 100000 already in the table. After the rollback the
  // older ones are all that is left.
  EXPECT_EQ(*m, 2);
  ASSERT_TRUE((*tx)->rollback(ctx));
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 100000);
}

// A bad row answers the server's message with its CONTEXT line, and copies
// nothing; on its own the connection stays usable, in a transaction the
// transaction is aborted.
TEST_F(PostgresTest, CopyInBadRowKeepsTheServerMessage) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int, note text)")));
  std::string table = T("sql_driver_t");  // unquoted: the server folds it to lower case
  // The expected CONTEXT line holds the table name as the server folded it. The cast to unsigned
  // char is required because tolower() is undefined for negative values.
  for (char& c : table) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto copy = pool->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
  ASSERT_TRUE(copy) << copy.error().message();
  // Sending succeeds although the second row is bad: "x" is no integer, but the server's verdict
  // is collected by finish(). The good first row must not stay either.
  ASSERT_TRUE(copy->put(ctx, "1\tok\nx\tbad\n3\tnever\n"));
  auto n = copy->finish(ctx);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::Server);
  EXPECT_EQ(n.error().message(), "ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE 22P02)\nCONTEXT: COPY " +
                                     table + ", line 2, column id: \"x\"");
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0);
  EXPECT_EQ(pool->stats().open, 1) << "the same connection served the count";

  // The connection is held beyond the transaction, so the last check can show that this very
  // session works again after the rollback.
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  auto tx = (*conn)->begin(ctx);
  ASSERT_TRUE(tx);
  auto in_tx = (*tx)->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
  ASSERT_TRUE(in_tx);
  // Three fields for two columns, an error the server finds in the row's structure and not in a
  // value.
  ASSERT_TRUE(in_tx->put(ctx, "1\ttoo\tmany\n"));
  auto m = in_tx->finish(ctx);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("extra data after last expected column"), std::string::npos)
      << m.error().message();
  EXPECT_NE(m.error().message().find("\nCONTEXT: COPY " + table + ", line 1:"), std::string::npos)
      << m.error().message();
  // 25P02 is the state in which the server ignores commands until the transaction block ends, so
  // the failed COPY has aborted the whole transaction.
  auto after = (*tx)->exec(ctx, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("SQLSTATE 25P02"), std::string::npos) << after.error().message();
  EXPECT_TRUE((*tx)->rollback(ctx));
  EXPECT_TRUE((*conn)->exec(ctx, "SELECT 1"));
}

// Aborted mid-copy, or dropped without finish(), the COPY leaves no row and
// no session waiting for data.
TEST_F(PostgresTest, CopyInAbortLeavesNothing) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int)")));
  {
    auto copy = pool->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
    ASSERT_TRUE(copy) << copy.error().message();
    // Stops inside the third row, which has no line end yet. Two complete rows have been sent by
    // then and must vanish as well.
    ASSERT_TRUE(copy->put(ctx, "1\n2\n3"));
    copy->abort(ctx, "stopped by the user");
    // After an abort finish() has to fail; a success would tell the caller that the rows were
    // stored.
    EXPECT_FALSE(copy->finish(ctx));
  }
  {
    auto copy = pool->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
    ASSERT_TRUE(copy) << copy.error().message();
    // Here the destructor alone ends the COPY at the end of the block. Both rows are complete, so
    // only a proper abort keeps them out of the table.
    ASSERT_TRUE(copy->put(ctx, "4\n5\n"));
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0);
  EXPECT_EQ(running_after_settle(T("COPY sql_driver_t%")), 0);
  EXPECT_EQ(pool->stats().open, 1) << "an aborted COPY leaves the connection usable";
}

// A server that stops reading fills the socket: put() waits for it, and
// its deadline ends the wait, the COPY on the server and the connection.
TEST_F(PostgresTest, CopyInDeadlineDuringPut) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int, pad text)")));
  // The trigger sleeps a minute on the first row, during which the server reads no further data.
  // TearDown() drops only the table, so the test removes this function itself.
  ASSERT_TRUE(pool->exec(ctx, T("CREATE FUNCTION sql_driver_t_stall() RETURNS trigger LANGUAGE plpgsql AS "
                                "$$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$")));
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TRIGGER stall BEFORE INSERT ON sql_driver_t FOR EACH ROW "
                                "EXECUTE FUNCTION sql_driver_t_stall()")));
  auto copy = pool->copy_in(ctx, T("COPY sql_driver_t FROM STDIN"));
  ASSERT_TRUE(copy) << copy.error().message();
  std::string piece;
  // A piece is 1000 rows of 1003 bytes, about 1 MB; the 2000 pieces allowed below come to the 2 GB
  // mentioned there.
  for (int i = 0; i < 1000; ++i) piece += "1\t" + std::string(1000, 'p') + "\n";
  // Created once outside the loop, so the 500 ms cover all the puts together and not each one
  // anew.
  auto limited = ctx.with_timeout(500ms);
  Status st;
  int pieces = 0;
  // The server's buffers and ours hold a few megabytes at most; 2 GB would
  // never fit.
  while (pieces < 2000 && (st = copy->put(limited, piece))) ++pieces;
  ASSERT_FALSE(st) << "put() never waited";
  EXPECT_EQ(st.error().kind(), ErrorKind::DeadlineExceeded) << st.error().message();
  // A failed put() is final: the caller cannot finish the COPY with the rows that got through.
  EXPECT_FALSE(copy->finish(ctx)) << "the COPY ended with the failed put";
  // The pattern has no wildcard at the end, so it matches just this COPY. It would stay listed for
  // the rest of the minute if the deadline ended only the client's side.
  EXPECT_EQ(running_after_settle(T("COPY sql_driver_t FROM STDIN")), 0);
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 0);
  EXPECT_EQ(scalar("SELECT 6"), 6);
  (void)pool->exec(ctx, T("DROP FUNCTION IF EXISTS sql_driver_t_stall() CASCADE"));
}

// COPY that the call did not ask for ends the call with an error that says
// which COPY it was; the COPY ends on the server and the connection is
// still good. copy_in() refuses any other statement after it ended.
TEST_F(PostgresTest, UnaskedCopyEndsTheCall) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int)")));
  ASSERT_TRUE(pool->exec(ctx, T("INSERT INTO sql_driver_t SELECT generate_series(1, 3)")));
  struct Case {
    std::string sql;
    // true sends the statement through query(), false through exec(); the two have to handle an
    // unexpected COPY alike.
    bool query;
    // Expected value of the error's "copy" field, which names the direction of the data.
    std::string way;
  };
  // The last case produces 3 times 100000 rows, so the error has to be reported while the server
  // still has plenty to send.
  const Case cases[] = {
      {"COPY sql_driver_t FROM stdin", false, "from_stdin"},
      {"COPY sql_driver_t FROM stdin", true, "from_stdin"},
      {"COPY sql_driver_t TO STDOUT", false, "to_stdout"},
      {"COPY (SELECT i FROM sql_driver_t, generate_series(1, 100000) i) TO STDOUT", true, "to_stdout"},
  };
  for (const auto& c : cases) {
    auto limited = ctx.with_timeout(10s);
    // Both branches leave their error here, so one set of checks serves exec() and query(). It
    // stays empty when the call wrongly succeeds.
    std::optional<Error> err;
    if (c.query) {
      auto r = pool->query(limited, T(c.sql));
      if (!r) err = r.error();
    } else {
      auto r = pool->exec(limited, T(c.sql));
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(err->kind(), ErrorKind::Invalid) << c.sql << ": " << err->message();
    ASSERT_NE(err->field("copy"), nullptr) << c.sql << ": " << err->message();
    EXPECT_EQ(*err->field("copy"), c.way) << c.sql;
    EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 3) << c.sql;
    // The % after COPY lets one pattern cover both forms, the table named directly and the select
    // in parentheses.
    EXPECT_EQ(running_after_settle(T("COPY %sql_driver_t%")), 0) << c.sql;
  }
  EXPECT_EQ(pool->stats().open, 1) << "every COPY ended on the one connection, which stayed usable";

  // In a transaction the refused COPY aborts it.
  auto tx = pool->begin(ctx);
  ASSERT_TRUE(tx);
  // The error reaches the server's transaction too, so the next statement fails and only the
  // rollback makes the connection usable again.
  EXPECT_FALSE((*tx)->exec(ctx, T("COPY sql_driver_t FROM stdin")));
  EXPECT_FALSE((*tx)->exec(ctx, "SELECT 1"));
  EXPECT_TRUE((*tx)->rollback(ctx));

  // The statement has been executed by the time copy_in() sees that it is no COPY FROM STDIN. A
  // refusal therefore does not mean that nothing happened: the DELETE takes one of the three rows.
  for (std::string sql : {"SELECT 1", "DELETE FROM sql_driver_t WHERE id = 1", "COPY sql_driver_t TO STDOUT"}) {
    auto copy = pool->copy_in(ctx, T(sql));
    ASSERT_FALSE(copy) << sql;
  }
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 2) << "copy_in ran the DELETE it was given";
  EXPECT_EQ(scalar("SELECT 7"), 7);
}

// A statement text holding a NUL byte never reaches the server: libpq would
// run only what stands before the NUL.
TEST_F(PostgresTest, StatementsWithNulAreRefused) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id int)")));
  ASSERT_TRUE(pool->exec(ctx, T("INSERT INTO sql_driver_t SELECT generate_series(1, 5)")));
  // What stands before the NUL is a complete DELETE without its WHERE, so a cut text would empty
  // the table instead of removing one row. The NUL is appended as a string of length 1, since a
  // literal would end there.
  const std::string del = T("DELETE FROM sql_driver_t") + std::string(1, '\0') + " WHERE id = 3";
  // Guards the test itself: if the NUL were lost while building the text, the checks below would
  // examine an ordinary statement.
  ASSERT_NE(del.find('\0'), std::string::npos);
  auto r = pool->exec(ctx, del);
  ASSERT_FALSE(r);
  // Client, not Server, marks a refusal made on this side. The message, in Chinese, says that the
  // statement contains a NUL byte and was not executed.
  EXPECT_EQ(r.error().kind(), ErrorKind::Client);
  EXPECT_EQ(r.error().message(), "SQL 语句包含 NUL 字节（\\0），已拒绝执行");
  EXPECT_FALSE(pool->query(ctx, del));
  EXPECT_FALSE(pool->copy_in(ctx, T("COPY sql_driver_t FROM STDIN") + std::string(1, '\0')));
  EXPECT_EQ(scalar(T("SELECT count(*) FROM sql_driver_t")), 5);
}

TEST_F(PostgresTest, EightThreadsShareAPoolOfFour) {
  // The first column identifies the server session that answered, and the parameter lets each call
  // carry a value of its own. The limit of four comes from SetUp().
  testing::expect_eight_threads_share_four(*pool, ctx, "SELECT pg_backend_pid(), $1::int8");
}

TEST_F(PostgresTest, WrongPasswordAndClosedPool) {
  std::string wrong = "wrong-password";
  auto p = Pool::open("postgres", pg_dsn("lumio_test", &wrong));
  // Opening succeeds even with a wrong password, because the login takes place at the first use,
  // here the ping.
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
  // Closed tells the caller that the pool was shut down, as opposed to a connection that failed.
  // TearDown() calls the closed pool again and ignores what it returns.
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
}

TEST_F(PostgresTest, InvalidDsnIsRefusedAtOpen) {
  // The unknown parameter alone must cause the refusal. No connection is needed for it, so the
  // host h does not have to exist.
  auto p = Pool::open("postgres", "postgres://u@h:5432/db?nonsense=1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), ErrorKind::Invalid);
}

}  // namespace
}  // namespace lumio::sql
