// The splitter against the servers' own parsers: the hand-written scripts and
// the mysqldump / pg_dump files of tests/fixtures/scripts are split and every
// statement is sent, in order, on one session. If a cut fell in the wrong
// place the server refuses a half statement; if a string or body were cut,
// the data or the routines read back would differ.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/exec.hpp"
#include "db/script_split.hpp"
#include "sql_fixture.hpp"
#include "support/fixtures.hpp"

namespace lumio::db::itest {
namespace {

using lumio::testing::read_fixture;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Runs every statement of the script on one session, reads as queries.
void replay(sql::Pool& pool, std::string_view engine, std::string_view script) {
  auto conn = pool.conn(ctx());
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<ScriptStatement> statements = split_script(engine, script);
  ASSERT_FALSE(statements.empty());
  for (const ScriptStatement& s : statements) {
    auto r = s.query ? query_on(ctx(), **conn, s.sql, {}, 0) : exec_on(ctx(), **conn, s.sql, {});
    ASSERT_TRUE(r) << "line " << s.line << ":\n" << s.sql << "\n" << r.error().message();
  }
  (*conn)->close();
}

std::vector<std::string> strings(sql::Pool& pool, const std::string& statement) {
  auto r = query_on(ctx(), pool, statement, {}, 0);
  EXPECT_TRUE(r) << statement << ": " << (r ? "" : r.error().message());
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& row : r->rows) {
    std::string v = "NULL";
    if (!row[0].is_null()) {
      EXPECT_TRUE(sql::convert(row[0], v));
    }
    out.push_back(v);
  }
  return out;
}

const std::vector<std::string> kNames = {"a;b", "back\\slash';", "中文；分号", "multi\nline; value", "x;y"};

class MysqlReplay : public MysqlFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(MysqlReplay, DataAndRoutinesSurviveTheCut) {
  replay(*pool_, "mysql", read_fixture(GetParam()));
  if (HasFatalFailure()) return;
  // The script's own call left 'x;y' behind; the trigger logged it.
  EXPECT_EQ(strings(*pool_, "SELECT name FROM shop_items ORDER BY id"), kNames);
  EXPECT_EQ(strings(*pool_, "SELECT note FROM shop_items WHERE id = 2"), std::vector<std::string>{"# not a comment either"});
  auto called = pool_->exec(ctx(), "CALL add_item('p;q')");
  ASSERT_TRUE(called) << called.error().message();
  EXPECT_EQ(strings(*pool_, "SELECT CAST(item_count() AS CHAR)"), std::vector<std::string>{"6"});
  EXPECT_EQ(strings(*pool_, "SELECT msg FROM shop_log ORDER BY id"),
            (std::vector<std::string>{"semicolon; in name", "added; x;y", "semicolon; in name", "added; p;q"}));
  EXPECT_EQ(strings(*pool_, "SELECT name FROM shop_view ORDER BY id"),
            (std::vector<std::string>{"a;b", "back\\slash';", "中文；分号", "multi\nline; value", "x;y", "p;q"}));
}

INSTANTIATE_TEST_SUITE_P(Scripts, MysqlReplay, ::testing::Values("mysql_source.sql", "mysqldump.sql"),
                         [](const auto& info) { return info.param == "mysqldump.sql" ? "Dump" : "Source"; });

class PostgresReplay : public PostgresFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(PostgresReplay, DataAndFunctionsSurviveTheCut) {
  // The scripts name their schema; each run gets a schema of its own.
  const std::string schema = unique_name("lumio_replay");
  own_schema(schema);
  replay(*pool_, "postgres", replace_all(read_fixture(GetParam()), "lumio_h7_fixture", schema));
  if (HasFatalFailure()) return;
  const std::string q = schema + ".";
  EXPECT_EQ(strings(*pool_, "SELECT name FROM " + q + "items ORDER BY id"), kNames);
  auto added = pool_->exec(ctx(), "INSERT INTO " + q + "items (name) VALUES ('p;q')");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(strings(*pool_, "SELECT " + q + "item_count()::text"), std::vector<std::string>{"6"});
  EXPECT_EQ(strings(*pool_, "SELECT msg FROM " + q + "log ORDER BY id"),
            (std::vector<std::string>{"added; x;y it's $$ quoted ", "added; p;q it's $$ quoted "}));
  EXPECT_EQ(strings(*pool_, "SELECT obj_description('" + q + "items'::regclass)"),
            std::vector<std::string>{"items; the \"shop\" table"});
}

INSTANTIATE_TEST_SUITE_P(Scripts, PostgresReplay, ::testing::Values("postgres_source.sql", "pg_dump.sql"),
                         [](const auto& info) { return info.param == "pg_dump.sql" ? "Dump" : "Source"; });

}  // namespace
}  // namespace lumio::db::itest
