// Statement execution against the real servers: limits and truncation, the
// trimmed statement, value normalisation of real column types, server errors
// and a statement cut by its deadline.
#include <gtest/gtest.h>

#include <regex>

#include "db/exec.hpp"
#include "integration/db/sql_fixture.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace lumio::db::itest;

namespace {

// Runs the same checks on either engine. `table` is pasted into the SQL as it stands, so the
// caller must quote and qualify it. The reads come first, because the UPDATE further down changes
// rows.
template <class F>
void limits(F& f, const std::string& table) {
  // The table holds three rows, so a limit of 2 cuts one off; `affected` then counts the rows
  // returned, not those that matched.
  auto three = execute(ctx(), f, "SELECT * FROM " + table + " ORDER BY order_no", 2);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->kind, "rows");
  EXPECT_EQ(three->rows.size(), 2u);
  EXPECT_TRUE(three->truncated);
  EXPECT_EQ(three->affected, 2);

  // Exactly as many rows as the limit: reaching it is not truncation, only a further row is.
  auto two = execute(ctx(), f, "SELECT order_no FROM " + table + " WHERE shop_id = 1 ORDER BY order_no", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->rows.size(), 2u);
  EXPECT_FALSE(two->truncated);

  // The outer spaces and both semicolons go, and the result reports the statement as trimmed. A
  // limit of 0 still returns the row.
  auto trimmed = execute(ctx(), f, "  select 1  ; ;", 0);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->statement, "select 1");
  EXPECT_EQ(trimmed->rows, (std::vector<std::vector<sql::Value>>{{std::int64_t{1}}}));

  // A leading comment must not hide that the statement yields rows.
  auto commented = execute(ctx(), f, "-- note\nSELECT 2 AS two", 0);
  ASSERT_TRUE(commented);
  EXPECT_EQ(commented->kind, "rows");
  EXPECT_EQ(commented->columns, std::vector<std::string>{"two"});

  // For a statement without a result set, `affected` is the number of rows changed, here the two
  // of shop 1.
  auto update = execute(ctx(), f, "UPDATE " + table + " SET status = 5 WHERE shop_id = 1", 0);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->kind, "exec");
  EXPECT_EQ(update->affected, 2);

  // Nothing is left after trimming, so this fails with a fixed message rather than a server error.
  auto empty = execute(ctx(), f, " ;; ", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "SQL 语句不能为空");

  auto bad = execute(ctx(), f, "SELECT * FROM no_such_table_here", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(*bad.error().field("statement"), "SELECT * FROM no_such_table_here");
  EXPECT_NE(bad.error().message().find("no_such_table_here"), std::string::npos) << bad.error().message();
}

// A second statement in one text is the server's error and runs nothing.
template <class F>
void one_statement_per_call(F& f, const std::string& table) {
  // The DELETE stands second on purpose: had it run, the count below would no longer be 3.
  auto two = execute(ctx(), f, "SELECT 1; DELETE FROM " + table, 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), ErrorKind::Statement);
  auto n = count_query(ctx(), f.handle(), "SELECT COUNT(*) FROM " + table, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

// `sleep` must outlast the 300 ms deadline by a clear margin; the callers sleep for 5 s.
template <class F>
void timeout(F& f, const std::string& sleep) {
  // The short deadline lives in its own context, so the follow-up statement is not cut by it.
  auto short_ctx = Context::background().with_timeout(300ms);
  auto r = execute(short_ctx, f, sleep, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(r.error().message(), "执行超时或已取消");
  EXPECT_EQ(*r.error().field("statement"), sleep);
  // The pool is still good for the next statement.
  auto again = execute(ctx(), f, "SELECT 1", 0);
  ASSERT_TRUE(again) << again.error().message();
}

}  // namespace

TEST_F(MysqlFixture, ExecuteLimitsTrimsAndClassifies) { limits(svc(), "orders"); }
TEST_F(MysqlFixture, ExecuteRunsOneStatementPerCall) { one_statement_per_call(svc(), "orders"); }
TEST_F(MysqlFixture, ExecuteTimesOut) { timeout(svc(), "SELECT SLEEP(5)"); }

TEST_F(MysqlFixture, ValuesOfRealTypes) {
  auto r = execute(ctx(), svc(), "SELECT big, ubig, dec20, f, bin, blobby, t, dt, d, flag FROM types ORDER BY id", 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 2u);
  const auto& a = r->rows[0];
  // 9007199254740992 is 2^53 and comes back as text, while 2^53 - 1 in the second row stays an
  // integer: a double holds integers exactly only up to that range.
  EXPECT_EQ(a[0], sql::Value("9007199254740992"));
  EXPECT_EQ(a[1], sql::Value(std::uint64_t{18446744073709551615ULL}));
  // Decimals stay text, which keeps their trailing zeros.
  EXPECT_EQ(a[2], sql::Value("12.5000"));
  EXPECT_EQ(a[3], sql::Value(1.5));
  // The bytes ff 00 are not valid UTF-8, so they appear as hex; `blobby` holds valid UTF-8 and
  // reads as text.
  EXPECT_EQ(a[4], sql::Value("0xff00"));
  EXPECT_EQ(a[5], sql::Value("é"));
  EXPECT_EQ(a[6], sql::Value("é"));
  ASSERT_NE(a[7].get_if<std::string>(), nullptr);
  // The offset may be Z or numeric, so only the clock reading is fixed.
  EXPECT_TRUE(std::regex_match(*a[7].get_if<std::string>(), std::regex(R"(2024-05-01T08:30:00(Z|[+-]\d\d:\d\d))")))
      << *a[7].get_if<std::string>();
  EXPECT_EQ(a[9], sql::Value(std::int64_t{1}));
  EXPECT_EQ(r->rows[1][0], sql::Value(std::int64_t{9007199254740991}));
  EXPECT_TRUE(r->rows[1][2].is_null());
}

TEST_F(PostgresFixture, ExecuteLimitsTrimsAndClassifies) { limits(svc(), "\"" + schema_ + "\".orders"); }
TEST_F(PostgresFixture, ExecuteRunsOneStatementPerCall) { one_statement_per_call(svc(), "\"" + schema_ + "\".orders"); }
TEST_F(PostgresFixture, ExecuteTimesOut) { timeout(svc(), "SELECT pg_sleep(5)"); }

TEST_F(PostgresFixture, ValuesOfRealTypes) {
  auto r = execute(ctx(), svc(),
                   "SELECT big, dec, f, bin, ts AT TIME ZONE 'UTC' AS ts_utc, d, j, flag FROM \"" + schema_ +
                       "\".types ORDER BY id",
                   0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 2u);
  const auto& a = r->rows[0];
  EXPECT_EQ(a[0], sql::Value("9007199254740992"));
  // 2^64 plus a half: too large for a 64-bit integer and too precise for a double, so text keeps
  // every digit.
  EXPECT_EQ(a[1], sql::Value("18446744073709551616.5000"));
  EXPECT_EQ(a[2], sql::Value(1.5));
  EXPECT_EQ(a[3], sql::Value("0xff00"));
  ASSERT_NE(a[4].get_if<std::string>(), nullptr);
  EXPECT_TRUE(std::regex_match(*a[4].get_if<std::string>(), std::regex(R"(2024-05-01T00:30:00\.25(Z|[+-]\d\d:\d\d))")))
      << *a[4].get_if<std::string>();
  EXPECT_EQ(a[7], sql::Value(true));
  EXPECT_EQ(r->rows[1][0], sql::Value(std::int64_t{9007199254740991}));
  // The same column gave hex in the first row: text or hex is chosen by each value's bytes, not by
  // the column type.
  EXPECT_EQ(r->rows[1][3], sql::Value("é"));
}
