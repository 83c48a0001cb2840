// Both drivers against servers that fail underneath the pool: a server that
// stops answering (at the dial, or while a statement runs) must cost a call
// no more than its deadline plus the bounded cancel request, and leave no
// thread or descriptor behind; sessions killed on the server while they sit
// idle in the pool must never reach a caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "servers.hpp"
#include "sql/pool.hpp"
#include "support/process_usage.hpp"
#include "support/tcp_proxy.hpp"

namespace lumio::sql {
namespace {

using namespace std::chrono_literals;
using lumio::testing::process_usage;
using lumio::testing::ProcessUsage;
using lumio::testing::TcpProxy;
using lumio::testing::usage_after_settling;
using testing::env;

struct Engine {
  std::string driver;
  std::string host_var, port_var;
  std::function<std::string(const std::string& address)> dsn;
  std::string sleep_sql;    // keeps the server busy for a few seconds
  std::string session_sql;  // this session's id on the server
  std::function<std::string(std::int64_t)> kill_sql;
  std::string alive_sql;  // how many of the sessions listed after it (in parentheses) still exist
};

std::vector<Engine> engines() {
  return {
      {"postgres", "LUMIO_TEST_PG_HOST", "LUMIO_TEST_PG_PORT",
       [](const std::string& address) { return testing::pg_dsn("lumio_test", nullptr, address); },
       "SELECT pg_sleep(3)", "SELECT pg_backend_pid()",
       [](std::int64_t id) { return "SELECT pg_terminate_backend(" + std::to_string(id) + ", 5000)"; },
       "SELECT count(*) FROM pg_stat_activity WHERE pid IN "},
      {"mysql", "LUMIO_TEST_MYSQL_HOST", "LUMIO_TEST_MYSQL_PORT",
       [](const std::string& address) { return testing::mysql_dsn("", nullptr, address); }, "SELECT SLEEP(3)",
       "SELECT CONNECTION_ID()", [](std::int64_t id) { return "KILL CONNECTION " + std::to_string(id); },
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN "},
  };
}

std::string server_address(const Engine& e) { return env(e.host_var.c_str()) + ":" + env(e.port_var.c_str()); }

std::shared_ptr<Pool> open(const Engine& e, const std::string& address) {
  auto p = Pool::open(e.driver, e.dsn(address));
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

// A relay to the engine's test server, with nothing relayed yet.
std::unique_ptr<TcpProxy> relay_to(const Engine& e) {
  return std::make_unique<TcpProxy>("127.0.0.1", env(e.host_var.c_str()), std::stoi(env(e.port_var.c_str())));
}

std::string relay_address(const TcpProxy& relay) { return "127.0.0.1:" + std::to_string(relay.port()); }

// One whole round trip, so that what a driver sets up once per process
// (libraries, plugins) is in place before anything is counted.
void warm_up(const Engine& e, const std::string& address) {
  auto pool = open(e, address);
  ASSERT_NE(pool, nullptr);
  auto st = pool->ping(Context::background().with_timeout(10s));
  ASSERT_TRUE(st) << e.driver << " test server unreachable: " << st.error().message();
  (void)pool->close();
}

// The relay's connections end a moment after the client's: wait for that
// before counting, so the relay's share is read at rest.
void wait_until_relay_idle(const TcpProxy& relay) {
  for (int i = 0; i < 100 && relay.descriptors() > 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(relay.descriptors(), 2);
}

TEST(ServerFaults, SilentServerAtTheDialIsBoundedAndLeavesNothing) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.driver);
    warm_up(e, server_address(e));
    auto relay = relay_to(e);
    relay->go_silent();
    const ProcessUsage baseline = process_usage(relay->descriptors());
    {
      auto pool = open(e, relay_address(*relay));
      ASSERT_NE(pool, nullptr);
      const auto start = std::chrono::steady_clock::now();
      auto st = pool->ping(Context::background().with_timeout(1s));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), ErrorKind::DeadlineExceeded) << st.error().message();
      EXPECT_LT(took, 2s) << "the dial must end with the caller's deadline";
      (void)pool->close();
    }
    EXPECT_EQ(usage_after_settling(baseline, [&] { return relay->descriptors(); }), baseline)
        << "descriptors and threads must come back to where they were";
  }
}

TEST(ServerFaults, ServerSilentMidStatementIsBoundedAndLeavesNothing) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.driver);
    auto relay = relay_to(e);
    warm_up(e, relay_address(*relay));
    wait_until_relay_idle(*relay);
    const ProcessUsage baseline = process_usage(relay->descriptors());
    {
      auto pool = open(e, relay_address(*relay));
      ASSERT_NE(pool, nullptr);
      pool->set_max_open_conns(1);
      ASSERT_TRUE(pool->ping(Context::background().with_timeout(10s)));
      // The statement reaches the server and runs; neither its answer nor
      // the cancel request (which goes to the same address) gets through.
      relay->go_silent_after_next_request();
      const auto start = std::chrono::steady_clock::now();
      auto r = pool->exec(Context::background().with_timeout(1s), e.sleep_sql);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded) << r.error().message();
      EXPECT_LT(took, 2s) << "deadline plus the bounded cancel request";
      EXPECT_EQ(pool->stats().open, 0) << "the connection cut short is given up";
      (void)pool->close();
    }
    EXPECT_EQ(usage_after_settling(baseline, [&] { return relay->descriptors(); }), baseline)
        << "descriptors and threads must come back to where they were";
  }
}

TEST(ServerFaults, SessionsKilledOnTheServerNeverReachACaller) {
  const Context ctx = Context::background().with_timeout(30s);
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.driver);
    auto pool = open(e, server_address(e));
    auto admin = open(e, server_address(e));
    ASSERT_TRUE(pool && admin);
    pool->set_max_open_conns(4);
    pool->set_max_idle_conns(4);

    // Four connections in use at once, then all four idle in the pool.
    std::vector<std::int64_t> ids;
    {
      std::vector<std::unique_ptr<Conn>> held;
      for (int i = 0; i < 4; ++i) {
        auto c = pool->conn(ctx);
        ASSERT_TRUE(c) << c.error().message();
        std::int64_t id = 0;
        auto st = (*c)->query_row(ctx, e.session_sql).scan(id);
        ASSERT_TRUE(st) << st.error().message();
        ids.push_back(id);
        held.push_back(std::move(*c));
      }
    }
    ASSERT_EQ(pool->stats().idle, 4);

    std::string list;
    for (auto id : ids) list += (list.empty() ? "(" : ",") + std::to_string(id);
    list += ")";
    for (auto id : ids) ASSERT_TRUE(admin->exec(ctx, e.kill_sql(id))) << e.kill_sql(id);
    std::int64_t alive = -1;
    for (int i = 0; i < 100 && alive != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(admin->query_row(ctx, e.alive_sql + list).scan(alive));
    }
    ASSERT_EQ(alive, 0) << "the server did not end the sessions";

    for (int i = 0; i < 4; ++i) {
      std::int64_t id = 0;
      auto st = pool->query_row(ctx, e.session_sql).scan(id);
      ASSERT_TRUE(st) << "request " << i << " after the kill: " << st.error().message();
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "a killed session was used";
    }
    EXPECT_EQ(pool->stats().ended_by_server_closed, 4);
    (void)pool->close();
    (void)admin->close();
  }
}

}  // namespace
}  // namespace lumio::sql
