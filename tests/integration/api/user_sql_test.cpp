// The user's own SQL through the API (the editor's statement, the data
// grid's filter) against the real MariaDB and PostgreSQL: whatever it
// changes in its session never reaches a later request, and with
// allow_write_sql = false no write happens, also when the text does not
// begin with a write keyword. Each test works in a database (MariaDB) or a
// schema of lumio_test (PostgreSQL) of its own, made and checked through a
// pool of the test's own, beside the API.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_fixture.hpp"
#include "base/text.hpp"
#include "db/user_sql.hpp"
#include "integration/db/sql_fixture.hpp"
#include "support/multipart_form.hpp"

namespace lumio::testing {
namespace {

class UserSql : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  bool mysql() const { return GetParam() == "mysql"; }

  void SetUp() override {
    ApiFixture::SetUp();
    if (HasFatalFailure()) return;
    space_ = unique_name("lumio_api_us");
    side_ = db::itest::open_pool(db::itest::server(GetParam()), mysql() ? "" : "lumio_test");
    ASSERT_TRUE(side_);
    run_side(mysql() ? "CREATE DATABASE " + space_ : "CREATE SCHEMA " + space_);
    made_ = true;
    run_side("CREATE TABLE " + space_ + ".t (a INT)");
    run_side("INSERT INTO " + space_ + ".t VALUES (1), (2)");

    json input = server_input(GetParam(), unique_name("conn"));
    input["database"] = database();
    input["params"] = params();
    const std::int64_t id = create(input);
    ASSERT_GT(id, 0);
    base_ = "/connections/" + std::to_string(id);
  }
  void TearDown() override {
    (void)manager_->close_all();
    if (made_) run_side(mysql() ? "DROP DATABASE " + space_ : "DROP SCHEMA " + space_ + " CASCADE");
    if (side_) (void)side_->close();
    ApiFixture::TearDown();
  }

  // The saved connection's extra parameters.
  virtual json params() const { return json::object(); }
  // The saved connection's (and so the pool's) database.
  std::string database() const { return mysql() ? space_ : "lumio_test"; }

  void run_side(const std::string& sql) {
    auto r = side_->exec(db::itest::ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  sql::Value side_value(const std::string& sql) {
    auto row = side_->query_row(db::itest::ctx(), sql);
    EXPECT_TRUE(row.values()) << sql << ": " << row.values().error().message();
    return row.values() ? row.values()->at(0) : sql::Value();
  }

  // The editor's statement in the connection's default database.
  Answer query(const std::string& sql) { return call("POST", base_ + "/query", json{{"sql", sql}}); }
  // A page of table t with a filter.
  Answer filtered(const std::string& filter) {
    return call("GET", base_ + "/rows?database=" + database() + (mysql() ? "" : "&schema=" + space_) +
                           "&table=t&filter=" + text::percent_encode(filter));
  }
  // The rows of a successful answer; null for a refused one.
  static json rows_of(const Answer& a) { return a.status == 200 ? a.data()["rows"] : json(); }

  std::string base_, space_;
  std::shared_ptr<sql::Pool> side_;
  bool made_ = false;
};

// With writes allowed, and DSN settings that the reset must apply again.
class SessionLeak : public UserSql {
 protected:
  json params() const override {
    return mysql() ? json{{"time_zone", "+03:00"}, {"collation", "utf8mb4_unicode_ci"}} : json::object();
  }
};

// Every statement below changes its session; the eight requests after it,
// served by the same pooled session, must see the pool's own database or
// search_path and settings, and none of its variables, locks or temporary
// tables.
TEST_P(SessionLeak, UserStatementsLeaveNothingForLaterRequests) {
  struct Case {
    std::string change;  // a statement, or with `filter` a row filter
    bool filter;
    std::string probe;
    json rows;  // null: the probe fails, its object being gone
  };
  const std::string lock = space_;
  const std::string key = std::to_string(4300000 + ::getpid() % 1000000);
  const std::string tmp = mysql() ? space_ + ".tmp" : space_ + "_tmp";
  const std::string search_path = R"("$user", public)";
  const std::vector<Case> cases =
      mysql() ? std::vector<Case>{
                    {"USE information_schema", false, "SELECT DATABASE()", {{space_}}},
                    {"SET @lumio_v = 7", false, "SELECT @lumio_v", {{nullptr}}},
                    {"SELECT @lumio_w := 7", false, "SELECT @lumio_w", {{nullptr}}},
                    {"SELECT GET_LOCK('" + lock + "s', 0)", false, "SELECT IS_USED_LOCK('" + lock + "s') IS NULL",
                     {{1}}},
                    {"GET_LOCK('" + lock + "f', 0) = 1", true, "SELECT IS_USED_LOCK('" + lock + "f') IS NULL", {{1}}},
                    {"CREATE TEMPORARY TABLE " + tmp + " (a INT)", false, "SELECT COUNT(*) FROM " + tmp, nullptr},
                    {"SET SESSION time_zone = '+00:00'", false, "SELECT @@session.time_zone", {{"+03:00"}}},
                    {"SET NAMES latin1", false, "SELECT @@collation_connection", {{"utf8mb4_unicode_ci"}}},
                }
              : std::vector<Case>{
                    {"SET search_path TO " + space_, false, "SHOW search_path", {{search_path}}},
                    {"SELECT set_config('search_path', '" + space_ + "', false)", false, "SHOW search_path",
                     {{search_path}}},
                    {"set_config('search_path', '" + space_ + "', false) <> ''", true, "SHOW search_path",
                     {{search_path}}},
                    {"SET application_name = 'other'", false, "SHOW application_name", {{"lumio"}}},
                    {"SELECT pg_advisory_lock(" + key + ")", false,
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key, {{0}}},
                    {"CREATE TEMP TABLE " + tmp + " (a int)", false,
                     "SELECT count(*) FROM pg_class WHERE relname = '" + tmp + "'", {{0}}},
                };
  for (const auto& c : cases) {
    auto changed = c.filter ? filtered(c.change) : query(c.change);
    ASSERT_EQ(changed.status, 200) << c.change << ": " << changed.body.dump();
    for (int i = 1; i <= 8; ++i) {
      auto probed = query(c.probe);
      EXPECT_EQ(rows_of(probed), c.rows) << c.change << ", request " << i << ": " << probed.body.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionLeak, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

class ServerWriteGuard : public UserSql {
 protected:
  void configure(config::Config& cfg) override { cfg.server.allow_write_sql = false; }
};

// With allow_write_sql = false: the keyword guard refuses what it can see
// (MySQL's executable comments are code, not comments), and everything else
// runs in a read-only transaction whose refusal is the server's own message.
// Afterwards the server shows nothing changed, and no lock of the user's is
// held.
TEST_P(ServerWriteGuard, WritesBehindReadKeywordsAreRefusedByTheServer) {
  const std::string q = space_ + ".";
  run_side("CREATE SEQUENCE " + q + "s");
  run_side(mysql() ? "CREATE FUNCTION " + q + "f() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM " + q +
                         "t; RETURN 1; END"
                   : "CREATE FUNCTION " + q + "f() RETURNS int LANGUAGE sql AS 'DELETE FROM " + q + "t RETURNING 1'");
  struct Case {
    std::string sql;  // a statement, or with `filter` a row filter
    bool filter;
    std::string message;
  };
  const std::string keyword = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";
  const std::string read_only = "Error 1792 (25006): Cannot execute statement in a READ ONLY transaction";
  auto pg = [](const std::string& what) {
    return "ERROR: cannot execute " + what + " in a read-only transaction (SQLSTATE 25006)";
  };
  const std::vector<Case> cases =
      mysql() ? std::vector<Case>{
                    {"/*!50000 DELETE FROM t */ DESC t", false, keyword},
                    {"/*M!100000 UPDATE t SET a = 5 */ DESC t", false, keyword},
                    {"DELETE FROM t", false, keyword},
                    {"SELECT f()", false, read_only},
                    {"SELECT NEXTVAL(s)", false, read_only},
                    {"SELECT SETVAL(s, 100)", false, read_only},
                    {"f() = 1", true, read_only},
                }
              : std::vector<Case>{
                    {"WITH d AS (DELETE FROM " + q + "t RETURNING *) SELECT * FROM d", false, pg("SELECT")},
                    {"EXPLAIN ANALYZE DELETE FROM " + q + "t", false, pg("DELETE")},
                    {"SELECT * INTO " + q + "t2 FROM " + q + "t", false, pg("SELECT INTO")},
                    {"SELECT setval('" + q + "s', 100)", false, pg("setval()")},
                    {"SELECT nextval('" + q + "s')", false, pg("nextval()")},
                    {"SELECT " + q + "f()", false, pg("DELETE")},
                    {q + "f() = 1", true, pg("DELETE")},
                };
  for (const auto& c : cases) {
    auto a = c.filter ? filtered(c.sql) : query(c.sql);
    EXPECT_EQ(a.status, 400) << c.sql << ": " << a.body.dump();
    EXPECT_EQ(a.message(), c.message) << c.sql;
  }

  EXPECT_EQ(side_value("SELECT COUNT(*) FROM " + q + "t"), sql::Value(2));
  if (mysql()) {
    EXPECT_EQ(side_value("SELECT NEXTVAL(" + q + "s)"), sql::Value(1)) << "the sequence was never advanced";
  } else {
    EXPECT_EQ(side_value("SELECT last_value::text || is_called::text FROM " + q + "s"), sql::Value("1false"));
    EXPECT_EQ(side_value("SELECT count(*) FROM pg_tables WHERE schemaname = '" + space_ + "' AND tablename = 't2'"),
              sql::Value(0));
  }

  // Reads still work, filters included.
  EXPECT_EQ(rows_of(query("SELECT COUNT(*) FROM " + q + "t")), (json{{2}}));
  auto page = filtered("a > 1");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.data()["total"], 1);

  // A read can still take a session lock; it must not outlive its request.
  const std::string key = std::to_string(4400000 + ::getpid() % 1000000);
  const std::string lock = mysql() ? "SELECT GET_LOCK('" + space_ + "', 0)" : "SELECT pg_advisory_lock(" + key + ")";
  ASSERT_EQ(query(lock).status, 200);
  EXPECT_EQ(side_value(mysql() ? "SELECT IS_USED_LOCK('" + space_ + "') IS NULL"
                               : "SELECT count(*) = 0 FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key),
            mysql() ? sql::Value(1) : sql::Value(true));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerWriteGuard, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

// MariaDB writes the result of SELECT ... INTO OUTFILE / DUMPFILE into a
// file on its own host, read-only transaction or not. With allow_write_sql =
// false every path that carries the user's SQL refuses it before it reaches
// the server: the editor, an SQL file, an export's statement and filter, the
// data grid's filter. The server then has no such file (LOAD_FILE, which
// reads as the server, finds nothing), while the same statement on a pool
// of the test's own does write one.
class ServerFileGuard : public ServerWriteGuard {
 protected:
  std::string path(const std::string& what) { return "/tmp/" + space_ + "_" + what; }
  bool written(const std::string& file) {
    return !side_value("SELECT LOAD_FILE('" + file + "')").is_null();
  }
};

TEST_P(ServerFileGuard, IntoOutfileIsRefusedOnEveryPath) {
  const std::string refused = std::string(db::kServerFileRefused);
  const std::string keyword = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";

  // The probe sees what the server writes.
  const std::string control = path("control");
  run_side("SELECT a FROM " + space_ + ".t INTO OUTFILE '" + control + "'");
  EXPECT_TRUE(written(control));
  std::error_code ignored;
  std::filesystem::remove(control, ignored);

  auto statement = query("SELECT a FROM t INTO/**/OUTFILE '" + path("query") + "'");
  EXPECT_EQ(statement.status, 400) << statement.body.dump();
  EXPECT_EQ(statement.message(), keyword);

  auto executable = query("SELECT a FROM t /*!INTO DUMPFILE '" + path("exec") + "' */");
  EXPECT_EQ(executable.status, 400) << executable.body.dump();

  api::Request req = make_request("POST", "/api/v1" + base_ + "/sql-file/execute",
                                  form("f.sql", "SELECT 1;\nSELECT a FROM t INTO OUTFILE '" + path("script") + "';\n"),
                                  {{"Authorization", "Bearer " + token_}, {"Content-Type", kType}});
  api::Response run = router_->handle(req, Context::background());
  EXPECT_EQ(run.status, 400) << run.body;
  EXPECT_FALSE(run.stream);
  EXPECT_NE(run.body.find("脚本里有 1 条写语句"), std::string::npos) << run.body;

  auto export_statement = call("POST", base_ + "/export",
                               json{{"scope", "query"}, {"statement", "SELECT * FROM t INTO OUTFILE '" + path("es") + "'"}});
  EXPECT_EQ(export_statement.status, 400) << export_statement.body.dump();
  EXPECT_EQ(export_statement.message(), refused);

  auto export_filter = call("POST", base_ + "/export",
                            json{{"scope", "table"}, {"table", "t"}, {"filter", "1 INTO OUTFILE '" + path("ef") + "'"}});
  EXPECT_EQ(export_filter.status, 400) << export_filter.body.dump();
  EXPECT_EQ(export_filter.message(), refused);

  auto grid = filtered("1 INTO OUTFILE '" + path("grid") + "' -- ");
  EXPECT_EQ(grid.status, 400) << grid.body.dump();
  EXPECT_EQ(grid.message(), refused);

  for (const char* what : {"query", "exec", "script", "es", "ef", "grid"}) EXPECT_FALSE(written(path(what))) << what;

  // A string that merely shows the words is a read like any other.
  EXPECT_EQ(rows_of(query("SELECT '/* INTO OUTFILE */'")), (json{{"/* INTO OUTFILE */"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerFileGuard, ::testing::Values("mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumio::testing
