// Statement execution on an in-memory SQLite pool (the same Execer code path
// as the servers), value normalisation and the statement error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "db/errors.hpp"
#include "db/exec.hpp"

using namespace lumio;
using namespace lumio::db;

namespace {

std::shared_ptr<sql::Pool> sqlite_with_rows(int n) {
  static int counter = 0;
  const std::string path = ::testing::TempDir() + "lumio_exec_test_" + std::to_string(::getpid()) + "_" +
                           std::to_string(++counter) + ".db";
  std::remove(path.c_str());
  auto pool = sql::Pool::open("sqlite", path);
  EXPECT_TRUE(pool) << pool.error().message();
  // One connection: an early stop that left it busy would hang the next call.
  (*pool)->set_max_open_conns(1);
  auto ctx = Context::background();
  EXPECT_TRUE((*pool)->exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  for (int i = 1; i <= n; ++i)
    EXPECT_TRUE((*pool)->exec(ctx, "INSERT INTO t (id, name) VALUES (?, ?)", {i, "n" + std::to_string(i)}));
  return *pool;
}

}  // namespace

TEST(NormalizeValue, Table) {
  const auto t = sql::Time::from_civil(2024, 5, 1, 8, 30, 0, 250'000'000, 8 * 3600);
  const auto utc = sql::Time::from_civil(2024, 5, 1, 0, 0, 0, 0, 0);
  const auto minus = sql::Time::from_civil(2024, 5, 1, 0, 0, 0, 123'456'789, -(5 * 3600 + 30 * 60));
  struct Case {
    const char* name;
    sql::Value in;
    sql::Value out;
  } cases[] = {
      {"null", nullptr, nullptr},
      {"2^53-1", std::int64_t{9007199254740991}, std::int64_t{9007199254740991}},
      {"2^53", std::int64_t{9007199254740992}, "9007199254740992"},
      {"-(2^53-1)", std::int64_t{-9007199254740991}, std::int64_t{-9007199254740991}},
      {"-2^53", std::int64_t{-9007199254740992}, "-9007199254740992"},
      {"int64 min", INT64_MIN, "-9223372036854775808"},
      {"uint64 unchanged", std::uint64_t{18446744073709551615ULL}, std::uint64_t{18446744073709551615ULL}},
      {"utf-8 bytes", sql::Bytes{"\xC3\xA9"}, "é"},
      {"invalid bytes", sql::Bytes{std::string("\xFF\x00", 2)}, "0xff00"},
      {"empty bytes", sql::Bytes{""}, ""},
      {"time with fraction", t, "2024-05-01T08:30:00.25+08:00"},
      {"time utc", utc, "2024-05-01T00:00:00Z"},
      {"time negative offset", minus, "2024-05-01T00:00:00.123456789-05:30"},
      {"text", "x", "x"},
      {"double", 1.5, 1.5},
      {"bool", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_value(c.in), c.out) << c.name;
}

TEST(WrapError, StatementAndDeadline) {
  const Error server(ErrorKind::Server, "Table 'x' doesn't exist");
  Error e = wrap_error("SELECT 1", server);
  EXPECT_EQ(e.kind(), ErrorKind::Statement);
  EXPECT_EQ(e.message(), "Table 'x' doesn't exist");
  EXPECT_EQ(*e.field("statement"), "SELECT 1");
  EXPECT_TRUE(e.is(ErrorKind::Server));

  // Already a statement error: a new one with the new statement.
  Error again = wrap_error("SELECT 2", e);
  EXPECT_EQ(*again.field("statement"), "SELECT 2");
  EXPECT_EQ(again.message(), "Table 'x' doesn't exist");

  for (ErrorKind kind : {ErrorKind::DeadlineExceeded, ErrorKind::Cancelled}) {
    Error wrapped = Error::wrap("postgres: reading rows", Error(kind, "context deadline exceeded"));
    Error t = wrap_error("SELECT pg_sleep(5)", wrapped);
    EXPECT_EQ(t.message(), "执行超时或已取消");
    EXPECT_EQ(*t.field("statement"), "SELECT pg_sleep(5)");
    ASSERT_NE(t.cause(), nullptr);
    EXPECT_EQ(t.cause()->message(), "执行超时或已取消");
    EXPECT_EQ(t.cause()->cause(), nullptr) << "the driver's error is dropped";
  }
}

TEST(QueryOn, LimitAndTruncation) {
  auto ctx = Context::background();
  struct Case {
    int rows;
    std::int64_t limit;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {3, 2, 2, true}, {2, 2, 2, false}, {3, 0, 3, false}, {3, -1, 3, false}, {0, 5, 0, false}, {3, 3, 3, false},
  };
  for (const auto& c : cases) {
    auto pool = sqlite_with_rows(c.rows);
    auto r = query_on(ctx, *pool, "SELECT id, name FROM t ORDER BY id", {}, c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "rows");
    EXPECT_EQ(r->columns, (std::vector<std::string>{"id", "name"}));
    ASSERT_EQ(r->rows.size(), c.kept) << c.rows << "/" << c.limit;
    for (std::size_t i = 0; i < c.kept; ++i)
      EXPECT_EQ(r->rows[i], (std::vector<sql::Value>{static_cast<std::int64_t>(i + 1), "n" + std::to_string(i + 1)}));
    EXPECT_EQ(r->affected, static_cast<std::int64_t>(c.kept));
    EXPECT_EQ(r->truncated, c.truncated) << c.rows << "/" << c.limit;
    // The pool's only connection must be free again after an early stop.
    EXPECT_TRUE(pool->exec(ctx.with_timeout(std::chrono::seconds(10)), "DELETE FROM t"));
  }
}

TEST(QueryOn, FailureIsStatementError) {
  auto pool = sqlite_with_rows(0);
  auto r = query_on(Context::background(), *pool, "SELECT * FROM missing", {}, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(*r.error().field("statement"), "SELECT * FROM missing");
  EXPECT_NE(r.error().message().find("missing"), std::string::npos);
}

TEST(ExecOnAndCount, AffectedAndCount) {
  auto ctx = Context::background();
  auto pool = sqlite_with_rows(3);
  auto r = exec_on(ctx, *pool, "UPDATE t SET name = ? WHERE id >= ?", {"x", 2});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "exec");
  EXPECT_EQ(r->affected, 2);
  EXPECT_TRUE(r->columns.empty());
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->statement, "UPDATE t SET name = ? WHERE id >= ?");

  auto n = count_query(ctx, *pool, "SELECT COUNT(*) FROM t WHERE name = ?", {"x"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto none = count_query(ctx, *pool, "SELECT id FROM t WHERE id = 99", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(*none.error().field("statement"), "SELECT id FROM t WHERE id = 99");
}

TEST(QueryOn, CancelledContextReadsAsTimeout) {
  auto pool = sqlite_with_rows(1);
  auto ctx = Context::background().with_cancel();
  ctx.cancel();
  auto r = query_on(ctx, *pool, "SELECT 1", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "执行超时或已取消");
}

TEST(QueryResultJson, KeysInOrderAndEmptyLists) {
  QueryResult exec;
  exec.kind = "exec";
  exec.affected = 3;
  exec.duration_ms = 7;
  exec.statement = "DELETE FROM t";
  nlohmann::ordered_json j = exec;
  EXPECT_EQ(j.dump(),
            R"({"kind":"exec","columns":[],"column_types":[],"rows":[],"affected":3,"duration_ms":7,"truncated":false,"statement":"DELETE FROM t"})");

  QueryResult rows;
  rows.kind = "rows";
  rows.columns = {"a", "b"};
  rows.column_types = {"INT8", "TEXT"};
  rows.rows = {{nullptr, "9007199254740992"}, {std::int64_t{1}, true}};
  rows.affected = 2;
  rows.truncated = true;
  rows.statement = "SELECT a, b FROM t";
  nlohmann::ordered_json r = rows;
  EXPECT_EQ(r["column_types"].dump(), R"(["INT8","TEXT"])");
  EXPECT_EQ(r["rows"].dump(), R"([[null,"9007199254740992"],[1,true]])");
  EXPECT_EQ(r["truncated"], true);
}
