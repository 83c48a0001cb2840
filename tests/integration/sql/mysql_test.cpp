// The "mysql" driver against the MariaDB test server. The process runs in
// UTC+8 (TZ=CST-8) so that reading and writing times in the local zone is
// visible.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "servers.hpp"
#include "sql/pool.hpp"

namespace lumio::sql {
namespace {

using namespace std::chrono_literals;
using testing::env;
using testing::mysql_dsn;

// Shared by the tests of this suite and left in place afterwards, so isolation between parallel
// tests comes from the table names of T(), not from the database. The name also appears in
// expected results, such as the text of error 1146.
constexpr const char* kDatabase = "lumio_sql_driver";

// Each test gets its own pool from SetUp() and one table name of its own through T(). The helpers
// report with EXPECT_*, because ASSERT_* returns without a value and does not compile in a
// function that returns one; the caller therefore goes on after a failure.
class MysqlTest : public ::testing::Test {
 protected:
  // The POSIX TZ format counts hours west of Greenwich, so "CST-8" lies eight hours east of UTC.
  // tzset() makes the C library take up the new value, and both calls run before the first pool of
  // the process is opened.
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Two pools are needed: the first names no database, since a session cannot start in one that
  // does not exist yet. An ASSERT_* that fails here skips the test body but not TearDown(), which
  // may then find pool still null.
  void SetUp() override {
    auto admin = Pool::open("mysql", mysql_dsn());
    ASSERT_TRUE(admin) << admin.error().message();
    // The name is concatenated because an identifier cannot be a ? argument. IF NOT EXISTS lets
    // tests that start at the same time all pass this step.
    auto made = (*admin)->exec(ctx.with_timeout(10s), std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase);
    ASSERT_TRUE(made) << "MariaDB test server unreachable: " << made.error().message();
    pool = open(mysql_dsn(kDatabase));
    // EightThreadsShareAPoolOfFour hands this pool to its helper, so the four is part of that
    // test's premise. A test that depends on a single connection lowers the cap itself.
    pool->set_max_open_conns(4);
  }
  // Results are dropped on purpose: some tests have no table and WrongPasswordAndClosedPool has
  // closed the pool already, so a failure here says nothing about the test.
  void TearDown() override {
    if (pool) {
      (void)pool->exec(ctx, T("DROP TABLE IF EXISTS sql_driver_t"));
      (void)pool->close();
    }
  }
  // Returns null after recording the failure. Success only means that the DSN was accepted, not
  // that the server let anyone in: with a wrong password the pool still opens and the first ping()
  // fails.
  std::shared_ptr<Pool> open(const std::string& dsn) {
    auto p = Pool::open("mysql", dsn);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // Per-test table name: ctest runs the tests of this file in parallel.
  std::string T(std::string sql) const {
    std::string name = std::string("sql_driver_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Every search starts again at the front, so the loop ends only because the replacement does
    // not contain "sql_driver_t" itself. That holds while test names do not begin with a
    // lower-case t. The 12 is the length of the placeholder.
    for (std::size_t at; (at = sql.find("sql_driver_t")) != std::string::npos;) sql.replace(at, 12, name);
    return sql;
  }
  // The preset -1 is what a failed query returns. No COUNT(*) can give it, so a comparison with an
  // expected count fails too instead of passing by accident.
  std::int64_t scalar(std::string_view sql, const Args& args = {}) {
    std::int64_t n = -1;
    auto st = pool->query_row(ctx, sql, args).scan(n);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  // Counts the sessions whose current statement matches the LIKE pattern, leaving out the one that
  // asks. The list covers the whole server, parallel tests included, so a caller needs a statement
  // text that others do not use.
  std::int64_t running(std::string_view like) {
    return scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
                  {std::string(like)});
  }
  // A killed statement may stay listed for a moment. This polls up to 40 times with 50 ms between,
  // about two seconds, and returns as soon as the count is 0; a failed query gives -1, which also
  // ends the loop.
  std::int64_t running_after_settle(std::string_view like) {
    std::int64_t n = running(like);
    for (int i = 0; i < 40 && n > 0; ++i) {
      std::this_thread::sleep_for(50ms);
      n = running(like);
    }
    return n;
  }

  std::shared_ptr<Pool> pool;
  // Has no deadline of its own. Tests that need a limit derive a context from it, which leaves
  // this one usable for the checks that follow a timeout.
  Context ctx = Context::background();
};

TEST_F(MysqlTest, ValuesByColumnType) {
  // The mode belongs to one session, so the INSERT below profits from it only when the pool hands
  // out the same connection again. The calls here run one after another, each giving its
  // connection back.
  ASSERT_TRUE(pool->exec(ctx, "SET SESSION sql_mode = ''"));  // the zero date below
  ASSERT_TRUE(pool->exec(ctx, T(R"(CREATE TABLE sql_driver_t (ti TINYINT, ui BIGINT UNSIGNED, small_u INT UNSIGNED, bi BIGINT,
      d DECIMAL(30,9), f FLOAT, db DOUBLE, vc VARCHAR(20), tx TEXT, bl BLOB, vb VARBINARY(4), dt DATE,
      dtt DATETIME(6), ts TIMESTAMP(3) NULL, tm TIME, yr YEAR, bits BIT(3), en ENUM('a','b'), nul INT NULL,
      zero DATETIME NULL) CHARACTER SET utf8mb4)")));
  // Half past eight at UTC+8 is the wall time of the process zone, so a driver that wrote or read
  // UTC would be eight hours off. The quarter second fits both DATETIME(6) and TIMESTAMP(3)
  // without rounding.
  Time when = Time::from_civil(2024, 5, 1, 8, 30, 0, 250'000'000, 8 * 3600);
  // The decimal stands in the statement itself: its 29 digits would not survive a double. The
  // largest BIGINT UNSIGNED is passed as text, and the byte strings carry explicit lengths because
  // they hold a NUL.
  auto ins = pool->exec(ctx, T("INSERT INTO sql_driver_t VALUES (?, ?, ?, ?, 12345678901234567890.123456789, ?, ?, ?, ?, ?, ?, "
                               "'2024-05-01', ?, ?, '12:34:56', 2024, b'101', 'b', ?, '0000-00-00 00:00:00')"),
                        {-128, "18446744073709551615", 4294967295u, INT64_MIN, 0.5, 2.25, "héllo 世界", "it's \\ \"x\"",
                         Bytes{std::string("\x00\xff", 2)}, Bytes{std::string("\x01\x02", 2)}, when, when, nullptr});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->rows_affected, 1);
  auto rows = pool->query(ctx, T("SELECT * FROM sql_driver_t"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->column_types(),
            (std::vector<std::string>{"TINYINT", "UNSIGNED BIGINT", "UNSIGNED INT", "BIGINT", "DECIMAL", "FLOAT",
                                      "DOUBLE", "VARCHAR", "TEXT", "BLOB", "VARBINARY", "DATE", "DATETIME", "TIMESTAMP",
                                      "TIME", "YEAR", "BIT", "ENUM", "INT", "DATETIME"}));
  ASSERT_TRUE(rows->next()) << rows->err()->message();
  // Conversions that are easy to break: DECIMAL and TIME stay text, DATE becomes midnight in the
  // local zone, b'101' becomes the single byte 5, and a zero date stays text because no instant
  // corresponds to it. Order follows the table's columns.
  std::vector<Value> want = {
      Value(-128),
      Value(std::uint64_t{18446744073709551615u}),
      Value(4294967295),
      Value(INT64_MIN),
      Value("12345678901234567890.123456789"),
      Value(0.5),
      Value(2.25),
      Value("héllo 世界"),
      Value("it's \\ \"x\""),
      Value(Bytes{std::string("\x00\xff", 2)}),
      Value(Bytes{std::string("\x01\x02", 2)}),
      Value(Time::from_civil(2024, 5, 1, 0, 0, 0, 0, 8 * 3600)),
      Value(when),
      Value(when),
      Value("12:34:56"),
      Value(2024),
      Value(Bytes{"\x05"}),
      Value("b"),
      Value(),
      Value("0000-00-00 00:00:00"),
  };
  ASSERT_EQ(rows->values().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(rows->values()[i], want[i]) << "column " << rows->columns()[i] << ": " << debug_string(rows->values()[i]);
  // next() returns false both at the end and on an error, so err() has to be asked as well to tell
  // a complete result from a broken one.
  EXPECT_FALSE(rows->next());
  EXPECT_FALSE(rows->err());
}

// Exports read raw rows: the same values as query(), and the forms saying
// what the values say (padded and unsigned integers, JSON, SET, zero dates,
// binary and non-binary strings).
TEST_F(MysqlTest, RawRowsSayWhatValuesSay) {
  ASSERT_TRUE(pool->exec(ctx, T(R"(CREATE TABLE sql_driver_t (id INT PRIMARY KEY, z INT(4) ZEROFILL,
      zb BIGINT(8) ZEROFILL, ub BIGINT UNSIGNED, us SMALLINT UNSIGNED, ti TINYINT, yr YEAR, d DECIMAL(10,3),
      fl FLOAT, db DOUBLE, vc VARCHAR(40), tx TEXT, ch CHAR(3), bl BLOB, bn BINARY(3), js JSON, st SET('a','b'),
      en ENUM('x','y'), dt DATE, dtt DATETIME(6), dts DATETIME, ts TIMESTAMP(3) NULL, tm TIME, bits BIT(9))
      CHARACTER SET utf8mb4)")));
  // One connection is held for both the mode change and the INSERT; through the pool the two
  // statements could run in different sessions.
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(ctx, "SET SESSION sql_mode = ''"));  // the zero dates below
  // Row 1 holds awkward values, row 2 zeros and empty strings, row 3 NULL in every column but the
  // key. In the SQL text two backslashes stand for one, so vc contains a real tab, a line break, a
  // lone backslash, the two characters \N and quotes.
  auto ins = (*conn)->exec(ctx, T(R"(INSERT INTO sql_driver_t VALUES
      (1, 7, 12, 18446744073709551615, 65535, -128, 2024, -12.5, 0.1, 1e300, 'tab	and
line \\ \\N ''q''', 'héllo 世界', 'ab', 0x00FF5C, 'a', '{"k": [1, "x\\ty"]}', 'a,b', 'y', '2024-02-29',
       '2024-05-01 08:30:00.250000', '2024-05-01 08:30:00', '2024-05-01 08:30:00.125', '-838:59:59', b'101010101'),
      (2, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', '', '', 'null', '', 'x', '0000-00-00', '0000-00-00 00:00:00',
       '2024-00-10 00:00:00', NULL, '00:00:00', 0),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL))"));
  ASSERT_TRUE(ins) << ins.error().message();
  (*conn)->close();
  // The helper returns the typed rows, which the checks below index by position. ORDER BY id is
  // what makes typed[0] the row with id 1.
  auto typed = testing::expect_raw_rows_agree(*pool, ctx, T("SELECT * FROM sql_driver_t ORDER BY id"));
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0][1], Value(7)) << "ZEROFILL pads only the text";
  EXPECT_EQ(typed[0][3], Value(std::uint64_t{18446744073709551615u}));
  // Column 19 is dtt, a DATETIME(6), hence the six zeros after the point.
  EXPECT_EQ(typed[1][19], Value("0000-00-00 00:00:00.000000")) << "a zero date is no time";

  // Without FLOAT and TIME, whose texts only the server writes, the rows
  // come in the binary protocol and their texts are written here.
  ASSERT_TRUE(pool->exec(ctx, T("UPDATE sql_driver_t SET db = 0.1e0 + 0.2e0, tx = REPEAT('é', 3000), "
                                "bl = REPEAT(0x00FF, 50000) WHERE id = 2")));  // past their first buffers
  // Values at the edges of their formats: 1/3 has no finite decimal form, 9223372036854775808 is
  // one more than a signed 64-bit integer holds, and 9999999.999 is the largest DECIMAL(10,3).
  ASSERT_TRUE(pool->exec(ctx, T("INSERT INTO sql_driver_t (id, db, ub, d) VALUES (4, 1e0 / 3, 1, -0.001), "
                                "(5, -2.2250738585072014e-308, 9223372036854775808, 9999999.999)")));
  // Reads a counter of the whole server, which parallel tests may raise as well. Only a rise can
  // be expected of it, not an exact number.
  auto executed = [&] {
    std::string name, value;
    EXPECT_TRUE(pool->query_row(ctx, "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'").scan(name, value));
    return std::stoll(value);
  };
  const auto before = executed();
  auto binary = testing::expect_raw_rows_agree(
      *pool, ctx,
      T("SELECT id, z, zb, ub, us, ti, yr, d, db, vc, tx, ch, bl, bn, js, st, en, dt, dtt, dts, ts, bits "
        "FROM sql_driver_t ORDER BY id"));
  // Three rows from the first INSERT and the two added since.
  EXPECT_EQ(binary.size(), 5u);
  EXPECT_GT(executed(), before) << "the binary protocol was used";
}

TEST_F(MysqlTest, ArgumentsAreLiteralsWhateverTheirText) {
  // The length is given because a string built from the bare literal would end at the NUL byte.
  const std::string hostile = std::string("a'b\\'; DROP TABLE t; -- \"\x00 ? 世界", 30);
  // The modes change what needs escaping. With NO_BACKSLASH_ESCAPES a backslash is an ordinary
  // character, so \' would close the literal; with ANSI_QUOTES double quotes enclose identifiers
  // instead of strings.
  for (auto* mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"}) {
    auto conn = pool->conn(ctx);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(ctx, "SET SESSION sql_mode = ?", {mode}));
    // Five question marks but two arguments: the one in the string and the two in comments are no
    // placeholders. Counting them would shift the arguments or fail with a wrong number.
    auto row = (*conn)->query_row(ctx, "SELECT '?', ? /* ? */, ? -- ?\n", {hostile, 7});
    ASSERT_TRUE(row.values()) << mode << ": " << row.values().error().message();
    EXPECT_EQ(*row.values(), (std::vector<Value>{Value("?"), Value(hostile), Value(7)})) << mode;
  }
  auto few = pool->exec(ctx, "SELECT ?, ?", {1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "mysql: expected 2 arguments, got 1");
}

TEST_F(MysqlTest, SessionVariablesFromTheDsnAreQuoted) {
  drivers::MysqlConfig c;
  auto parsed = drivers::parse_mysql_dsn(mysql_dsn(kDatabase));
  ASSERT_TRUE(parsed);
  c = *parsed;
  c.collation = "utf8mb4_unicode_ci";
  // Values are written as SQL literals, so a string carries its own single quotes inside the DSN
  // while a number stands bare.
  c.variables = {{"time_zone", "'+03:00'"}, {"wait_timeout", "123"}};
  auto p = open(drivers::format_mysql_dsn(c));
  auto row = p->query_row(ctx, "SELECT @@session.time_zone, @@session.wait_timeout, @@session.collation_connection");
  ASSERT_TRUE(row.values()) << row.values().error().message();
  EXPECT_EQ(*row.values(), (std::vector<Value>{Value("+03:00"), Value(123), Value("utf8mb4_unicode_ci")}));

  // Spliced in as it stands, this text would set two variables. Kept as one literal it is an
  // unknown locale name, which the server rejects when ping() makes the first connection;
  // Pool::open() still succeeds.
  c.variables = {{"lc_time_names", "en_US', wait_timeout = '1"}};
  p = open(drivers::format_mysql_dsn(c));
  auto st = p->ping(ctx);
  ASSERT_FALSE(st) << "the value must stay one literal";
  EXPECT_EQ(st.error().kind(), ErrorKind::Server);

  // Refused by Pool::open() itself with Invalid, unlike the locale above, which needs the server
  // to find it wrong.
  c.variables = {{"character_set_client", "latin1"}};
  auto refused = Pool::open("mysql", drivers::format_mysql_dsn(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
}

// A session marked for reset comes back to the pool as connect() left it:
// the DSN's database, collation and variables again, nothing left of the
// user's variables, locks, temporary tables or open transaction. A pool
// without a database cannot deselect one a session chose: that session is
// closed instead.
TEST_F(MysqlTest, SessionResetRestoresTheConnectState) {
  auto parsed = drivers::parse_mysql_dsn(mysql_dsn(kDatabase));
  ASSERT_TRUE(parsed);
  drivers::MysqlConfig c = *parsed;
  c.collation = "utf8mb4_unicode_ci";
  c.variables = {{"time_zone", "'+03:00'"}};
  auto p = open(drivers::format_mysql_dsn(c));
  // Named locks are shared by the whole server, so the process id keeps two test runs from
  // blocking each other.
  const std::string lock = "lumio_sql_reset_" + std::to_string(::getpid());
  // Seven columns that the checks address by position: 0 is the database and 6 the connection id.
  // IS_USED_LOCK() and an unset user variable both give NULL.
  const std::string probe = "SELECT DATABASE(), @@collation_connection, @@session.time_zone, @reset_v, "
                            "IS_USED_LOCK('" + lock + "'), @@in_transaction, CONNECTION_ID()";
  // Declared outside the block because the connection goes back at the block's end, and the id is
  // compared after that.
  Value session;
  {
    auto conn = p->conn(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->reset_on_release();
    // The order matters for the first two: the temporary table has to be created before USE mysql,
    // so that it lies in the database where the SELECT after the reset looks for it.
    const std::vector<std::string> changes = {"CREATE TEMPORARY TABLE reset_tmp (a INT)", "USE mysql",
                                              "SET NAMES latin1", "SET time_zone = '+00:00'", "SET @reset_v = 1",
                                              "SELECT GET_LOCK('" + lock + "', 0)", "START TRANSACTION"};
    for (const std::string& sql : changes) {
      auto r = (*conn)->exec(ctx, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    auto before = (*conn)->query_row(ctx, probe);
    ASSERT_TRUE(before.values()) << before.values().error().message();
    // Shows that the changes took hold; without it a reset that had nothing to undo would pass as
    // well.
    EXPECT_EQ((*before.values())[0], Value("mysql"));
    session = (*before.values())[6];
  }
  auto after = p->query_row(ctx, probe);
  ASSERT_TRUE(after.values()) << after.values().error().message();
  // The unchanged connection id in the last column is the point: a pool that simply reconnected
  // would give the same first six values.
  EXPECT_EQ(*after.values(), (std::vector<Value>{Value(kDatabase), Value("utf8mb4_unicode_ci"), Value("+03:00"),
                                                 Value(), Value(), Value(0), session}))
      << "the same session, reset";
  EXPECT_FALSE(p->exec(ctx, "SELECT * FROM reset_tmp")) << "the temporary table is gone";

  auto bare = open(mysql_dsn());
  {
    auto conn = bare->conn(ctx);
    ASSERT_TRUE(conn);
    (*conn)->reset_on_release();
    ASSERT_TRUE((*conn)->exec(ctx, std::string("USE ") + kDatabase));
    session = (*conn)->query_row(ctx, "SELECT CONNECTION_ID()").values().value().at(0);
  }
  // The old id goes in as an argument, so the comparison yields 1 only in a different session.
  // DATABASE() is NULL where none is selected.
  auto fresh = bare->query_row(ctx, "SELECT DATABASE(), CONNECTION_ID() <> ?", {session});
  ASSERT_TRUE(fresh.values()) << fresh.values().error().message();
  EXPECT_EQ(*fresh.values(), (std::vector<Value>{Value(), Value(1)})) << "a new session without a database";
  // The closed session must leave the pool's count too; if it did not, this would be 2.
  EXPECT_EQ(bare->stats().open, 1);
}

// A statement longer than the server's max_allowed_packet is refused with
// the size and the limit instead of "Server has gone away", and the
// connection it would have gone on stays usable; one exactly at the limit
// runs. The limit is the session's (the server's global at connect time).
TEST_F(MysqlTest, StatementsBeyondMaxAllowedPacketAreNamedAsSuch) {
  // With one connection, the limit read next belongs to the same session that later gets the long
  // statements.
  pool->set_max_open_conns(1);
  const std::int64_t max = scalar("SELECT @@SESSION.max_allowed_packet");
  // Keeps the unsigned subtraction below from wrapping around on a tiny limit.
  ASSERT_GT(max, 1024);
  // The command is one byte and the text, and the server takes it when it
  // is shorter than the limit: the largest text it takes.
  const std::string head = "SELECT LENGTH('";
  const std::string tail = "') AS n";
  // With a limit of 16777216, head is 15 bytes and tail 7, so fill is 16777192. The text then has
  // 16777214 bytes and the command 16777215, one less than the limit.
  const auto fill = static_cast<std::size_t>(max) - 2 - head.size() - tail.size();
  const std::string fits = head + std::string(fill, 'x') + tail;
  ASSERT_EQ(fits.size() + 2, static_cast<std::size_t>(max));
  EXPECT_EQ(scalar(fits), static_cast<std::int64_t>(fill));

  // One more byte makes the command exactly as long as the limit, which is already too long.
  const std::string over = head + std::string(fill + 1, 'x') + tail;
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "query_all" : "query");
    auto r = all ? pool->query_all(ctx, over) : pool->query(ctx, over);
    ASSERT_FALSE(r);
    // The size named is that of the statement text, without the command byte. The message also
    // says that nothing was sent and advises splitting the statement or raising the limit.
    EXPECT_EQ(r.error().message(),
              "SQL 语句有 " + std::to_string(over.size()) + " 字节，超过了服务器允许的上限（max_allowed_packet = " +
                  std::to_string(max) + " 字节），未发送；请拆分语句，或调大服务器的 max_allowed_packet");
    const std::string* code = r.error().field("code");
    ASSERT_NE(code, nullptr);
    // The server's own number for a packet that is too large, so callers can treat this refusal
    // like one from the server.
    EXPECT_EQ(*code, "1153");
  }
  auto e = pool->exec(ctx, "DO LENGTH('" + std::string(static_cast<std::size_t>(max), 'y') + "')");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("max_allowed_packet"), std::string::npos) << e.error().message();
  // Nothing was sent: the one pooled connection goes on.
  EXPECT_EQ(pool->stats().open, 1);
  EXPECT_EQ(scalar("SELECT 7"), 7);
}

TEST_F(MysqlTest, ServerErrorsKeepTheServerText) {
  auto r = pool->query(ctx, "SELECT * FROM x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Server);
  EXPECT_EQ(r.error().message(), std::string("Error 1146 (42S02): Table '") + kDatabase + ".x' doesn't exist");
  EXPECT_EQ(*r.error().field("code"), "1146");
  EXPECT_EQ(scalar("SELECT 1"), 1);
  EXPECT_EQ(pool->stats().open, 1) << "a server error keeps the connection";
}

TEST_F(MysqlTest, OneStatementPerCall) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v INT)")));
  // The server parses the whole text before running anything and stops at what follows the
  // semicolon. The count of 0 afterwards proves that not even the first INSERT ran.
  for (std::string sql : {"SELECT 1; SELECT 2", "INSERT INTO sql_driver_t VALUES (1); INSERT INTO sql_driver_t VALUES (2)"}) {
    auto r = pool->exec(ctx, T(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(*r.error().field("code"), "1064") << r.error().message();
  }
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t")), 0);
}

TEST_F(MysqlTest, LocalInfileIsRefused) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v TEXT)")));
  // LOCAL makes the server ask the client for the file's content, so it is the client side that
  // has to decline. The empty table and the working SELECT show that the exchange ended in order.
  auto r = pool->exec(ctx, T("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE sql_driver_t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t")), 0);
  EXPECT_EQ(scalar("SELECT 1"), 1);
}

// A load connection serves the server only the stream given to load_local,
// whatever file the statement names, and nothing outside load_local; the
// pool's other connections cannot load at all, and the load connection is
// never handed out again.
TEST_F(MysqlTest, LoadConnectionsServeOnlyTheirOwnStream) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v TEXT)")));
  const std::string load = T("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE sql_driver_t");
  std::string stream = "from lumio\nsecond\n";
  bool sent = false;
  // Fills the buffer and returns the number of bytes, 0 meaning the end. It delivers everything in
  // the first call and relies on a buffer at least that large. It can be used for both attempts
  // because sent stays false while the first is refused.
  const LoadSource source = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    if (sent) return std::size_t{0};
    sent = true;
    EXPECT_GE(size, stream.size());
    std::memcpy(buf, stream.data(), stream.size());
    return stream.size();
  };

  auto plain = pool->conn(ctx);
  ASSERT_TRUE(plain);
  auto refused = (*plain)->load_local(ctx, load, source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid) << refused.error().message();
  (*plain)->close();

  auto conn = pool->load_conn(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->load_local(ctx, load, source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows, 2);
  EXPECT_EQ(r->warnings, 0);
  // Looks for the stream's own lines, which proves that the content came from source and not from
  // the file named in the statement.
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t WHERE v IN ('from lumio', 'second')")), 2);

  // The same statement outside load_local is refused by this host.
  auto outside = (*conn)->exec(ctx, load);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("lumio sends no file"), std::string::npos) << outside.error().message();
  (*conn)->close();
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t")), 2);
  EXPECT_EQ(pool->stats().in_use, 0);
  // plain was closed first and waits in the pool; the load connection is missing here because it
  // was discarded when closed.
  EXPECT_EQ(pool->stats().idle, 1);  // the plain connection only
}

TEST_F(MysqlTest, ExecCountsAndTransactions) {
  // InnoDB is named because the rollback below needs a transactional engine; with another default
  // the DELETE could stay in effect.
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB")));
  auto ins = pool->exec(ctx, T("INSERT INTO sql_driver_t (v) VALUES (1), (2), (3)"));
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rows_affected, 3);
  // For an INSERT of several rows the server reports the first generated id, not the last, which
  // would be 3.
  EXPECT_EQ(ins->last_insert_id, 1);
  {
    auto tx = pool->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(ctx, T("DELETE FROM sql_driver_t")));
    ASSERT_TRUE((*tx)->rollback(ctx));
  }
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t")), 3);
  auto call = pool->query(ctx, "SHOW TABLES");
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->next());
  EXPECT_EQ(call->values()[0], Value(T("sql_driver_t")));
}

TEST_F(MysqlTest, StreamsLargeResultsInFlatMemory) {
  // seq_1_to_200000 is a virtual table of MariaDB's Sequence engine, so nothing has to be filled
  // in. With 500 characters a row the result comes to about 100 MB, enough for buffering it whole
  // to show.
  testing::expect_flat_streaming(*pool, ctx, "SELECT seq, REPEAT('x', 500) FROM seq_1_to_200000");
}

TEST_F(MysqlTest, ClosingEarlyStopsTheStatementAndKeepsThePoolUsable) {
  {
    auto rows = pool->query(ctx, "SELECT seq FROM seq_1_to_50000000");
    ASSERT_TRUE(rows);
    // One row of fifty million is read, then the end of the block destroys rows while the server
    // is still producing. That must end the statement, not read the rest.
    ASSERT_TRUE(rows->next());
  }
  EXPECT_EQ(running_after_settle("SELECT seq FROM seq_1_to_50000000%"), 0);
  EXPECT_EQ(scalar("SELECT 2"), 2);
}

// Whole selects (exports) run as prepared statements: still one statement
// a call, stopped on the server when closed early or cut short.
TEST_F(MysqlTest, WholeSelectsRunAsOneSelectAndStopCleanly) {
  ASSERT_TRUE(pool->exec(ctx, T("CREATE TABLE sql_driver_t (v int)")));
  // The second statement would drop the table, so the count below fails if it ever ran.
  auto two = pool->query_all(ctx, T("SELECT 1; DROP TABLE sql_driver_t"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), ErrorKind::Server) << two.error().message();
  EXPECT_EQ(scalar(T("SELECT COUNT(*) FROM sql_driver_t")), 0) << "the table is still there";
  {
    // The alias gives this statement a text that differs from the one
    // ClosingEarlyStopsTheStatementAndKeepsThePoolUsable looks for, as both may run at once.
    auto rows = pool->query_all(ctx, "SELECT seq AS endless FROM seq_1_to_50000000");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->next_raw());
    EXPECT_EQ(rows->raw_values()[0].text(), "1");
  }
  EXPECT_EQ(running_after_settle("SELECT seq AS endless FROM seq_1_to_50000000%"), 0);
  EXPECT_EQ(scalar("SELECT 2"), 2);

  auto start = std::chrono::steady_clock::now();
  auto rows = pool->query_all(ctx.with_timeout(300ms), "SELECT SLEEP(10) AS sleepy, seq FROM seq_1_to_3");
  // The deadline may strike before query_all() returns or while rows are being read. Both are
  // correct, and both must report DeadlineExceeded.
  if (rows) {
    while (rows->next_raw()) {
    }
    ASSERT_TRUE(rows->err());
    EXPECT_EQ(rows->err()->kind(), ErrorKind::DeadlineExceeded);
  } else {
    EXPECT_EQ(rows.error().kind(), ErrorKind::DeadlineExceeded);
  }
  // Far above the 300 ms limit, to allow for a slow machine, yet well below the ten seconds that a
  // single SLEEP takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(running_after_settle("SELECT SLEEP(10) AS sleepy%"), 0);
  EXPECT_EQ(scalar("SELECT 3"), 3);
}

TEST_F(MysqlTest, DeadlineStopsTheServerStatement) {
  auto start = std::chrono::steady_clock::now();
  auto r = pool->exec(ctx.with_timeout(300ms), "SELECT SLEEP(10)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the call must not wait for the statement";
  EXPECT_EQ(running_after_settle("SELECT SLEEP(10)%"), 0) << "the server must not keep running it";
  EXPECT_EQ(scalar("SELECT 3"), 3);

  // Explicit cancellation takes the same path as the deadline but must be reported as Cancelled,
  // so callers can tell the two apart.
  auto cancel = ctx.with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto rows = pool->query(cancel, "SELECT SLEEP(10)");
  // Joined before the first ASSERT_*, which may return: destroying a thread that is still joinable
  // ends the process.
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(running_after_settle("SELECT SLEEP(10)%"), 0);
}

TEST_F(MysqlTest, EightThreadsShareAPoolOfFour) {
  testing::expect_eight_threads_share_four(*pool, ctx, "SELECT CONNECTION_ID(), ?");
}

TEST_F(MysqlTest, WrongPasswordAndClosedPool) {
  std::string wrong = "wrong-password";
  auto p = open(mysql_dsn(kDatabase, &wrong));
  auto st = p->ping(ctx.with_timeout(10s));
  ASSERT_FALSE(st);
  // rfind() with position 0 tests for a prefix. The comparison stops at the @ because the host
  // after it depends on how the server sees the client.
  EXPECT_EQ(st.error().message().rfind("Error 1045 (28000): Access denied for user '" + env("LUMIO_TEST_MYSQL_USER") + "'@", 0),
            0u)
      << st.error().message();

  // TearDown() will use and close this pool once more; it ignores the results, so closing here
  // does no harm.
  ASSERT_TRUE(pool->close());
  auto r = pool->exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
}

}  // namespace
}  // namespace lumio::sql
