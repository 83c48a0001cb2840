// Running an uploaded script through the service's router on MariaDB and
// PostgreSQL: the event stream, what stays in the database after a failing
// statement with and without a transaction, file picking, the PostgreSQL
// schema, the row cap of a query, and the write guard. Plus, through the real
// executable, a client that leaves mid-run on either engine: the running
// statement must stop on the server and nothing be committed; and a mysqldump
// replayed into a fresh database.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "api_fixture.hpp"
#include "event_stream.hpp"
#include "integration/cmd/process.hpp"
#include "running_lumio.hpp"
#include "support/multipart_form.hpp"
#include "support/zip_builder.hpp"
#include "support/paths.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

class SqlFileExecute : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    if (HasFatalFailure()) return;
    id_ = create(server_input(GetParam(), unique_name("conn")));
    ASSERT_GT(id_, 0);
    // MariaDB connections have no default database: the tables live in one of their own.
    table_ = unique_name("lumio_script");
    if (mysql()) {
      database_ = unique_name("lumio_script_db");
      ASSERT_EQ(query("CREATE DATABASE " + database_).status, 200);
      table_ = database_ + "." + table_;
    }
  }
  void TearDown() override {
    (void)query(mysql() ? "DROP DATABASE IF EXISTS " + database_ : "DROP TABLE IF EXISTS " + table_);
    ApiFixture::TearDown();
  }
  bool mysql() const { return GetParam() == "mysql"; }

  // A statement through the query endpoint, as the editor sends it.
  Answer query(const std::string& sql) {
    return call("POST", "/connections/" + std::to_string(id_) + "/query", json{{"database", ""}, {"sql", sql}});
  }
  std::vector<json> rows(const std::string& sql) {
    auto a = query(sql);
    EXPECT_EQ(a.status, 200) << sql << ": " << a.body.dump();
    return a.data().value("rows", std::vector<json>{});
  }

  struct Run {
    int status = 0;
    json error;  // the envelope when the request was refused before the stream
    std::string content_type;
    std::vector<Event> events;
  };
  Run execute(const std::string& body) {
    api::Request req = make_request("POST", "/api/v1/connections/" + std::to_string(id_) + "/sql-file/execute",
                                    body, {{"Authorization", "Bearer " + token_}, {"Content-Type", kType}});
    api::Response res = router_->handle(req, Context::background());
    Run run{res.status, {}, res.headers.get("Content-Type"), {}};
    if (!res.stream) {
      run.error = json::parse(res.body, nullptr, false);
      return run;
    }
    CollectWriter w;
    res.stream(w);
    run.events = parse_events(w.text);
    return run;
  }

  std::int64_t id_ = 0;
  std::string database_;  // MariaDB only
  std::string table_;
};

TEST_P(SqlFileExecute, ThirdOfFiveFails) {
  // The failing third statement is a duplicate key; a transaction keeps
  // nothing of the first two, without one both inserts stay.
  ASSERT_EQ(query("CREATE TABLE " + table_ + " (id INT PRIMARY KEY)").status, 200);
  const std::string script = "INSERT INTO " + table_ + " VALUES (1);\nINSERT INTO " + table_ +
                             " VALUES (2);\nINSERT INTO " + table_ + " VALUES (1);\nINSERT INTO " + table_ +
                             " VALUES (3);\nSELECT 1;\n";
  for (const std::string transaction : {"", " FALSE "}) {
    SCOPED_TRACE("transaction=" + transaction);
    ASSERT_EQ(query("DELETE FROM " + table_).status, 200);
    auto run = execute(form("five.sql", script, {{"transaction", transaction}}));
    ASSERT_EQ(run.status, 200) << run.error.dump();
    EXPECT_EQ(run.content_type, "text/event-stream; charset=utf-8");
    ASSERT_EQ(names_of(run.events), (std::vector<std::string>{"start", "statement", "statement", "statement", "done"}));
    const bool tx = transaction.empty();
    EXPECT_EQ(run.events[0].data["total"], 5);
    EXPECT_EQ(run.events[0].data["transaction"], tx);
    EXPECT_EQ(run.events[1].data, (json{{"index", 1}, {"file", "five.sql"}, {"line", 1},
                                        {"statement", "INSERT INTO " + table_ + " VALUES (1)"}, {"kind", "exec"},
                                        {"rows", 0}, {"affected", 1}, {"truncated", false},
                                        {"duration_ms", run.events[1].data["duration_ms"]},
                                        {"bytes_done", script.find('\n')},
                                        {"elapsed_ms", run.events[1].data["elapsed_ms"]}}));
    const json& third = run.events[3].data;
    EXPECT_EQ(third["index"], 3);
    EXPECT_EQ(third["line"], 3);
    EXPECT_EQ(third["kind"], "");
    EXPECT_FALSE(third.value("error", "").empty()) << third.dump();
    const json& done = run.events[4].data;
    EXPECT_EQ(done["total"], 5);
    EXPECT_EQ(done["succeeded"], 2);
    EXPECT_EQ(done["failed"], 1);
    EXPECT_EQ(done["rolled_back"], tx);
    EXPECT_EQ(done["rows_copied"], 0);
    EXPECT_EQ(done["bytes_done"], third["bytes_done"]);
    EXPECT_EQ(rows("SELECT id FROM " + table_ + " ORDER BY id"), tx ? std::vector<json>{} : (std::vector<json>{{1}, {2}}));
  }
  EXPECT_EQ(log_.count("执行 SQL 文件"), 2);
}

// Bytes that are not UTF-8 (a Latin-1 comment, an entry name in GBK) are
// sent as they are and shown with U+FFFD: every event stays valid JSON, the
// run goes on, and no error of lumio's own poses as the client leaving.
TEST_P(SqlFileExecute, TextsThatAreNotUtf8) {
  ASSERT_EQ(query("CREATE TABLE " + table_ + " (id INT)").status, 200);
  const std::string script = "INSERT INTO " + table_ + " VALUES (1);\n/* caf\xE9 */ INSERT INTO " + table_ +
                             " VALUES (2);\nINSERT INTO " + table_ + " VALUES (3);\n";
  auto run = execute(form("\xD6\xD0.sql", script));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  for (const auto& e : run.events) EXPECT_FALSE(e.data.is_discarded()) << e.name;
  ASSERT_GE(run.events.size(), 4u);
  EXPECT_EQ(run.events[0].data["file_name"], "\uFFFD\uFFFD.sql");
  EXPECT_EQ(run.events[2].data["statement"], "/* caf\uFFFD */ INSERT INTO " + table_ + " VALUES (2)");
  EXPECT_EQ(run.events[2].data["file"], "\uFFFD\uFFFD.sql");
  const json& done = run.events.back().data;
  for (const auto& e : run.events)
    if (e.name == "error") {
      EXPECT_NE(e.data["message"], "client connection closed");
    }
  if (mysql()) {
    // MariaDB takes the comment: all three ran.
    EXPECT_EQ(names_of(run.events), (std::vector<std::string>{"start", "statement", "statement", "statement", "done"}));
    EXPECT_EQ(done["succeeded"], 3);
  } else {
    // PostgreSQL refuses the bytes with its own message; the run says so.
    EXPECT_EQ(names_of(run.events), (std::vector<std::string>{"start", "statement", "statement", "done"}));
    EXPECT_NE(run.events[2].data.value("error", "").find("UTF8"), std::string::npos) << run.events[2].data.dump();
    EXPECT_EQ(done["failed"], 1);
  }
  EXPECT_EQ(done["succeeded"].get<int>() + done["failed"].get<int>(), run.events.size() - 2);
}

TEST_P(SqlFileExecute, PicksFilesAndCountsAcrossThem) {
  const std::string zip = make_zip({{"a.sql", "SELECT 1;\nSELECT 2;"},
                                    {"b.sql", "SELECT 3;"},
                                    {"c.sql", "SELECT 4;\nSELECT 5;"}});
  auto run = execute(form("s.zip", zip, {{"files", " c.sql "}, {"files", "a.sql"}}));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  ASSERT_EQ(run.events.size(), 6u);
  EXPECT_EQ(run.events[0].data["total"], 4);
  EXPECT_EQ(run.events[0].data["files"].size(), 2u);
  std::vector<std::pair<std::string, int>> seen;
  for (std::size_t i = 1; i <= 4; ++i) seen.emplace_back(run.events[i].data["file"], run.events[i].data["index"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a.sql", 1}, {"a.sql", 2}, {"c.sql", 3}, {"c.sql", 4}}));
  EXPECT_EQ(run.events[5].data["succeeded"], 4);

  auto none = execute(form("s.zip", zip, {{"files", "x.sql"}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error["message"], "文件里没有可执行的 SQL 语句");
}

TEST_P(SqlFileExecute, QueryRowsAreCapped) {
  const std::string series = mysql() ? "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5000) SELECT n FROM s"
                                     : "SELECT generate_series(1, 5000)";
  const std::string long_select = "SELECT '" + std::string(700, 'x') + "'";
  auto run = execute(form("q.sql", series + ";\n" + long_select + ";\n"));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  ASSERT_EQ(run.events.size(), 4u);
  const json& e = run.events[1].data;
  EXPECT_EQ(e["kind"], "rows");
  EXPECT_EQ(e["rows"], 1000);
  EXPECT_EQ(e["affected"], 1000);
  EXPECT_EQ(e["truncated"], true);
  EXPECT_EQ(run.events[2].data["statement"], long_select.substr(0, 600) + "…");
  EXPECT_EQ(run.events[2].data["rows"], 1) << run.events[2].data.value("error", "");
}

// Asked for, the first `results` queries carry their answer (columns, types,
// rows up to the cap) in their event; later queries and other statements
// only their counts, and the session is the run's own (a temporary table made
// by one statement is read by the next).
TEST_P(SqlFileExecute, RunReportsTheRowsOfItsFirstQueries) {
  const std::string tmp = mysql() ? database_ + ".run_tmp" : "run_tmp";
  const std::string script = "CREATE TEMPORARY TABLE " + tmp + " (n INT, t VARCHAR(10));\n"
                             "INSERT INTO " + tmp + " VALUES (1, 'a'), (2, NULL);\n"
                             "SELECT n, t FROM " + tmp + " ORDER BY n;\n"
                             "SELECT COUNT(*) AS c FROM " + tmp + ";\n"
                             "SELECT 'past the cap' AS x;\n";
  auto run = execute(form("editor.sql", script, {{"results", "2"}}));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  ASSERT_EQ(run.events.size(), 7u) << run.events.back().data.dump();
  EXPECT_FALSE(run.events[1].data.contains("result"));
  EXPECT_FALSE(run.events[2].data.contains("result"));
  const json& first = run.events[3].data["result"];
  EXPECT_EQ(first["kind"], "rows");
  EXPECT_EQ(first["columns"], (json{"n", "t"}));
  EXPECT_EQ(first["column_types"].size(), 2u);
  EXPECT_EQ(first["rows"], (json{{1, "a"}, {2, nullptr}}));
  EXPECT_EQ(first["statement"], "SELECT n, t FROM " + tmp + " ORDER BY n");
  EXPECT_EQ(run.events[4].data["result"]["rows"], (json{{2}}));
  EXPECT_FALSE(run.events[5].data.contains("result")) << "only the first two queries carry rows";
  EXPECT_EQ(run.events[5].data["rows"], 1);
  EXPECT_EQ(run.events[6].data["succeeded"], 5);

  // The rows follow the run's cap; without the field no event carries rows.
  const std::string series = mysql() ? "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1500) SELECT n FROM s"
                                     : "SELECT generate_series(1, 1500)";
  auto capped = execute(form("editor.sql", series + ";\n", {{"results", "20"}}));
  ASSERT_EQ(capped.events.size(), 3u);
  EXPECT_EQ(capped.events[1].data["result"]["rows"].size(), 1000u);
  EXPECT_EQ(capped.events[1].data["result"]["truncated"], true);
  auto plain = execute(form("editor.sql", script));
  for (const auto& e : plain.events) EXPECT_FALSE(e.data.contains("result")) << e.name;
}

TEST_P(SqlFileExecute, WritesRefused) {
  ASSERT_EQ(query("CREATE TABLE " + table_ + " (id INT)").status, 200);
  auto cfg = std::make_shared<config::Config>(*config_);
  cfg->server.allow_write_sql = false;
  handlers_->config = cfg;
  const std::string reads = "SELECT 1;\nWITH a AS (SELECT 2) SELECT * FROM a;\n" + std::string(mysql() ? "SHOW DATABASES;\n" : "SHOW search_path;\n");
  auto ok_run = execute(form("r.sql", reads));
  ASSERT_EQ(ok_run.status, 200) << ok_run.error.dump();
  EXPECT_EQ(ok_run.events.back().data["succeeded"], 3);

  auto refused = execute(form("w.sql", reads + "INSERT INTO " + table_ + " VALUES (1);\n"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error["message"], "当前配置禁止执行写操作 SQL（server.allow_write_sql = false），脚本里有 1 条写语句");
  if (!mysql()) {
    // A data-modifying WITH passes the keyword guard; the read-only session refuses it.
    auto sneaky = execute(form("s.sql", "WITH x AS (INSERT INTO " + table_ + " VALUES (2) RETURNING id) SELECT * FROM x;\n"));
    ASSERT_EQ(sneaky.status, 200) << sneaky.error.dump();
    EXPECT_EQ(sneaky.events.back().data["failed"], 1);
    // Large-object functions ignore read-only mode: a run that carried user
    // SQL is rolled back, so nothing stays, with or without a transaction.
    const std::string before = rows("SELECT COUNT(*) FROM pg_largeobject_metadata").at(0).at(0).dump();
    for (const char* tx : {"true", "false"}) {
      auto lo = execute(form("lo.sql", "SELECT lo_from_bytea(0, 'kept?');\nSELECT 1;\n", {{"transaction", tx}}));
      ASSERT_EQ(lo.status, 200) << lo.error.dump();
      EXPECT_EQ(lo.events.back().data["succeeded"], 2) << lo.events.back().data.dump();
      EXPECT_EQ(rows("SELECT COUNT(*) FROM pg_largeobject_metadata").at(0).at(0).dump(), before) << "transaction " << tx;
    }
  }
  handlers_->config = config_;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM " + table_), (std::vector<json>{{0}}));
}

TEST_P(SqlFileExecute, SchemaIsSetForTheRun) {
  const std::string schema = unique_name("lumio_sch");
  if (!mysql()) {
    ASSERT_EQ(query("CREATE SCHEMA " + schema).status, 200);
  }
  const std::string script = mysql() ? "SELECT 1;" : "SELECT current_schema();\nCREATE TABLE " + table_ + " (id INT);";
  for (const std::string transaction : {"true", "false"}) {
    SCOPED_TRACE("transaction=" + transaction);
    auto run = execute(form("s.sql", script, {{"schema", " " + schema + " "}, {"transaction", transaction}}));
    ASSERT_EQ(run.status, 200) << run.error.dump();
    EXPECT_EQ(run.events[0].data["schema"], schema);
    EXPECT_EQ(run.events.back().data["failed"], 0) << run.events.back().data.dump();
    if (mysql()) continue;
    // The table landed in the schema, not in public.
    EXPECT_EQ(rows("SELECT table_schema FROM information_schema.tables WHERE table_name = '" + table_ + "'"),
              (std::vector<json>{{schema}}));
    ASSERT_EQ(query("DROP TABLE " + schema + "." + table_).status, 200);
  }
  if (!mysql()) {
    // The sessions went back with the default search_path.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rows("SELECT current_schema()"), (std::vector<json>{{"public"}}));
    }
    EXPECT_EQ(query("DROP SCHEMA " + schema + " CASCADE").status, 200);
  }
}

// A mysqldump (with routines and triggers) of a database made by the official
// client, run through the endpoint into a fresh database, gives the same
// tables, rows, triggers and routines.
class SqlFileDump : public SqlFileExecute {};

TEST_P(SqlFileDump, MysqldumpReplaysIntoAFreshDatabase) {
  namespace fs = std::filesystem;
  const std::string source = unique_name("lumio_dump_src");
  const fs::path dir = fs::temp_directory_path() / unique_name("lumio-dump");
  fs::create_directories(dir);
  const std::vector<std::string> login = {"-h", server_env("LUMIO_TEST_MYSQL_HOST"), "-P", server_env("LUMIO_TEST_MYSQL_PORT"),
                                          "-u", server_env("LUMIO_TEST_MYSQL_USER"),
                                          "-p" + server_env("LUMIO_TEST_MYSQL_PASSWORD")};
  auto tool = [&](const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), login.begin(), login.end());
    Child c(exe, args, dir.string(), (dir / "out").string(), (dir / "err").string());
    EXPECT_EQ(c.wait(60s), 0) << exe << ": " << c.err();
    return c.out();
  };
  ASSERT_EQ(query("CREATE DATABASE " + source + " CHARACTER SET utf8mb4").status, 200);
  tool("/usr/bin/mariadb", {source, "-e", "source " + lumio::testing::fixtures_dir() + "/scripts/mysql_source.sql"});
  // A BLOB holding every byte value: mysqldump writes it as raw bytes
  // inside a string literal, which is no UTF-8 text.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += fmt::format("{:02X}", b);
  ASSERT_EQ(query("CREATE TABLE " + source + ".bin (id INT PRIMARY KEY, b BLOB)").status, 200);
  ASSERT_EQ(query("INSERT INTO " + source + ".bin VALUES (1, UNHEX('" + every_byte + "'))").status, 200);
  const std::string dump = tool("/usr/bin/mysqldump", {"--routines", "--triggers", "--skip-dump-date", source});
  ASSERT_NE(dump.find("CREATE DEFINER"), std::string::npos) << "no routine in the dump";

  auto run = execute(form("dump.sql", dump, {{"database", database_}}));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().name, "done");
  EXPECT_EQ(run.events.back().data["failed"], 0) << run.events.back().data.dump();
  EXPECT_EQ(run.events.back().data["succeeded"], run.events.back().data["total"]);

  // What a database holds, by name, without the database's own name.
  auto content = [&](const std::string& db) {
    json out = json::object();
    out["tables"] = rows("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = '" + db + "' ORDER BY 1");
    // Every row in full (the tables are small): stricter than a checksum.
    json data = json::array();
    for (const auto& t : out["tables"])
      if (t[1] == "BASE TABLE") data.push_back({t[0], rows("SELECT * FROM `" + db + "`.`" + t[0].get<std::string>() + "` ORDER BY 1")});
    out["rows"] = data;
    out["triggers"] = rows("SELECT trigger_name, event_object_table, action_statement FROM information_schema.triggers WHERE trigger_schema = '" + db + "' ORDER BY 1");
    out["routines"] = rows("SELECT routine_name, routine_type, routine_definition FROM information_schema.routines WHERE routine_schema = '" + db + "' ORDER BY 1");
    return out;
  };
  const json want = content(source);
  ASSERT_GE(want["rows"].size(), 3u) << want.dump();
  EXPECT_EQ(rows("SELECT HEX(b) FROM " + database_ + ".bin"), rows("SELECT HEX(b) FROM " + source + ".bin"));
  EXPECT_FALSE(want["rows"][0][1].empty());
  EXPECT_FALSE(want["triggers"].empty());
  EXPECT_FALSE(want["routines"].empty());
  EXPECT_EQ(content(database_), want);

  (void)query("DROP DATABASE IF EXISTS " + source);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlFileDump, ::testing::Values("mysql"));

// pg_dump's default plain format (\restrict, COPY blocks, sequences, a
// trigger), unedited, restored through the endpoint with and without a
// transaction gives the same rows, sequence state and triggers; a COPY
// whose row the server refuses leaves nothing behind.
class SqlFilePgDump : public SqlFileExecute {};

TEST_P(SqlFilePgDump, DefaultFormatRestoresAndABadRowRollsBack) {
  namespace fs = std::filesystem;
  const std::string schema = unique_name("lumio_pgdump");
  const fs::path dir = fs::temp_directory_path() / unique_name("lumio-pgdump");
  fs::create_directories(dir);
  std::vector<std::string> login = {"-h", server_env("LUMIO_TEST_PG_HOST"), "-p", server_env("LUMIO_TEST_PG_PORT"),
                                    "-U", server_env("LUMIO_TEST_PG_USER")};
  ::setenv("PGPASSWORD", server_env("LUMIO_TEST_PG_PASSWORD").c_str(), 1);
  const std::string dbname = rows("SELECT current_database()").at(0).at(0).get<std::string>();
  auto tool = [&](const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), login.begin(), login.end());
    Child c(exe, args, dir.string(), (dir / "out").string(), (dir / "err").string());
    EXPECT_EQ(c.wait(60s), 0) << exe << ": " << c.err();
    return c.out();
  };
  const std::string s = schema;
  tool("/usr/bin/psql", {"-v", "ON_ERROR_STOP=1", "-d", dbname, "-c",
                         "CREATE SCHEMA " + s + "; CREATE TABLE " + s + ".items (id serial PRIMARY KEY, name text, data bytea);"
                         "CREATE TABLE " + s + ".log (id serial PRIMARY KEY, msg text);"
                         "CREATE FUNCTION " + s + ".log_it() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO " + s +
                         ".log (msg) VALUES (NEW.name); RETURN NEW; END$$;"
                         "CREATE TRIGGER items_ai AFTER INSERT ON " + s + ".items FOR EACH ROW EXECUTE FUNCTION " + s + ".log_it();"
                         "INSERT INTO " + s + ".items (name, data) VALUES ('a;b', '\\x00ff'), (E'multi\\nline\\t\\\\ $$', NULL),"
                         "('-- not; a comment', '\\x0102'), (E'\\\\.', NULL);"});
  const std::string dump = tool("/usr/bin/pg_dump", {"-n", s, dbname});
  ASSERT_NE(dump.find("\\restrict "), std::string::npos);
  ASSERT_NE(dump.find(" FROM stdin;\n"), std::string::npos);

  auto content = [&] {
    json out = json::object();
    out["items"] = rows("SELECT id, name, encode(data, 'hex') FROM " + s + ".items ORDER BY 1");
    out["log"] = rows("SELECT id, msg FROM " + s + ".log ORDER BY 1");
    out["seq"] = rows("SELECT last_value, is_called FROM " + s + ".items_id_seq");
    out["triggers"] = rows("SELECT trigger_name, action_statement FROM information_schema.triggers WHERE trigger_schema = '" + s + "'");
    return out;
  };
  const json want = content();
  ASSERT_EQ(want["items"].size(), 4u) << want.dump();
  for (const char* tx : {"true", "false"}) {
    ASSERT_EQ(query("DROP SCHEMA " + s + " CASCADE").status, 200);
    auto run = execute(form("dump.sql", dump, {{"transaction", tx}}));
    ASSERT_EQ(run.status, 200) << run.error.dump();
    ASSERT_FALSE(run.events.empty());
    const json& start = run.events.front().data;
    EXPECT_EQ(start["copy_rows"], 8) << start.dump();  // 4 items, 4 log rows
    EXPECT_EQ(start["bytes"], dump.size());
    const json& done = run.events.back().data;
    EXPECT_EQ(done["failed"], 0) << done.dump();
    EXPECT_EQ(done["succeeded"], done["total"]);
    EXPECT_EQ(done["rows_copied"], 8);
    EXPECT_EQ(done["bytes_done"], dump.size());
    bool copy_seen = false;
    for (const auto& e : run.events)
      if (e.name == "statement" && e.data["statement"].get<std::string>().find("\nCOPY " + s + ".items (") != std::string::npos) {
        copy_seen = true;
        EXPECT_EQ(e.data["affected"], 4);
        EXPECT_EQ(e.data["kind"], "exec");
      }
    EXPECT_TRUE(copy_seen);
    EXPECT_EQ(content(), want) << "transaction " << tx;
  }
  ASSERT_EQ(query("DROP SCHEMA " + s + " CASCADE").status, 200);

  // The second row is no integer: the server's message names the COPY's
  // row, the event the COPY's line, and the transaction keeps nothing.
  const std::string bad = "CREATE TABLE " + table_ + " (a int);\nCOPY " + table_ + " FROM stdin;\n1\nnot a number\n\\.\n";
  auto run = execute(form("bad.sql", bad));
  ASSERT_EQ(run.status, 200) << run.error.dump();
  ASSERT_EQ(names_of(run.events), (std::vector<std::string>{"start", "statement", "statement", "done"}));
  EXPECT_EQ(run.events[2].data["line"], 2);
  EXPECT_NE(run.events[2].data["error"].get<std::string>().find("line 2"), std::string::npos) << run.events[2].data.dump();
  EXPECT_EQ(run.events[3].data["rolled_back"], true);
  EXPECT_EQ(query("SELECT 1 FROM " + table_).status, 400);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlFilePgDump, ::testing::Values("postgres"));

// A client that closes its socket while a 30-second sleep runs: the statement
// is cancelled on the server within seconds and the transaction's insert is
// gone. Per engine: the sleep, and the count of sessions still running it.
struct Leaving {
  std::string engine;
  std::string sleep;
  std::string running;  // %s: the marker; sessions other than the asking one
};

class SqlFileExecuteDisconnect : public ::testing::TestWithParam<Leaving> {};

TEST_P(SqlFileExecuteDisconnect, StopsTheStatementAndRollsBack) {
  namespace fs = std::filesystem;
  const Leaving& p = GetParam();
  auto lumio = start_lumio("lumio-sqlrun");
  ASSERT_FALSE(lumio.token.empty());
  const std::string& root = lumio.root;
  const int port = lumio.port;
  Child& child = *lumio.child;
  const std::string& token = lumio.token;
  ASSERT_EQ(http(port, "POST", "/api/v1/connections", server_input(p.engine, "conn").dump(), token).status, 201);
  auto sql = [&](const std::string& text) {
    auto r = http(port, "POST", "/api/v1/connections/1/query", json{{"database", ""}, {"sql", text}}.dump(), token);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return json::parse(r.body, nullptr, false)["data"]["rows"];
  };
  // MariaDB connections have no default database: the table lives in one of its own.
  const std::string database = p.engine == "mysql" ? unique_name("lumio_gone_db") : "";
  if (!database.empty()) sql("CREATE DATABASE " + database);
  const std::string table = (database.empty() ? "" : database + ".") + unique_name("lumio_gone");
  sql("CREATE TABLE " + table + " (id INT)");
  const std::string marker = unique_name("lumio_sleep");
  const std::string body = form("gone.sql", "INSERT INTO " + table + " VALUES (1);\nSELECT " + p.sleep + ", '" + marker + "';\n");

  const int fd = post_on_socket(port, "/api/v1/connections/1/sql-file/execute", token, kType, body);
  ASSERT_GE(fd, 0);
  // Wait for the insert's event: the sleep runs next.
  std::string seen;
  ASSERT_TRUE(read_until(fd, "event: statement", seen)) << seen;
  // The marker followed by a quote matches the sleep's text, not this query's.
  const std::string running = fmt::format(fmt::runtime(p.running), marker + "''");
  bool started = false;
  for (int i = 0; i < 50 && !started; ++i) {
    started = sql(running) == json{{1}};
    if (!started) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(started);
  ::close(fd);

  bool stopped = false;
  for (int i = 0; i < 50 && !stopped; ++i) {
    std::this_thread::sleep_for(100ms);
    stopped = sql(running) == json{{0}};
  }
  EXPECT_TRUE(stopped) << "the sleep still runs 5 s after the client left";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + table), json{{0}});
  sql(database.empty() ? "DROP TABLE " + table : "DROP DATABASE " + database);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.err();
  std::error_code ec;
  fs::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, SqlFileExecuteDisconnect,
    ::testing::Values(
        Leaving{"postgres", "pg_sleep(30)",
                "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%{}%'"},
        Leaving{"mysql", "SLEEP(30)",
                "SELECT COUNT(*) FROM information_schema.processlist WHERE command = 'Query' AND id <> CONNECTION_ID() AND info LIKE '%{}%'"}),
    [](const auto& info) { return info.param.engine; });

// A client that leaves while a COPY block is at the server: the COPY ends
// on the server and nothing of it stays. The COPY is held mid-data by a row
// another session inserted and has not committed (same key), so the test
// does not depend on the machine's speed.
TEST(SqlFileExecuteCopyDisconnect, EndsTheServersCopyAndRollsBack) {
  namespace fs = std::filesystem;
  auto lumio = start_lumio("lumio-copygone");
  ASSERT_FALSE(lumio.token.empty());
  const int port = lumio.port;
  const std::string& token = lumio.token;
  ASSERT_EQ(http(port, "POST", "/api/v1/connections", server_input("postgres", "conn").dump(), token).status, 201);
  auto sql = [&](const std::string& text) {
    auto r = http(port, "POST", "/api/v1/connections/1/query", json{{"database", ""}, {"sql", text}}.dump(), token);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return json::parse(r.body, nullptr, false)["data"]["rows"];
  };
  const std::string table = unique_name("lumio_copygone");
  sql("CREATE TABLE " + table + " (id INT PRIMARY KEY)");
  const std::string dbname = sql("SELECT current_database()")[0][0].get<std::string>();

  // The other session: key 500 inserted, not committed, for a while.
  const fs::path dir = fs::temp_directory_path() / unique_name("lumio-copygone");
  fs::create_directories(dir);
  ::setenv("PGPASSWORD", server_env("LUMIO_TEST_PG_PASSWORD").c_str(), 1);
  const std::string marker = unique_name("lumio_holder");
  Child holder("/usr/bin/psql", {"-h", server_env("LUMIO_TEST_PG_HOST"), "-p", server_env("LUMIO_TEST_PG_PORT"), "-U",
                                 server_env("LUMIO_TEST_PG_USER"), "-d", dbname, "-c",
                                 "BEGIN; INSERT INTO " + table + " VALUES (500); SELECT pg_sleep(60), '" + marker + "';"},
               dir.string(), (dir / "out").string(), (dir / "err").string());
  auto count = [&](const std::string& where) {
    return sql("SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND " + where)[0][0].get<int>();
  };
  bool holding = false;
  for (int i = 0; i < 100 && !holding; ++i) {
    holding = count("query LIKE '%" + marker + "''%' AND state = 'active'") == 1;
    if (!holding) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(holding);

  std::string dump = "COPY " + table + " (id) FROM stdin;\n";
  for (int i = 1; i <= 1000; ++i) dump += std::to_string(i) + "\n";
  dump += "\\.\n";
  const std::string body = form("copy.sql", dump);
  const int fd = post_on_socket(port, "/api/v1/connections/1/sql-file/execute", token, kType, body);
  ASSERT_GE(fd, 0);
  const std::string copying = "query LIKE 'COPY " + table + "%' AND state = 'active'";
  bool waiting = false;
  for (int i = 0; i < 100 && !waiting; ++i) {
    waiting = count(copying + " AND wait_event_type = 'Lock'") == 1;
    if (!waiting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(waiting) << "the COPY never reached the held row";
  ::close(fd);

  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::this_thread::sleep_for(100ms);
    ended = count(copying) == 0;
  }
  EXPECT_TRUE(ended) << "the server's COPY still runs 10 s after the client left";
  // The holder's session ends (the server would sleep on without its
  // client) and takes its row along; the COPY kept nothing.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '%" + marker + "''%'");
  (void)holder.wait(15s);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = count("query LIKE '%" + marker + "''%'") == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + table), json{{0}});
  sql("DROP TABLE " + table);

  lumio.child->signal(SIGTERM);
  EXPECT_EQ(lumio.child->wait(15s), 0) << lumio.child->err();
  std::error_code ec;
  fs::remove_all(lumio.root, ec);
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlFileExecute, ::testing::Values("mysql", "postgres"));

}  // namespace
}  // namespace lumio::testing
