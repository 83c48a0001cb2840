// The "sqlite" driver end to end on a temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "sql/pool.hpp"

namespace lumio::sql {
namespace {

// Every test gets its own directory and database file, so tables made by one test are not seen by
// the next.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/lumio-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto p = Pool::open("sqlite", dir + "/t.db");
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion stopped SetUp early, and the pool is still null
    // then.
    if (pool) (void)pool->close();
    std::filesystem::remove_all(dir);
  }
  // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
  void exec(std::string_view sql, const Args& args = {}) {
    auto r = pool->exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t count(std::string_view table) {
    // count(*) cannot give -1, so a failed scan is not mistaken for an empty table.
    std::int64_t n = -1;
    auto st = pool->query_row(ctx, "SELECT count(*) FROM " + std::string(table)).scan(n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }

  std::string dir;
  std::shared_ptr<Pool> pool;
  Context ctx = Context::background();
};

TEST_F(SqliteTest, ValuesByStorageClassAndArguments) {
  exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, f BOOLEAN, n TEXT)");
  // The blob's length is passed explicitly because a string built from the bare literal would end
  // at its zero byte.
  exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
       {INT64_MIN, 2.5, "héllo 世界", Bytes{std::string("\xff\x00", 2)}, true, nullptr});
  auto rows = pool->query(ctx, "SELECT i, r, s, b, f, n, i + 1 AS expr FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"i", "r", "s", "b", "f", "n", "expr"}));
  // An expression such as i + 1 has no declared type in SQLite, hence the empty last name.
  EXPECT_EQ(rows->column_types(), (std::vector<std::string>{"INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "TEXT", ""}));
  ASSERT_TRUE(rows->next());
  std::vector<Value> want = {Value(INT64_MIN), Value(2.5),  Value("héllo 世界"), Value(Bytes{std::string("\xff\x00", 2)}),
                             Value(true),      Value(),     Value(INT64_MIN + 1)};
  EXPECT_EQ(rows->values(), want);
  EXPECT_FALSE(rows->next());
  // next() returns false at the end of the rows and also on failure; err() tells the two apart.
  EXPECT_FALSE(rows->err());
}

TEST_F(SqliteTest, ExecReportsAffectedRowsAndLastId) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  exec("INSERT INTO t (v) VALUES ('a'), ('b')");
  auto r = pool->exec(ctx, "UPDATE t SET v = ? WHERE id >= ?", {"c", 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 2);
  auto ins = pool->exec(ctx, "INSERT INTO t (v) VALUES (?)", {"d"});
  ASSERT_TRUE(ins);
  // Ids 1 and 2 went to the first insert, so this row gets 3.
  EXPECT_EQ(ins->last_insert_id, 3);
}

TEST_F(SqliteTest, OneStatementPerCall) {
  exec("CREATE TABLE t (v INTEGER)");
  auto r = pool->exec(ctx, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: multiple statements in one call are not supported");
  EXPECT_EQ(count("t"), 0) << "nothing of the text may run";
  // A semicolon followed only by a comment and blanks still counts as one statement.
  exec("INSERT INTO t VALUES (3); -- trailing comment\n  ");
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteTest, ArgumentCountAndServerErrors) {
  auto r = pool->exec(ctx, "SELECT ?", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: expected 1 arguments, got 0");
  auto q = pool->query(ctx, "SELECT * FROM missing");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), ErrorKind::Server);
  EXPECT_EQ(q.error().message(), "no such table: missing");
}

TEST_F(SqliteTest, TransactionRollbackAndCommit) {
  exec("CREATE TABLE t (v INTEGER)");
  {
    auto tx = pool->begin(ctx);
    ASSERT_TRUE(tx);
    // The insert goes through the transaction handle, not the pool, so that the rollback covers
    // it.
    ASSERT_TRUE((*tx)->exec(ctx, "INSERT INTO t VALUES (1)"));
    ASSERT_TRUE((*tx)->rollback(ctx));
  }
  EXPECT_EQ(count("t"), 0);
  {
    auto tx = pool->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(ctx, "INSERT INTO t VALUES (1)"));
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(count("t"), 0);
  // The same commit path, this time with a transaction begun on a connection taken from the pool.
  auto conn = pool->conn(ctx);
  ASSERT_TRUE(conn);
  auto tx = (*conn)->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->exec(ctx, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE((*tx)->commit(ctx));
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteTest, DeadlineInterruptsARunningStatement) {
  auto short_ctx = ctx.with_timeout(std::chrono::milliseconds(100));
  // The recursion has no stopping condition, so only the deadline can end this count.
  auto rows = pool->query(short_ctx,
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  // The query call itself succeeds; the deadline shows up in next() and err().
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->next());
  ASSERT_TRUE(rows->err());
  EXPECT_EQ(rows->err()->kind(), ErrorKind::DeadlineExceeded);
  rows->close();
  // The interrupted statement must leave the pool usable, which is tried with the context that has
  // no deadline.
  EXPECT_TRUE(pool->ping(ctx));
  std::int64_t one = 0;
  EXPECT_TRUE(pool->query_row(ctx, "SELECT 1").scan(one));
  EXPECT_EQ(one, 1);
}

TEST_F(SqliteTest, ScanConvertsToRequestedTypes) {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  double d = 0;
  // Starts out filled, so the check below proves that NULL emptied it.
  std::optional<std::string> maybe = "x";
  auto st = pool->query_row(ctx, "SELECT 42, '7', 1, '2.5', NULL").scan(s, i, b, d, maybe);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s, "42");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(maybe);
  // A plain string cannot represent NULL, so the scan fails instead of yielding an empty text.
  auto null_into_text = pool->query_row(ctx, "SELECT NULL").scan(s);
  ASSERT_FALSE(null_into_text);
  EXPECT_EQ(null_into_text.error().message(), "converting NULL to string is unsupported");
}

}  // namespace
}  // namespace lumio::sql
