// The monitor endpoints against the real MariaDB, PostgreSQL and Redis: the
// dashboards' groups, the session lists with a session this test opened
// (and ends; no other session is ever touched), the statement statistics and
// their warning paths, and the refusals of the kill endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api_fixture.hpp"
#include "monitor_support.hpp"
#include "base/host.hpp"
#include "db/dialect.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/conn.hpp"
#include "redis/resp.hpp"
#include "sql/pool.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

// The group names and, per group, the item labels of a dashboard.
std::vector<std::string> labels(const json& metrics) {
  // Flattens the dashboard into one list: a group with two items becomes "#group", "item", "item".
  // Comparing such lists catches a missing, extra, renamed or moved entry at once.
  std::vector<std::string> out;
  for (const auto& g : metrics["groups"]) {
    out.push_back("#" + g["name"].get<std::string>());
    for (const auto& i : g["items"]) out.push_back(i["name"]);
  }
  return out;
}

class Monitor : public ApiFixture {
 protected:
  std::string base(std::int64_t id) { return "/connections/" + std::to_string(id) + "/monitor"; }

  // Polls the session list until `pred` holds for it (or gives up after a while).
  template <class Pred>
  json sessions_until(std::int64_t id, Pred pred) {
    // 100 rounds with a 100 ms pause give about 10 s plus the requests. The last list is returned
    // even when `pred` never held, so callers check their condition again.
    json list;
    for (int i = 0; i < 100; ++i) {
      auto a = call("GET", base(id) + "/sessions");
      EXPECT_EQ(a.status, 200) << a.body.dump();
      list = a.data();
      if (pred(list)) break;
      std::this_thread::sleep_for(100ms);
    }
    return list;
  }
  // Finds a session by a unique text in its "query" field, for tests that do not know the session
  // id beforehand. The first match wins; no match gives a null json.
  static json find_by_query(const json& list, const std::string& marker) {
    for (const auto& s : list)
      if (s["query"].get<std::string>().find(marker) != std::string::npos) return s;
    return nullptr;
  }
  // Ids are compared as strings, the form in which the endpoints list them and take them back.
  static bool has_id(const json& list, const std::string& id) {
    for (const auto& s : list)
      if (s["id"] == id) return true;
    return false;
  }
};

TEST_F(Monitor, DashboardsHaveTheirGroupsInOrder) {
  // The order matters beyond this test: other checks reach items by position, such as
  // groups[1].items[1] for the connection usage. Moving an entry here means adjusting those
  // indexes as well.
  const std::map<std::string, std::vector<std::string>> expected{
      {"mysql",
       {"#服务器", "版本", "已运行", "当前库", "字符集", "#连接", "当前连接", "连接占用率", "运行中", "累计连接",
        "#当前库", "数据 / 索引", "表数量", "估算行数", "慢查询累计", "#缓存与吞吐", "缓冲池命中率", "缓冲池大小",
        "平均 QPS", "发送 / 接收"}},
      {"postgres",
       {"#服务器", "版本", "启动时间", "已运行", "当前库", "#连接", "当前连接", "连接占用率", "活跃", "空闲",
        "#当前库", "库大小", "表数量", "提交 / 回滚", "平均 TPS", "#缓存与事务", "缓存命中率", "块读取 / 命中",
        "死锁", "冲突"}},
      {"redis",
       {"#服务器", "版本", "模式", "角色", "已运行", "#客户端", "已连接", "阻塞中", "累计连接", "被拒绝", "#内存",
        "已用内存", "峰值", "内存上限", "淘汰策略", "#命令与命中", "累计命令", "瞬时 OPS", "命中率", "过期 / 驱逐",
        "#当前 db", "db 序号", "key 数量"}},
  };
  for (const auto& [engine, want] : expected) {
    SCOPED_TRACE(engine);
    const std::int64_t id = create(server_input(engine, unique_name("mon")));
    auto a = call("GET", base(id) + "/metrics");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    const json m = a.data();
    EXPECT_EQ(m["engine"], engine);
    EXPECT_EQ(labels(m), want);
    // The key itself must be absent when nothing went wrong; an empty array would fail here. The
    // slow-query endpoint differs and answers with an empty array on the SQL engines.
    EXPECT_FALSE(m.contains("warnings")) << m.dump();
    // A timestamp to the second takes 10 characters for the date, 1 for the T, 8 for the time and
    // 1 for the Z, which makes 20; fractions or an offset only add to that.
    EXPECT_EQ(m["collected_at"].get<std::string>().size() >= 20, true) << m["collected_at"];
    // The key has to be in every item, including those that are no gauge; whether it holds a
    // number is checked separately below.
    for (const auto& g : m["groups"])
      for (const auto& i : g["items"]) EXPECT_TRUE(i.contains("ratio")) << i.dump();
    // The server's own figures: a version is always there, and the
    // connection usage is a real gauge on the SQL engines.
    EXPECT_FALSE(m["groups"][0]["items"][0]["value"].get<std::string>().empty());
    // Redis is left out because the item at this position is its count of blocked clients, not a
    // usage share.
    if (engine != "redis") {
      EXPECT_TRUE(m["groups"][1]["items"][1]["ratio"].is_number()) << m.dump();
    }
  }
}

TEST_F(Monitor, SqlSessionAppearsAndIsEnded) {
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const json input = server_input(engine, unique_name("mon"));
    const std::int64_t id = create(input);

    // A session of our own, busy with a sleeping statement that names itself.
    const model::Connection conn = model_of(input);
    auto dialect = db::dialect_for(conn.engine);
    ASSERT_TRUE(dialect);
    // model_of() was called without a database, so the dialect's default is used to have a
    // database to connect to.
    auto dsn = (*dialect)->dsn(conn, (*dialect)->default_database(conn));
    ASSERT_TRUE(dsn);
    auto pool = sql::Pool::open((*dialect)->driver_name(), *dsn);
    ASSERT_TRUE(pool) << pool.error().message();
    // The marker becomes the column alias and so part of the statement text, by which the session
    // list can be searched. Being unique, it does not match sleepers of other runs.
    const std::string marker = unique_name("lumio_mon_sleep");
    const std::string sleeper = engine == "mysql" ? "SELECT SLEEP(60) AS " + marker
                                                  : "SELECT pg_sleep(60) AS " + marker;
    // The 90 s exceed the 60 s of the sleep, so an early error points to the kill and not to an
    // expired context.
    const Context sleep_ctx = Context::background().with_timeout(90s);
    // The query blocks, so it runs on its own thread. Being ended can surface from query() itself
    // or only while the rows are read; both paths give a text that starts with "failed".
    auto sleeping = std::async(std::launch::async, [&] {
      auto rows = (*pool)->query(sleep_ctx, sleeper);
      if (!rows) return std::string("failed: ") + rows.error().message();
      while (rows->next()) {
      }
      return rows->err() ? std::string("failed: ") + rows->err()->message() : std::string("finished");
    });

    json mine = nullptr;
    // The predicate also stores the entry it finds in `mine`, so the returned list is not needed.
    // After giving up, `mine` is null and the next line stops the test.
    sessions_until(id, [&](const json& list) { return !(mine = find_by_query(list, marker)).is_null(); });
    ASSERT_FALSE(mine.is_null()) << "the sleeping session never showed up";
    const std::string sid = mine["id"];
    EXPECT_FALSE(mine["user"].get<std::string>().empty());
    // The start time is expected from PostgreSQL only; for MySQL the key must be missing
    // altogether.
    EXPECT_EQ(mine.contains("started_at"), engine == "postgres") << mine.dump();

    // The blanks around the id check that it is trimmed before use, while the answer repeats it
    // exactly as it was sent. "force" asks to end the session, not just its statement.
    auto killed = call("POST", base(id) + "/kill", json{{"session_id", " " + sid + " "}, {"force", true}});
    EXPECT_EQ(killed.status, 200) << killed.body.dump();
    EXPECT_EQ(killed.data(), (json{{"session_id", " " + sid + " "}, {"terminated", true}}));
    // get() waits for the thread. Had the sleep run its full time, the text would be "finished".
    EXPECT_EQ(sleeping.get().rfind("failed", 0), 0u) << "the sleeping statement was not ended";
    // The session may stay listed for a moment after the kill, so its absence is polled for and
    // then checked on the final list.
    const json after = sessions_until(id, [&](const json& list) { return !has_id(list, sid); });
    EXPECT_FALSE(has_id(after, sid)) << "session " << sid << " still on the server";
    // A successful kill leaves this entry in the log; KillRefusesBadIds relies on the same text to
    // show that refusals do not.
    EXPECT_NE(log_.text().find("msg=终止会话"), std::string::npos);
    (void)(*pool)->close();

    // The same id again: PostgreSQL says so itself, MySQL answers with its message.
    auto again = call("POST", base(id) + "/kill", json{{"session_id", sid}, {"force", true}});
    EXPECT_EQ(again.status, 400);
    if (engine == "postgres") {
      EXPECT_EQ(again.message(), "会话 " + sid + " 不存在或已结束");
    } else {
      // The wording is the server's own, so only the id is looked for in it.
      EXPECT_NE(again.message().find(sid), std::string::npos) << again.message();
    }
  }
}

TEST_F(Monitor, PostgresCancelKeepsTheSession) {
  const json input = server_input("postgres", unique_name("mon"));
  const std::int64_t id = create(input);
  const model::Connection conn = model_of(input);
  auto dialect = db::dialect_for(conn.engine);
  ASSERT_TRUE(dialect);
  auto pool = sql::Pool::open((*dialect)->driver_name(), *(*dialect)->dsn(conn, "postgres"));
  ASSERT_TRUE(pool);
  const std::string marker = unique_name("lumio_mon_cancel");
  // One session is taken out of the pool and kept, because the test must later ask the very
  // backend whose statement was cancelled.
  auto session = (*pool)->conn(Context::background());
  ASSERT_TRUE(session) << session.error().message();
  const Context ctx = Context::background().with_timeout(90s);
  // True only if the sleep came to its regular end; an error from query() or one met while reading
  // the rows gives false.
  auto sleeping = std::async(std::launch::async, [&] {
    auto r = (*session)->query(ctx, "SELECT pg_sleep(60) AS " + marker);
    if (!r) return false;
    while (r->next()) {
    }
    return !r->err();
  });
  json mine = nullptr;
  sessions_until(id, [&](const json& list) { return !(mine = find_by_query(list, marker)).is_null(); });
  ASSERT_FALSE(mine.is_null());
  const std::string sid = mine["id"];
  // Without "force" only the running statement is cancelled. SqlSessionAppearsAndIsEnded covers
  // the forced variant, which ends the session.
  auto cancelled = call("POST", base(id) + "/kill", json{{"session_id", sid}});
  EXPECT_EQ(cancelled.status, 200) << cancelled.body.dump();
  // get() does more than fetch the result: the thread has finished with the session after it, so
  // this thread may use the same connection again.
  EXPECT_FALSE(sleeping.get()) << "the statement should have been cancelled";
  // Only the statement stopped: the same backend still answers.
  auto pid = (*session)->query(ctx, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(pid->next());
  std::string same;
  ASSERT_TRUE(pid->scan(same));
  // The id from the session list equals the backend's process id, which shows that the connection
  // was not replaced after the cancel.
  EXPECT_EQ(same, sid);
  // The rows are closed before their session, and the session before the pool it came from.
  pid->close();
  (void)(*session)->close();
  (void)(*pool)->close();
}

TEST_F(Monitor, RedisClientAppearsAndIsEnded) {
  const json input = server_input("redis", unique_name("mon"));
  const std::int64_t id = create(input);
  const model::Connection conn = model_of(input);
  // A plain connection of the test's own: the pooled client closes a
  // connection that ran CLIENT SETNAME, so the name would vanish with it.
  const Context ctx = Context::background().with_timeout(30s);
  // A fixed point in time, shared by the dial and by every write and read below. After CLIENT ID
  // the connection is only held open, so the polling does not use it up.
  const auto deadline = redis::Conn::Clock::now() + 10s;
  auto raw = redis::Conn::dial(ctx, net::join_host_port(conn.host, conn.port), deadline, redis::Limits{});
  ASSERT_TRUE(raw) << raw.error().message();
  // Writes one command and reads its reply at once, so replies cannot get out of step with the
  // commands.
  auto send = [&](const std::vector<std::string>& args) {
    std::string out;
    redis::append_command(out, args);
    auto st = (*raw)->write_all(ctx, out, deadline);
    EXPECT_TRUE(st) << args[0];
    return (*raw)->read_reply(ctx, deadline, true);
  };
  auto auth = send({"AUTH", conn.username, conn.password});
  // A refusal by Redis is still a reply that was read successfully, so the read and the kind of
  // the reply are checked separately.
  ASSERT_TRUE(auth && auth->kind() != redis::Kind::Error) << "AUTH";
  const std::string name = unique_name("lumio_mon_client");
  auto named = send({"CLIENT", "SETNAME", name});
  ASSERT_TRUE(named && named->kind() != redis::Kind::Error) << "SETNAME";
  auto own = send({"CLIENT", "ID"});
  ASSERT_TRUE(own);
  const std::string cid = std::to_string(own->integer());

  json mine = nullptr;
  // For Redis the "query" field carries the client's name as "name=...", which makes the unique
  // name searchable like a statement marker.
  sessions_until(id, [&](const json& list) { return !(mine = find_by_query(list, "name=" + name)).is_null(); });
  ASSERT_FALSE(mine.is_null());
  // CLIENT ID gave the expected id on the connection itself, independently of the list under test.
  EXPECT_EQ(mine["id"], cid);
  EXPECT_EQ(mine["user"], conn.username);
  EXPECT_EQ(mine["database"], "db0");
  EXPECT_FALSE(mine.contains("started_at"));

  auto killed = call("POST", base(id) + "/kill", json{{"session_id", cid}});
  EXPECT_EQ(killed.status, 200) << killed.body.dump();
  // sessions_until() may give up with the client still listed, so has_id() is applied once more to
  // the list it returns.
  EXPECT_FALSE(has_id(sessions_until(id, [&](const json& l) { return !has_id(l, cid); }), cid));
  // An id that matches no client still succeeds.
  auto none = call("POST", base(id) + "/kill", json{{"session_id", cid}});
  EXPECT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(none.data()["terminated"], true);
}

TEST_F(Monitor, KillRefusesBadIds) {
  const std::int64_t id = create(server_input("postgres", unique_name("mon")));
  // The expected messages form three steps: a blank or missing id, an id that is no 64-bit
  // integer, and a number without a session. 99999999999999999999 exceeds 9223372036854775807 and
  // lands in the second step, while 2147483648, one more than 32 signed bits hold, lands in the
  // third.
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  } cases[] = {
      {base(id), R"({"session_id":"  "})", "会话 ID 不能为空"},
      {base(id), R"({})", "会话 ID 不能为空"},
      // Refused before the connection is looked up.
      {base(987654), R"({"session_id":""})", "会话 ID 不能为空"},
      {base(id), R"({"session_id":"abc"})", "会话 ID 必须是数字"},
      {base(id), R"({"session_id":"1; SELECT 1"})", "会话 ID 必须是数字"},
      {base(id), R"({"session_id":"99999999999999999999"})", "会话 ID 必须是数字"},
      {base(id), R"({"session_id":"2147483600"})", "会话 2147483600 不存在或已结束"},
      // Beyond a PostgreSQL process id's 32 bits: still no such session.
      {base(id), R"({"session_id":"2147483648"})", "会话 2147483648 不存在或已结束"},
      {base(id), R"({"session_id":"-2147483649"})", "会话 -2147483649 不存在或已结束"},
      {base(id), R"({"session_id":"9223372036854775807"})", "会话 9223372036854775807 不存在或已结束"},
  };
  for (const auto& c : cases) {
    // call_text() sends the body as it stands, which allows a missing field here and the malformed
    // JSON further down.
    auto a = call_text("POST", c.path + "/kill", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    // The code inside the body is separate from the HTTP status and is the same for all these
    // refusals.
    EXPECT_EQ(a.code(), 40000) << c.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  auto bad = call_text("POST", base(id) + "/kill", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message().rfind("请求体解析失败: ", 0), 0u) << bad.message();
  // The log is searched after all cases, so a single refusal logged as an ended session would fail
  // the test.
  EXPECT_EQ(log_.text().find("msg=终止会话"), std::string::npos);
}

TEST_F(Monitor, SlowQueriesAndTheirLimit) {
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const std::int64_t id = create(server_input(engine, unique_name("mon")));
    // Gives the statistics something to report, so that the list cannot be empty and qs[0] may be
    // read below.
    for (int i = 0; i < 3; ++i) {
      auto q = call("POST", "/connections/" + std::to_string(id) + "/query",
                    json{{"sql", "SELECT " + std::to_string(i) + " AS " + unique_name("lumio_mon_stmt")}});
      ASSERT_EQ(q.status, 200) << q.body.dump();
    }
    auto a = call("GET", base(id) + "/slow-queries");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.data()["warnings"], json::array());
    const json qs = a.data()["queries"];
    ASSERT_FALSE(qs.empty());
    // Without a limit parameter at most 20 statements are returned.
    EXPECT_LE(qs.size(), 20u);
    // Compares neighbours, which is enough to prove the whole list sorted by total time, longest
    // first; equal times are allowed.
    for (std::size_t i = 1; i < qs.size(); ++i) EXPECT_GE(qs[i - 1]["total_ms"], qs[i]["total_ms"]);
    EXPECT_GE(qs[0]["calls"].get<std::int64_t>(), 1);
    // The SQL engines are expected to give 0 as the longest time, whereas the Redis slow log fills
    // it in.
    EXPECT_EQ(qs[0]["max_ms"], 0.0);

    // Only 1 to 200 count as a limit: 200 is accepted, while 0, -5, 201 and "abc" fall back to 20.
    // The second value is an upper bound, since the server may know fewer statements.
    for (const auto& [limit, most] : std::vector<std::pair<std::string, std::size_t>>{
             {"1", 1}, {"0", 20}, {"-5", 20}, {"201", 20}, {"abc", 20}, {"200", 200}}) {
      auto l = call("GET", base(id) + "/slow-queries?limit=" + limit);
      ASSERT_EQ(l.status, 200) << limit;
      EXPECT_LE(l.data()["queries"].size(), most) << limit;
      // Here the exact size is certain, because the list was already shown to hold at least one
      // statement.
      if (limit == "1") {
        EXPECT_EQ(l.data()["queries"].size(), 1u);
      }
    }
  }
}

TEST_F(Monitor, RedisSlowLog) {
  const json input = server_input("redis", unique_name("mon"));
  const std::int64_t id = create(input);
  // The slow log records every command while the threshold is 0, so the
  // tagged script is logged however fast the machine; the threshold goes
  // back to its value at once (an entry, once logged, stays). The script
  // still loops a little so that its duration is above 0 µs.
  const std::string marker = unique_name("lumio_mon_slow");
  redis::Options o;
  o.address = input["host"].get<std::string>() + ":" + std::to_string(input["port"].get<int>());
  o.username = input["username"];
  o.password = input["password"];
  redis::Client client(o);
  const Context ctx = Context::background().with_timeout(30s);
  // The old threshold has to be read before it is overwritten, since it is put back afterwards.
  auto threshold = client.command(ctx, {"CONFIG", "GET", "slowlog-log-slower-than"});
  ASSERT_TRUE(threshold) << threshold.error().message();
  // CONFIG GET answers with a flat list of name and value, or with a map under the newer protocol:
  // the value is item 1 of the list or the value of the map's first entry.
  const std::string old_threshold = db::as_string(threshold->is_list() ? threshold->items().at(1)
                                                                       : threshold->entries().at(0).value);
  ASSERT_TRUE(client.command(ctx, {"CONFIG", "SET", "slowlog-log-slower-than", "0"}));
  // The result is not asserted yet: a failing ASSERT would leave the test here and the server
  // would keep the threshold of 0. The "0" says that no keys follow, which makes the marker
  // ARGV[1] and part of the logged command.
  auto ran = client.command(ctx, {"EVAL", "local i = 0 while i < 10000 do i = i + 1 end return ARGV[1]", "0", marker});
  auto restored = client.command(ctx, {"CONFIG", "SET", "slowlog-log-slower-than", old_threshold});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(restored) << restored.error().message();
  (void)client.close();

  // The highest limit is used because other commands were logged too while the threshold was 0,
  // and the default of 20 could cut the script off.
  auto a = call("GET", base(id) + "/slow-queries?limit=200");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // For Redis the warnings read as null, not as the empty array the SQL engines give.
  EXPECT_TRUE(a.data()["warnings"].is_null());
  const json data = a.data();
  json mine = nullptr;
  for (const auto& q : data["queries"])
    if (q["query"].get<std::string>().find(marker) != std::string::npos) mine = q;
  ASSERT_FALSE(mine.is_null()) << a.body.dump();
  EXPECT_EQ(mine["query"].get<std::string>().rfind("EVAL ", 0), 0u) << mine.dump();
  EXPECT_EQ(mine["calls"], 1);
  EXPECT_GT(mine["total_ms"].get<double>(), 0);
  // A slow log entry stands for a single call, so its total and its longest time are the same
  // figure.
  EXPECT_EQ(mine["total_ms"], mine["max_ms"]);
  EXPECT_EQ(mine["rows"], 0);
}

// A database of its own without pg_stat_statements, and a user who loses the
// right to size it after connecting: the statistics answer with the
// extension warning, the dashboard with one warning and its other items.
TEST_F(Monitor, PostgresWarningPaths) {
  const json admin_input = server_input("postgres", unique_name("mon"));
  const std::int64_t admin = create(admin_input);
  const std::string db = unique_name("lumio_mon_db"), role = unique_name("lumio_mon_role");
  // Runs statements as the administrator on the first connection, which is not inside the new
  // database and can therefore drop it at the end.
  auto sql = [&](const std::string& statement) {
    auto a = call("POST", "/connections/" + std::to_string(admin) + "/query", json{{"sql", statement}});
    EXPECT_EQ(a.status, 200) << statement << ": " << a.body.dump();
  };
  sql("CREATE DATABASE " + db);
  // The role gets nothing but a login. It can enter the new database because PostgreSQL grants
  // CONNECT to PUBLIC by default, and that is the right taken away later.
  sql("CREATE ROLE " + role + " LOGIN PASSWORD 'monitor1'");

  json input = admin_input;
  input["name"] = unique_name("mon");
  input["username"] = role;
  input["password"] = "monitor1";
  input["database"] = db;
  const std::int64_t id = create(input);

  // This request must come before the REVOKE: it opens the role's connection, which could not be
  // made afterwards.
  auto slow = call("GET", base(id) + "/slow-queries");
  EXPECT_EQ(slow.status, 200) << slow.body.dump();
  EXPECT_EQ(slow.data()["queries"], json::array());
  EXPECT_EQ(slow.data()["warnings"],
            json::array({"未安装 pg_stat_statements 扩展，无法统计慢查询（可在 SQL 编辑器中执行 CREATE EXTENSION "
                         "pg_stat_statements）"}));

  // The pool is open now; from here on the role may no longer size the database.
  sql("REVOKE CONNECT ON DATABASE " + db + " FROM PUBLIC");
  auto m = call("GET", base(id) + "/metrics");
  EXPECT_EQ(m.status, 200) << m.body.dump();
  const json warnings = m.data()["warnings"];
  // Exactly one warning: losing the size must not take the other figures of the dashboard with it.
  ASSERT_EQ(warnings.size(), 1u) << m.body.dump();
  EXPECT_EQ(warnings[0].get<std::string>().rfind("读取库大小失败: ", 0), 0u) << warnings[0];
  // The positions follow the PostgreSQL list in DashboardsHaveTheirGroupsInOrder: group 2 item 0
  // is the size, shown as "0 B" when unreadable, group 0 item 3 the current database and group 1
  // item 0 the current connections.
  EXPECT_EQ(m.data()["groups"][2]["items"][0]["value"], "0 B");
  EXPECT_EQ(m.data()["groups"][0]["items"][3]["value"], db);
  EXPECT_NE(m.data()["groups"][1]["items"][0]["value"], "0");

  // The role's pool is closed before its database and the role itself are dropped.
  EXPECT_EQ(call("POST", "/connections/" + std::to_string(id) + "/close").status, 200);
  sql("DROP DATABASE " + db + " WITH (FORCE)");
  sql("DROP ROLE " + role);
}

// A MariaDB account without the right to read the statement digests: the
// statistics say that the privilege is missing, not that performance_schema
// is off (it is on here).
TEST_F(Monitor, MariaDbSlowQueriesWithoutThePrivilege) {
  const json admin_input = server_input("mysql", unique_name("mon"));
  const std::int64_t admin = create(admin_input);
  const std::string user = unique_name("lumio_mon_user");
  // Unlike the helper in PostgresWarningPaths, this one returns the data, because the first
  // statement's result is checked.
  auto sql = [&](const std::string& statement) {
    auto a = call("POST", "/connections/" + std::to_string(admin) + "/query", json{{"sql", statement}});
    EXPECT_EQ(a.status, 200) << statement << ": " << a.body.dump();
    return a.data();
  };
  // One row with the single value 1 means that performance_schema is on. This is settled first, so
  // that the warning below can only be about the privilege.
  EXPECT_EQ(sql("SELECT @@performance_schema")["rows"], (json{{1}}));
  // The account exists for '%' and for 'localhost', so the login works however the server sees the
  // client's host. It is given no privileges.
  sql("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'monitor1'");
  sql("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'monitor1'");
  json input = admin_input;
  input["name"] = unique_name("mon");
  input["username"] = user;
  input["password"] = "monitor1";
  const std::int64_t id = create(input);

  auto slow = call("GET", base(id) + "/slow-queries");
  // A missing privilege is not an error of the request: the status stays 200, with an empty list
  // and the reason as a warning.
  EXPECT_EQ(slow.status, 200) << slow.body.dump();
  EXPECT_EQ(slow.data()["queries"], json::array());
  EXPECT_EQ(slow.data()["warnings"],
            json::array({"当前账号没有读取 performance_schema.events_statements_summary_by_digest 的权限（需 SELECT "
                          "权限），无法统计慢查询"}));

  EXPECT_EQ(call("POST", "/connections/" + std::to_string(id) + "/close").status, 200);
  sql("DROP USER '" + user + "'@'%'");
  sql("DROP USER '" + user + "'@'localhost'");
}

TEST_F(Monitor, UnreachableServer) {
  json input = server_input("mysql", unique_name("mon"));
  // Only the port is changed, to one where nothing is expected to listen; the host stays the real
  // one and has to appear in the message.
  input["port"] = 1;
  const std::int64_t id = create(input);
  // None of the three endpoints may turn a failed connection into a warning or an empty answer;
  // each has to refuse with 400.
  for (const std::string path : {"/metrics", "/sessions", "/slow-queries"}) {
    auto a = call("GET", base(id) + path);
    EXPECT_EQ(a.status, 400) << path;
    // Checks the start of the message only, because the reason after the colon depends on the
    // system.
    EXPECT_EQ(a.message().rfind("连接 MySQL (" + input["host"].get<std::string>() + ":1) 失败: ", 0), 0u)
        << a.message();
  }
}

}  // namespace
}  // namespace lumio::testing
