// The incident console against the real MariaDB, PostgreSQL and Redis: raw
// counters that grow with load, blocking chains made by the test itself
// (session A holds a row lock, session B waits on it) and ended through the
// kill endpoint, a Redis client blocked in BLPOP, and replication on servers
// that have none. Every session ended here was opened here.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api_fixture.hpp"
#include "monitor_support.hpp"
#include "base/host.hpp"
#include "db/dialect.hpp"
#include "redis/conn.hpp"
#include "redis/resp.hpp"
#include "sql/pool.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

// A pool of the test's own on the server of `input`, in `database`.
std::shared_ptr<sql::Pool> own_pool(const json& input, const std::string& database) {
  // The database goes both into the model and into dsn() as its own argument, so the two agree
  // whichever one the dialect reads.
  const model::Connection conn = model_of(input, database);
  auto dialect = db::dialect_for(conn.engine);
  EXPECT_TRUE(dialect);
  auto dsn = (*dialect)->dsn(conn, database);
  EXPECT_TRUE(dsn);
  // A function that returns a value cannot use ASSERT_*, so a failed open is recorded with EXPECT
  // and handed back as nullptr; callers stop on it with ASSERT_TRUE(pool).
  auto pool = sql::Pool::open((*dialect)->driver_name(), *dsn);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : nullptr;
}

// Reads only the first column of the first row, as text. A failed query or an empty result gives
// "", and PostgreSQL callers cast with ::text so that the value scans into a string.
std::string scalar(sql::Conn& conn, const Context& ctx, const std::string& select) {
  auto rows = conn.query(ctx, select);
  EXPECT_TRUE(rows) << select << ": " << rows.error().message();
  std::string out;
  if (rows && rows->next()) {
    EXPECT_TRUE(rows->scan(out));
  }
  return out;
}

class MonitorIncident : public ApiFixture {
 protected:
  // Endpoint names such as "/locks" or "/kill" are appended to this prefix; statements go through
  // "/query" beside it, not below it.
  std::string base(std::int64_t id) { return "/connections/" + std::to_string(id) + "/monitor"; }

  // Polls `path` until `pred` holds for its data (or gives up after 20 s).
  template <class Pred>
  json poll(const std::string& path, Pred pred) {
    // 200 rounds with a 100 ms pause make the 20 s, plus the time of the requests. The last data
    // comes back whether or not `pred` held, so callers must check the condition again.
    json data;
    for (int i = 0; i < 200; ++i) {
      auto a = call("GET", path);
      EXPECT_EQ(a.status, 200) << a.body.dump();
      data = a.data();
      if (pred(data)) break;
      std::this_thread::sleep_for(100ms);
    }
    return data;
  }
  // Runs through the application's own query endpoint and so on its pooled sessions. A test that
  // must hold a transaction open or know its session id uses own_pool() instead.
  json sql(std::int64_t id, const std::string& statement) {
    auto a = call("POST", "/connections/" + std::to_string(id) + "/query", json{{"sql", statement}});
    EXPECT_EQ(a.status, 200) << statement << ": " << a.body.dump();
    return a.data();
  }
  // -1 stands for a missing counter, so a check for >= 0 accepts a counter that is still 0 and
  // fails for one that is not reported.
  static std::int64_t counter(const json& metrics, const std::string& name) {
    // `metrics` is const, where operator[] may not be used on an absent key; hence contains()
    // first. Both branches yield a temporary, which the const reference keeps alive until the
    // return.
    const json& c = metrics.contains("counters") ? metrics["counters"] : json::object();
    return c.contains(name) ? c[name].get<std::int64_t>() : -1;
  }
  // Looks a session up as the one that waits, never as the one that blocks. A session that only
  // blocks others therefore gives null, and so does one that is not listed.
  static json wait_of(const json& locks, const std::string& waiting) {
    for (const auto& l : locks["locks"])
      if (l["waiting_id"] == waiting) return l;
    return nullptr;
  }
};

TEST_F(MonitorIncident, CountersArePresentAndGrow) {
  struct Case {
    std::string engine;
    std::vector<std::string> names;  // present on every poll
    std::string grows;               // grows with the statements run between two polls
  };
  // The last name of each case must rise by at least one per statement: a SELECT for Com_select, a
  // transaction of its own for xact_commit, a PING for total_commands_processed.
  const std::vector<Case> cases{
      {"mysql",
       {"Questions", "Com_select", "Com_insert", "Com_update", "Com_delete", "Innodb_buffer_pool_read_requests",
        "Innodb_buffer_pool_reads", "Bytes_received", "Bytes_sent", "Slow_queries", "Connections",
        // MariaDB's rows read; MySQL says Innodb_rows_read.
        "Rows_read"},
       "Com_select"},
      {"postgres",
       {"xact_commit", "xact_rollback", "blks_read", "blks_hit", "tup_returned", "tup_fetched", "tup_inserted",
        "tup_updated", "tup_deleted", "deadlocks", "temp_bytes", "numbackends"},
       "xact_commit"},
      {"redis",
       {"total_commands_processed", "keyspace_hits", "keyspace_misses", "total_net_input_bytes",
        "total_net_output_bytes", "expired_keys", "evicted_keys", "connected_clients", "used_memory"},
       "total_commands_processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const json input = server_input(c.engine, unique_name("mon"));
    const std::int64_t id = create(input);
    auto first = call("GET", base(id) + "/metrics");
    ASSERT_EQ(first.status, 200) << first.body.dump();
    for (const auto& n : c.names) EXPECT_GE(counter(first.data(), n), 0) << n << " in " << first.data().dump();
    // The baseline must be read before the load. Other clients and the monitor's own queries may
    // raise the counter as well, so only a lower bound can be checked later.
    const std::int64_t before = counter(first.data(), c.grows);

    constexpr int kStatements = 30;
    // Redis and MySQL get their load through the API. PostgreSQL gets it from a separate pool,
    // because the saved connection would run its statements in its own database.
    if (c.engine == "redis") {
      for (int i = 0; i < kStatements; ++i)
        call("POST", "/connections/" + std::to_string(id) + "/redis/command", json{{"db", 0}, {"args", json::array({"PING"})}});
    } else if (c.engine == "mysql") {
      for (int i = 0; i < kStatements; ++i) sql(id, "SELECT " + std::to_string(i));
    } else {
      // In a database other than the connection's: the server's figures count every database.
      auto pool = own_pool(input, "postgres");
      ASSERT_TRUE(pool);
      // One session runs all 30 statements. None of them is inside an explicit transaction, so
      // each commits by itself and adds one to xact_commit.
      auto conn = pool->conn(Context::background().with_timeout(30s));
      ASSERT_TRUE(conn);
      for (int i = 0; i < kStatements; ++i) scalar(**conn, Context::background().with_timeout(30s), "SELECT 1::text");
      (*conn)->close();
      (void)pool->close();
    }
    // PostgreSQL publishes a backend's statistics a moment after its transactions end.
    const json after = poll(base(id) + "/metrics", [&](const json& m) { return counter(m, c.grows) >= before + kStatements; });
    // With 500 before the load, at least 530 is needed here. The check repeats the predicate
    // because poll() also returns after giving up.
    EXPECT_GE(counter(after, c.grows), before + kStatements) << after.dump();
  }
}

TEST_F(MonitorIncident, RedisKeyCountsOfEveryLogicalDatabase) {
  const std::int64_t id = create(server_input("redis", unique_name("mon")));
  const std::string key = unique_name("lumio_mon_key");
  // Commands go to db 7 instead of the default 0, so the counters below show that the other
  // logical databases are read too.
  auto cmd = [&](const json& args) {
    auto a = call("POST", "/connections/" + std::to_string(id) + "/redis/command", json{{"db", 7}, {"args", args}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
  };
  // The key must exist before the metrics are read: Redis lists only databases that hold keys in
  // its keyspace information.
  cmd(json::array({"SET", key, "1"}));
  auto m = call("GET", base(id) + "/metrics");
  ASSERT_EQ(m.status, 200);
  const json metrics = m.data();
  // Other keys may live in db 7, hence "at least 1". The key was set without a lifetime, so 0 is a
  // valid count of expiring keys.
  EXPECT_GE(counter(metrics, "db7.keys"), 1) << metrics["counters"].dump();
  EXPECT_GE(counter(metrics, "db7.expires"), 0);
  // Commandstats ride along with the dashboard: SET was just called.
  bool set_seen = false;
  // Command names are expected in lower case although "SET" was sent in upper case. Once found,
  // the flag stays true for the rest of the loop.
  for (const auto& s : metrics["command_stats"]) set_seen = set_seen || (s["command"] == "set" && s["calls"] >= 1);
  EXPECT_TRUE(set_seen) << metrics["command_stats"].dump();
  cmd(json::array({"DEL", key}));
}

// Session A updates a row and keeps its transaction open; session B updates
// the same row and waits. The chain names A as the root blocker; ending A
// through the kill endpoint lets B finish.
TEST_F(MonitorIncident, SqlBlockingChainAndEndingTheBlocker) {
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const json input = server_input(engine, unique_name("mon"));
    const std::int64_t id = create(input);
    const std::string db = unique_name("lumio_mon_lock");
    sql(id, "CREATE DATABASE " + db);
    // A second saved connection points into the new database. The lambda changes a copy, so
    // `input` still describes the server for own_pool(), and `id` stays outside the database that
    // is dropped at the end.
    const std::int64_t in_db = [&] {
      json i = input;
      i["name"] = unique_name("mon");
      i["database"] = db;
      return create(i);
    }();
    // InnoDB is named because the test needs transactions and row locks; an engine that locks
    // whole tables would not produce this kind of wait.
    sql(in_db, engine == "mysql" ? "CREATE TABLE chain (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"
                                 : "CREATE TABLE chain (id INT PRIMARY KEY, v INT)");
    // The row has to exist: an UPDATE that matches nothing would leave no row lock for B to wait
    // on.
    sql(in_db, "INSERT INTO chain VALUES (1, 0)");

    auto pool = own_pool(input, db);
    ASSERT_TRUE(pool);
    // One limit covers both sessions. It is far longer than the 20 s of a poll, so B's wait should
    // end through the kill and not through the context.
    const Context ctx = Context::background().with_timeout(120s);
    auto a = pool->conn(ctx);
    auto b = pool->conn(ctx);
    ASSERT_TRUE(a && b);
    // The server's own session ids, as text, are what the lock list reports in waiting_id and
    // blocking_id.
    const std::string own_id = engine == "mysql" ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()::text";
    const std::string a_id = scalar(**a, ctx, own_id), b_id = scalar(**b, ctx, own_id);
    ASSERT_TRUE((*a)->exec(ctx, engine == "mysql" ? "START TRANSACTION" : "BEGIN"));
    // A's update must have returned before B's starts, otherwise B could take the lock first and
    // the roles would be swapped.
    ASSERT_TRUE((*a)->exec(ctx, "UPDATE chain SET v = 1 WHERE id = 1"));
    // B blocks inside exec(), so it runs on a thread of its own while this one polls. The outcome
    // travels back as text, which puts the server's message into a failed comparison.
    auto waiting = std::async(std::launch::async, [&] {
      auto r = (*b)->exec(ctx, "UPDATE chain SET v = 2 WHERE id = 1");
      return r ? std::string("done") : "failed: " + r.error().message();
    });

    const json locks = poll(base(id) + "/locks", [&](const json& l) { return !wait_of(l, b_id).is_null(); });
    EXPECT_EQ(locks["warnings"], json::array()) << locks.dump();
    const json w = wait_of(locks, b_id);
    ASSERT_FALSE(w.is_null()) << "B never showed as waiting: " << locks.dump();
    EXPECT_EQ(w["blocking_id"], a_id) << w.dump();
    EXPECT_NE(w["waiting_query"].get<std::string>().find("UPDATE chain"), std::string::npos) << w.dump();
    // The lock mode is named differently by the two engines, so only its presence is checked.
    EXPECT_FALSE(w["mode"].get<std::string>().empty()) << w.dump();
    // A waits on nobody: it is the root of the chain.
    EXPECT_TRUE(wait_of(locks, a_id).is_null()) << locks.dump();

    // Ending A's session rolls back its open update and releases the row lock, which is what B is
    // waiting for.
    auto killed = call("POST", base(id) + "/kill", json{{"session_id", a_id}, {"force", true}});
    EXPECT_EQ(killed.status, 200) << killed.body.dump();
    // get() waits for B's thread. "done" shows that B's update went through and that the kill did
    // not hit B's session.
    EXPECT_EQ(waiting.get(), "done");
    const json cleared = poll(base(id) + "/locks", [&](const json& l) { return wait_of(l, b_id).is_null(); });
    EXPECT_TRUE(wait_of(cleared, b_id).is_null()) << cleared.dump();
    // The blocker ended meanwhile: the kill says so in the server's own words.
    auto again = call("POST", base(id) + "/kill", json{{"session_id", a_id}, {"force", true}});
    EXPECT_EQ(again.status, 400) << again.body.dump();

    (*a)->close();
    (*b)->close();
    (void)pool->close();
    // The application's pool on the new database is closed first, so that its sessions do not
    // stand in the way of the DROP.
    EXPECT_EQ(call("POST", "/connections/" + std::to_string(in_db) + "/close").status, 200);
    // Runs on `id`, since PostgreSQL cannot drop the database a session is connected to. FORCE
    // ends whatever sessions are still in it.
    sql(id, engine == "mysql" ? "DROP DATABASE " + db : "DROP DATABASE " + db + " WITH (FORCE)");
  }
}

TEST_F(MonitorIncident, RedisClientBlockedInBlpop) {
  const json input = server_input("redis", unique_name("mon"));
  const std::int64_t id = create(input);
  const model::Connection conn = model_of(input);
  const Context ctx = Context::background().with_timeout(60s);
  const auto deadline = redis::Conn::Clock::now() + 30s;
  auto raw = redis::Conn::dial(ctx, net::join_host_port(conn.host, conn.port), deadline, redis::Limits{});
  ASSERT_TRUE(raw) << raw.error().message();
  // Only writes; replies are read separately. BLPOP is sent without reading its reply, because
  // that read would block this thread.
  auto send = [&](const std::vector<std::string>& args) {
    std::string out;
    redis::append_command(out, args);
    EXPECT_TRUE((*raw)->write_all(ctx, out, deadline)) << args[0];
  };
  send({"AUTH", conn.username, conn.password});
  // Replies arrive in the order of the commands, so this one must be consumed before CLIENT ID is
  // sent, or its reply would be taken for the id.
  ASSERT_TRUE((*raw)->read_reply(ctx, deadline, true));
  send({"CLIENT", "ID"});
  auto own = (*raw)->read_reply(ctx, deadline, true);
  ASSERT_TRUE(own);
  const std::string cid = std::to_string(own->integer());
  // Nothing is ever pushed to this freshly named list, so the client stays blocked. The 30 s
  // timeout outlasts the 20 s or so that the poll may take.
  send({"BLPOP", unique_name("lumio_mon_empty_list"), "30"});

  const json locks = poll(base(id) + "/locks", [&](const json& l) { return !wait_of(l, cid).is_null(); });
  const json w = wait_of(locks, cid);
  ASSERT_FALSE(w.is_null()) << locks.dump();
  EXPECT_EQ(w["mode"], "blpop");
  // The client waits for data and not for another session, so the blocker is an empty string. The
  // connection never sent SELECT, hence db0 below.
  EXPECT_EQ(w["blocking_id"], "");
  EXPECT_EQ(w["database"], "db0");
  EXPECT_EQ(locks["warnings"], json::array());

  // No "force" is given here, unlike for the SQL blocker: a Redis client is ended without it.
  EXPECT_EQ(call("POST", base(id) + "/kill", json{{"session_id", cid}}).status, 200);
  const json cleared = poll(base(id) + "/locks", [&](const json& l) { return wait_of(l, cid).is_null(); });
  EXPECT_TRUE(wait_of(cleared, cid).is_null());
}

TEST_F(MonitorIncident, ReplicationSaysNoReplicationOnTheTestServers) {
  for (const std::string engine : {"mysql", "postgres", "redis"}) {
    SCOPED_TRACE(engine);
    const std::int64_t id = create(server_input(engine, unique_name("mon")));
    auto a = call("GET", base(id) + "/replication");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // The whole object is compared, so an additional key fails as well. The parentheses around
    // json{...} keep its commas from splitting the macro's arguments.
    EXPECT_EQ(a.data(), (json{{"role", "none"},
                              {"summary", "未配置复制：既不是带副本的主库，也不是副本"},
                              {"replicas", json::array()},
                              {"sources", json::array()},
                              {"warnings", json::array()}}));
  }
}

// Connections made by lumio's drivers (application_name, program_name) are
// marked, so the list can hide them; the list's own querying connection is
// not in it.
TEST_F(MonitorIncident, OwnSessionsAreMarked) {
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const json input = server_input(engine, unique_name("mon"));
    const std::int64_t id = create(input);
    auto pool = own_pool(input, engine == "mysql" ? "" : "postgres");
    ASSERT_TRUE(pool);
    const Context ctx = Context::background().with_timeout(30s);
    auto conn = pool->conn(ctx);
    ASSERT_TRUE(conn);
    const std::string mine = scalar(**conn, ctx, engine == "mysql" ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()::text");
    // The session list is a bare array, not an object with a "locks" key. The predicate waits
    // until the session opened above is in it.
    const json list = poll(base(id) + "/sessions", [&](const json& l) {
      for (const auto& s : l)
        if (s["id"] == mine) return true;
      return false;
    });
    // poll() returns the list and not the matching entry, and may have given up, so the entry is
    // looked up again.
    json found = nullptr;
    for (const auto& s : list)
      if (s["id"] == mine) found = s;
    ASSERT_FALSE(found.is_null()) << list.dump();
    // value() with a default treats a missing "own" as false, so an unmarked session fails the
    // check instead of throwing.
    EXPECT_EQ(found.value("own", false), true) << found.dump();
    (*conn)->close();
    (void)pool->close();
  }
}

// A MariaDB account without PROCESS or replication rights: each source it
// may not read is a warning, and the answer is otherwise whole.
TEST_F(MonitorIncident, MariaDbWithoutTheRights) {
  const json admin_input = server_input("mysql", unique_name("mon"));
  const std::int64_t admin = create(admin_input);
  const std::string user = unique_name("lumio_mon_user");
  // MySQL treats the same name at '%' and at 'localhost' as two accounts, so both are created and
  // the login works either way. Neither gets a grant, which is the state under test.
  for (const std::string host : {"%", "localhost"}) sql(admin, "CREATE USER '" + user + "'@'" + host + "' IDENTIFIED BY 'monitor1'");
  json input = admin_input;
  input["name"] = unique_name("mon");
  input["username"] = user;
  input["password"] = "monitor1";
  const std::int64_t id = create(input);

  auto locks = call("GET", base(id) + "/locks");
  EXPECT_EQ(locks.status, 200) << locks.body.dump();
  EXPECT_EQ(locks.data()["locks"], json::array());
  ASSERT_EQ(locks.data()["warnings"].size(), 1u) << locks.body.dump();
  // rfind(prefix, 0) == 0 means "starts with". The server's own words follow the colon and are
  // left out of the comparison.
  EXPECT_EQ(locks.data()["warnings"][0].get<std::string>().rfind("读取锁等待失败（需 PROCESS 权限）: ", 0), 0u)
      << locks.body.dump();

  auto repl = call("GET", base(id) + "/replication");
  EXPECT_EQ(repl.status, 200) << repl.body.dump();
  // The role falls back to "none" although the status could not be read; only the warning tells
  // this apart from a server without replication.
  EXPECT_EQ(repl.data()["role"], "none");
  ASSERT_EQ(repl.data()["warnings"].size(), 1u) << repl.body.dump();
  EXPECT_EQ(repl.data()["warnings"][0].get<std::string>().rfind("读取副本状态失败", 0), 0u) << repl.body.dump();

  EXPECT_EQ(call("POST", "/connections/" + std::to_string(id) + "/close").status, 200);
  for (const std::string host : {"%", "localhost"}) sql(admin, "DROP USER '" + user + "'@'" + host + "'");
}

TEST_F(MonitorIncident, UnreachableServer) {
  json input = server_input("postgres", unique_name("mon"));
  // Nothing is expected to listen on port 1. The connection can still be saved, and the failure is
  // expected from the monitor request.
  input["port"] = 1;
  const std::int64_t id = create(input);
  for (const std::string path : {"/locks", "/replication"}) {
    auto a = call("GET", base(id) + path);
    EXPECT_EQ(a.status, 400) << path;
    // Engine, host and port are fixed parts of the message. The reason after the colon depends on
    // the system and is not compared.
    EXPECT_EQ(a.message().rfind("连接 PostgreSQL (" + input["host"].get<std::string>() + ":1) 失败: ", 0), 0u)
        << a.message();
  }
}

}  // namespace
}  // namespace lumio::testing
