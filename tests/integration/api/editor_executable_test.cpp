// Statements that the SQL editor cannot run as sent, through the real
// executable against the real PostgreSQL: a COPY that streams data between
// client and server answers at once with a message of its own, leaving no
// thread of lumio busy and no server session waiting; a statement, filter
// or name holding a NUL byte is refused on every path before any server
// sees it, and the table keeps its rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api_fixture.hpp"
#include "base/text.hpp"
#include "integration/cmd/process.hpp"
#include "integration/db/sql_fixture.hpp"
#include "running_lumio.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNulRefused = "SQL 语句包含 NUL 字节（\\0），已拒绝执行";

// CPU time (user + system) the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted after its ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

class EditorExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    lumio_ = start_lumio("lumio-editor", "query_timeout = 5\n");
    ASSERT_FALSE(lumio_.token.empty());
    json input = server_input("postgres", unique_name("pg"));
    input["database"] = "lumio_test";
    auto created = call("POST", "/api/v1/connections", input.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    base_ = "/api/v1/connections/" + std::to_string(json::parse(created.body)["data"]["id"].get<std::int64_t>());
    side_ = db::itest::open_pool(db::itest::server("postgres"), "lumio_test");
    ASSERT_TRUE(side_);
    schema_ = unique_name("lumio_editor");
    for (const std::string& sql : {"CREATE SCHEMA " + schema_, "CREATE TABLE " + schema_ + ".t (id int)",
                                   "INSERT INTO " + schema_ + ".t SELECT generate_series(1, 5)"}) {
      auto r = side_->exec(db::itest::ctx(), sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
  }
  void TearDown() override {
    if (side_) {
      (void)side_->exec(db::itest::ctx(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      (void)side_->close();
    }
    if (lumio_.child) {
      lumio_.child->signal(SIGTERM);
      EXPECT_EQ(lumio_.child->wait(15s), 0) << lumio_.child->err();
    }
    std::filesystem::remove_all(lumio_.root);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http(lumio_.port, method, target, body, lumio_.token);
  }
  std::int64_t side_count(const std::string& sql) {
    std::int64_t n = -1;
    auto st = side_->query_row(db::itest::ctx(), sql).scan(n);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  static std::string message(const HttpResponse& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("message", "") : r.body;
  }

  RunningLumio lumio_;
  std::string base_, schema_;
  std::shared_ptr<sql::Pool> side_;
};

// Each COPY answers 400 with its message well within query_timeout (an
// answer that never comes shows as status 0 after the client's 10 s); then
// lumio uses no CPU, the server has no session left in the COPY, and the
// pooled session serves the next statement.
TEST_F(EditorExecutable, CopyAnswersAtOnceAndLeavesNothingBusy) {
  const std::string from_stdin =
      "COPY … FROM STDIN 需要随语句提供数据行，SQL 编辑器无法发送；请通过“运行 SQL 文件”执行（数据行紧随 COPY 语句，以 \\. "
      "结束）";
  const std::string to_stdout = "COPY … TO STDOUT 的输出无法在 SQL 编辑器中显示，请改用 SELECT 查询，或使用“导出”功能";
  const std::pair<std::string, std::string> cases[] = {
      {"COPY " + schema_ + ".t FROM stdin", from_stdin},
      {"copy " + schema_ + ".t (id) from STDIN with (format csv);", from_stdin},
      {"COPY " + schema_ + ".t TO STDOUT", to_stdout},
      {"COPY (SELECT id FROM " + schema_ + ".t) TO STDOUT WITH (FORMAT csv)", to_stdout},
  };
  for (const auto& [sql, want] : cases) {
    auto r = call("POST", base_ + "/query", json{{"sql", sql}}.dump());
    EXPECT_EQ(r.status, 400) << sql << ": " << r.body;
    EXPECT_EQ(message(r), want) << sql;
  }

  const long hz = ::sysconf(_SC_CLK_TCK);
  const long before = cpu_ticks(lumio_.child->pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(lumio_.child->pid()) - before;
  EXPECT_LT(used, hz / 10) << "lumio used " << used << " of " << hz << " ticks in the second after the answers";

  EXPECT_EQ(side_count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lumio' AND query ILIKE "
                       "'copy %" + schema_ + "%' AND state <> 'idle'"),
            0);
  auto next = call("POST", base_ + "/query", json{{"sql", "SELECT count(*) AS n FROM " + schema_ + ".t"}}.dump());
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(json::parse(next.body)["data"]["rows"], json::array({json::array({5})}));
}

// The NUL byte as a client sends it (JSON \u0000, %00 in a query string):
// every path answers the refusal, and nothing reaches the server.
TEST_F(EditorExecutable, NulBytesAreRefusedOnEveryPath) {
  const std::string table = schema_ + ".t";
  auto del = call("POST", base_ + "/query", R"({"sql":"DELETE FROM )" + table + R"(\u0000 WHERE id = 3"})");
  EXPECT_EQ(del.status, 400) << del.body;
  EXPECT_EQ(message(del), kNulRefused);
  EXPECT_EQ(side_count("SELECT count(*) FROM " + table), 5) << "the table keeps its rows";

  struct Case {
    std::string what, method, target, body;
  };
  const Case cases[] = {
      {"row filter", "GET",
       base_ + "/rows?database=lumio_test&schema=" + schema_ + "&table=t&filter=id%20%3D%203%00%20OR%20true", ""},
      {"export statement", "POST", base_ + "/export",
       R"({"scope":"query","statement":"SELECT * FROM )" + table + R"(\u0000; DELETE FROM )" + table + R"("})"},
      {"export filter", "POST", base_ + "/export",
       R"({"scope":"table","schema":")" + schema_ + R"(","table":"t","filter":"id = 3\u0000"})"},
      {"new schema", "POST", base_ + "/schemas",
       R"({"database":"lumio_test","schema":")" + schema_ + R"(_x\u0000y"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(message(r), kNulRefused) << c.what;
  }
  EXPECT_EQ(side_count("SELECT count(*) FROM " + table), 5);
  EXPECT_EQ(side_count("SELECT count(*) FROM pg_namespace WHERE nspname LIKE '" + schema_ + "_x%'"), 0);
}

}  // namespace
}  // namespace lumio::testing
