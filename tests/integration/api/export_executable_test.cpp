// Exports through the real executable and its socket transport: the ticket
// answer, the download's headers and bytes, single use, bad requests, a
// connection deleted before the download, the interruption line, and a
// client that goes away mid-download.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api_fixture.hpp"
#include "integration/cmd/process.hpp"
#include "running_lumio.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

std::string header(const HttpResponse& r, const std::string& name) {
  std::string lower = r.headers, want = name + ": ";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto p = lower.find("\r\n" + want);
  if (p == std::string::npos) return "";
  p += 2 + want.size();
  return r.headers.substr(p, r.headers.find("\r\n", p) - p);
}

class ExportExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    lumio_ = start_lumio("lumio-export");
    ASSERT_FALSE(lumio_.token.empty());
    auto created = call("POST", "/api/v1/connections", server_input("postgres", "pg").dump());
    ASSERT_EQ(created.status, 201) << created.body;
    id_ = json::parse(created.body)["data"]["id"].get<std::int64_t>();
    schema_ = unique_name("lumio_export");
    for (const std::string& sql :
         {"CREATE SCHEMA " + schema_,
          "CREATE TABLE " + schema_ + ".orders (id int PRIMARY KEY, note text, f float8)",
          "INSERT INTO " + schema_ + ".orders VALUES (1, 'a,b', 1e6), (2, NULL, 'NaN')",
          "CREATE TABLE " + schema_ + ".big AS SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 400000) g"}) {
      auto r = call("POST", base() + "/query", json{{"sql", sql}}.dump());
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  void TearDown() override {
    (void)call("POST", base() + "/query", json{{"sql", "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"}}.dump());
    if (lumio_.child) {
      lumio_.child->signal(SIGTERM);
      EXPECT_EQ(lumio_.child->wait(15s), 0) << lumio_.child->err();
    }
    std::filesystem::remove_all(lumio_.root);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http(lumio_.port, method, target, body, lumio_.token);
  }
  std::string base() const { return "/api/v1/connections/" + std::to_string(id_); }
  json ticket(const json& request) {
    auto r = call("POST", base() + "/export", request.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  }
  HttpResponse download(const std::string& url) { return http(lumio_.port, "GET", url); }  // no token
  // A download read slowly: the request and its first bytes, then nothing
  // more until the caller closes the socket. A small receive buffer makes
  // the export wait on this reader soon.
  int slow_download(const std::string& url) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(lumio_.port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    return fd;
  }
  // The statements running for this fixture's exports of `big` right now.
  int running_exports() {
    auto r = call("POST", base() + "/query",
                  json{{"sql", "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                                "state <> 'idle' AND strpos(query, '\"" + schema_ + "\".\"big\"') > 0"}}
                      .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return -1;
    return json::parse(r.body)["data"]["rows"][0][0].get<int>();
  }

  RunningLumio lumio_;
  std::int64_t id_ = 0;
  std::string schema_;
};

TEST_F(ExportExecutable, TicketThenOneDownload) {
  auto res = call("POST", base() + "/export",
                  json{{"scope", "table"}, {"schema", schema_}, {"table", "orders"}, {"format", "CSV"}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const json data = json::parse(res.body)["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_in", "filename", "format", "ticket", "url"}));
  EXPECT_EQ(data["expires_in"], 120);
  EXPECT_EQ(data["filename"], "orders.csv");
  EXPECT_EQ(data["format"], "csv");
  const std::string t = data["ticket"];
  EXPECT_EQ(data["url"], "/api/v1/export/download?ticket=" + t);

  // Blanks around the ticket are ignored; the second use fails.
  auto file = download("/api/v1/export/download?ticket=%20" + t + "%20");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(header(file, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(header(file, "Content-Disposition"), "attachment; filename=\"orders.csv\"; filename*=UTF-8''orders.csv");
  EXPECT_EQ(header(file, "Cache-Control"), "no-store");
  EXPECT_EQ(file.body, "\xEF\xBB\xBFid,note,f\n1,\"a,b\",1e+06\n2,,NaN\n");
  auto again = download(data["url"]);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"code":40100,"message":"下载链接已失效，请重新发起导出"})");
}

TEST_F(ExportExecutable, RefusalsMakeNoTicket) {
  struct Case {
    json request;
    std::string message;
  };
  const Case cases[] = {
      {{{"scope", "redis-key"}}, "不支持的导出范围 \"redis-key\""},
      {{{"scope", "objects"}}, "PostgreSQL 请按模式（schema）导出：一个库里可能有多个模式，库级导出没有明确边界"},
      {{{"scope", "query"}, {"statement", "DELETE FROM x"}}, "只能导出会返回结果集的语句"},
      {{{"scope", "table"}, {"table", "t"}, {"tables", "x"}},
       "请求体解析失败: cannot unmarshal string into field tables of type []string"},
      {{{"scope", "objects"}, {"schema", "public"}, {"kinds", {"tables", "events"}}},
       "对象类型 \"events\" 无效，可选 tables | views | materialized_views | sequences | types | routines | triggers | rules"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", base() + "/export", c.request.dump());
    EXPECT_EQ(r.status, 400) << c.request;
    EXPECT_EQ(json::parse(r.body)["code"], 40000);
    EXPECT_EQ(json::parse(r.body)["message"], c.message);
  }
  auto missing = call("POST", "/api/v1/connections/999999/export", json{{"table", "t"}}.dump());
  EXPECT_EQ(missing.status, 400) << missing.body;
}

// The export dialog's counts: every kind of the engine in its order, zero
// included; a PostgreSQL database without a schema is refused plainly.
TEST_F(ExportExecutable, ObjectKindCounts) {
  auto r = call("GET", base() + "/export/objects?schema=" + schema_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"].dump(),
            R"({"kinds":[{"count":2,"kind":"tables"},{"count":0,"kind":"views"},{"count":0,"kind":"materialized_views"},)"
            R"({"count":0,"kind":"sequences"},{"count":0,"kind":"types"},{"count":0,"kind":"routines"},)"
            R"({"count":0,"kind":"triggers"},{"count":0,"kind":"rules"}]})");
  auto no_schema = call("GET", base() + "/export/objects");
  EXPECT_EQ(no_schema.status, 400) << no_schema.body;
  EXPECT_EQ(json::parse(no_schema.body)["message"],
            "PostgreSQL 请按模式（schema）导出：一个库里可能有多个模式，库级导出没有明确边界");
}

TEST_F(ExportExecutable, FailuresAfterTheHeadersEndTheFile) {
  // JSON cannot hold NaN: the file ends with the interruption line, not with invalid JSON.
  json t = ticket({{"scope", "query"}, {"format", "json"}, {"statement", "SELECT f FROM " + schema_ + ".orders ORDER BY id"}});
  auto file = download(t["url"]);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(header(file, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(file.body, "\n-- 导出中断: JSON 无法表示数值 NaN，请改用 CSV 或 SQL 格式导出\n");

  // A filter with a second statement: one statement per call.
  t = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "orders"}, {"filter", "true; DROP TABLE x"}});
  file = download(t["url"]);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body.starts_with("\n-- 导出中断: ")) << file.body;

  // A table that vanished.
  t = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "gone"}, {"format", "sql"}, {"include_data", true}});
  file = download(t["url"]);
  EXPECT_TRUE(file.body.ends_with(" 不存在\n")) << file.body;
  EXPECT_NE(file.body.find("\n-- 导出中断: "), std::string::npos);
}

TEST_F(ExportExecutable, DeletedConnectionAndRacingDownloads) {
  auto other = call("POST", "/api/v1/connections", server_input("postgres", unique_name("pg")).dump());
  ASSERT_EQ(other.status, 201);
  const auto other_id = json::parse(other.body)["data"]["id"].get<std::int64_t>();
  auto r = call("POST", "/api/v1/connections/" + std::to_string(other_id) + "/export",
                json{{"scope", "query"}, {"statement", "SELECT 1"}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string url = json::parse(r.body)["data"]["url"];
  ASSERT_EQ(call("DELETE", "/api/v1/connections/" + std::to_string(other_id)).status, 200);
  auto gone = download(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"code":40400,"message":"记录不存在"})");

  for (int round = 0; round < 5; ++round) {
    json t = ticket({{"scope", "query"}, {"statement", "SELECT 1 AS one"}});
    std::atomic<int> ok{0}, refused{0};
    auto get = [&] {
      auto res = download(t["url"]);
      if (res.status == 200 && res.body == "\xEF\xBB\xBFone\n1\n") ++ok;
      if (res.status == 401) ++refused;
    };
    std::thread a(get), b(get);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

// Exports take their connections from a bounded share of their own: with
// four slow downloads in flight the saved connection still lists tables and
// answers queries at once, and a fifth export is refused plainly instead of
// waiting. Once the readers are gone, exports run again.
TEST_F(ExportExecutable, SlowDownloadsLeaveBrowsingItsConnections) {
  std::vector<int> readers;
  for (int i = 0; i < 4; ++i) {
    json t = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "big"}});
    readers.push_back(slow_download(t["url"]));
  }
  int running = 0;
  for (int i = 0; i < 400 && running != 4; ++i) {
    running = running_exports();
    if (running != 4) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(running, 4);

  for (int round = 0; round < 3; ++round) {
    auto tables = call("GET", base() + "/tables?schema=" + schema_);
    EXPECT_EQ(tables.status, 200) << tables.body;
    EXPECT_NE(tables.body.find("\"orders\""), std::string::npos) << tables.body;
    auto one = call("POST", base() + "/query", json{{"sql", "SELECT 1 AS one"}}.dump());
    EXPECT_EQ(one.status, 200) << one.body;
    auto rows = call("GET", base() + "/rows?schema=" + schema_ + "&table=orders");
    EXPECT_EQ(rows.status, 200) << rows.body;
  }

  json fifth = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "orders"}});
  auto busy = download(fifth["url"]);
  EXPECT_EQ(busy.status, 400) << busy.body;
  EXPECT_NE(busy.body.find("同时进行的导出和 SQL 文件执行已达上限（4 个）"), std::string::npos) << busy.body;

  for (int fd : readers) ::close(fd);
  // The places come back as the exports notice their readers are gone.
  HttpResponse again;
  for (int i = 0; i < 600 && again.status != 200; ++i) {
    json t = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "orders"}});
    again = download(t["url"]);
    if (again.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find("a,b"), std::string::npos) << again.body;
}

TEST_F(ExportExecutable, ClientGoingAwayStopsTheServerQuery) {
  const std::string select = "SELECT * FROM \"" + schema_ + "\".\"big\"";
  json t = ticket({{"scope", "table"}, {"schema", schema_}, {"table", "big"}});
  // Read the first bytes of the download, then hang up.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(lumio_.port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET " + t["url"].get<std::string>() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  auto running = [&] {
    auto r = call("POST", base() + "/query",
                  json{{"sql", "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
                                "strpos(query, '" + select + "') > 0"}}
                      .dump());
    return json::parse(r.body)["data"]["rows"][0][0].get<int>();
  };
  // The headers go out before the export starts: wait until its query runs
  // (then it waits for this reader, who reads no more).
  int started = 0;
  for (int i = 0; i < 200 && started == 0; ++i) {
    started = running();
    if (started == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(started, 1);
  ::close(fd);
  int left = 1;
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    left = running();
  }
  EXPECT_EQ(left, 0);
}

// A MariaDB download whose reader stops for longer than the server's
// net_write_timeout (a browser waiting on its save dialog) still arrives
// complete: the export raises the limit for its own session. The server's
// default is lowered to 2 s here, so that the stall takes seconds; the
// export connection is saved after that, so its sessions start with it.
TEST_F(ExportExecutable, StalledReaderOnMariaDbGetsTheWholeFile) {
  const std::string db = unique_name("lumio_export_stall");
  auto save = [&](const std::string& name) {
    json input = server_input("mysql", db);
    input["name"] = name;
    auto created = call("POST", "/api/v1/connections", input.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return "/api/v1/connections/" + std::to_string(json::parse(created.body)["data"]["id"].get<std::int64_t>());
  };
  const std::string admin = save(db + " admin");
  auto sql = [&](const std::string& statement) {
    auto r = call("POST", admin + "/query", json{{"sql", statement}}.dump());
    EXPECT_EQ(r.status, 200) << statement << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  };
  sql("CREATE DATABASE " + db);
  sql("CREATE TABLE " + db + ".t (id INT PRIMARY KEY, pad VARCHAR(200))");
  // About 40 MB: more than every socket buffer on the way can hold, so the
  // server itself has to wait while the reader stands still.
  sql("INSERT INTO " + db + ".t SELECT seq, REPEAT('y', 200) FROM " + db + ".seq_1_to_200000");
  const json before = sql("SELECT @@GLOBAL.net_write_timeout");
  ASSERT_TRUE(before.contains("rows")) << before.dump();
  const json& was = before["rows"][0][0];
  const std::string old_timeout = was.is_string() ? was.get<std::string>() : was.dump();
  sql("SET GLOBAL net_write_timeout = 2");
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    sql("SET GLOBAL net_write_timeout = " + old_timeout);
    sql("DROP DATABASE IF EXISTS " + db);
  }};
  const std::string exporter = save(db + " export");

  auto r = call("POST", exporter + "/export", json{{"scope", "table"}, {"database", db}, {"table", "t"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = json::parse(r.body)["data"]["url"];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(lumio_.port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  raw.append(buf, static_cast<std::size_t>(n));
  std::this_thread::sleep_for(8s);  // four times the server's limit
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(raw.find("导出中断"), std::string::npos) << raw.substr(raw.size() - std::min<std::size_t>(raw.size(), 300));
  EXPECT_NE(raw.find("\n200000,yyyy"), std::string::npos) << raw.size() << " bytes";
}

// A MariaDB download whose client goes away while the server is still
// sending: the export stops its statement and resets its socket, so the
// server's thread does not stay behind in "Writing to net" with rows no one
// will read. The processlist is polled up to a generous limit.
TEST_F(ExportExecutable, AbandonedMariaDbExportLeavesNoServerThread) {
  const std::string db = unique_name("lumio_export_gone");
  json input = server_input("mysql", db);
  auto created = call("POST", "/api/v1/connections", input.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string conn = "/api/v1/connections/" + std::to_string(json::parse(created.body)["data"]["id"].get<std::int64_t>());
  auto sql = [&](const std::string& statement) {
    auto r = call("POST", conn + "/query", json{{"sql", statement}}.dump());
    EXPECT_EQ(r.status, 200) << statement << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  };
  sql("CREATE DATABASE " + db);
  struct Drop {
    std::function<void()> undo;
    ~Drop() { undo(); }
  } drop{[&] { sql("DROP DATABASE IF EXISTS " + db); }};
  sql("CREATE TABLE " + db + ".t (id INT PRIMARY KEY, pad VARCHAR(200))");
  // About 40 MB: more than the socket buffers on the way hold.
  sql("INSERT INTO " + db + ".t SELECT seq, REPEAT('z', 200) FROM " + db + ".seq_1_to_200000");
  auto threads = [&] {
    json rows = sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
                    "'SELECT % FROM `" + db + "`.`t`%'");
    if (!rows.contains("rows")) return -1;
    const json& v = rows["rows"][0][0];
    return v.is_string() ? std::stoi(v.get<std::string>()) : v.get<int>();
  };

  auto t = call("POST", conn + "/export", json{{"scope", "table"}, {"database", db}, {"table", "t"}}.dump());
  ASSERT_EQ(t.status, 200) << t.body;
  int fd = slow_download(json::parse(t.body)["data"]["url"]);
  int running = 0;
  for (int i = 0; i < 400 && running < 1; ++i) {
    running = threads();
    if (running < 1) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(running, 1);
  // The server is now blocked writing to a reader that reads no more.
  std::this_thread::sleep_for(500ms);
  ::close(fd);
  int left = 1;
  for (int i = 0; i < 600 && left != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    left = threads();
  }
  EXPECT_EQ(left, 0) << "the server still runs the abandoned export's statement";
}

}  // namespace
}  // namespace lumio::testing
