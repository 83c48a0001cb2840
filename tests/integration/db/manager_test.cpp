// The pool manager against the real servers: sharing by key, closing by id,
// failed opens that leave nothing behind, racing opens, updates that win over
// a dial in flight, and IPv6 hosts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <optional>
#include <thread>

#include "db/errors.hpp"
#include "db/manager.hpp"
#include "integration/db/saved_connections.hpp"
#include "redis/client.hpp"
#include "sql/pool.hpp"
#include "support/tcp_proxy.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace std::chrono_literals;
using lumio::db::testing::saved;

namespace {

using Keys = std::vector<std::string>;

Context ctx() { return Context::background().with_timeout(30s); }

std::int64_t select_one(const SQLService& s) {
  std::int64_t v = 0;
  auto st = s.handle().query_row(ctx(), "SELECT 1").scan(v);
  EXPECT_TRUE(st) << st.error().message();
  return v;
}

// A loopback port that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nobody listening.
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Manager, SqlPoolsAreSharedByKey) {
  Manager m(nullptr, 0);
  auto pg = saved(7, "postgres");
  pg.database = "";
  auto a = m.sql(ctx(), "", pg);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->database(), "postgres");
  EXPECT_EQ(a->max_rows(), 1000);
  auto b = m.sql(ctx(), "postgres", pg);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->shared_handle(), b->shared_handle());
  auto c = m.sql(ctx(), "lumio_test", pg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(a->shared_handle(), c->shared_handle());
  EXPECT_EQ(select_one(*c), 1);

  auto my = saved(8, "mysql");
  my.database = " mysql ";
  auto d = m.sql(ctx(), " ", my);
  ASSERT_TRUE(d) << d.error().message();
  auto e = m.sql(ctx(), "mysql", my);
  ASSERT_TRUE(e);
  EXPECT_EQ(d->shared_handle(), e->shared_handle());
  EXPECT_EQ(select_one(*e), 1);
  my.database = "";
  auto f = m.sql(ctx(), "", my);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(select_one(*f), 1);

  EXPECT_EQ(m.sql_keys(), (Keys{"7|lumio_test", "7|postgres", "8|", "8|mysql"}));
  EXPECT_TRUE(m.close_all());
  EXPECT_TRUE(m.sql_keys().empty());
  // A service handed out before the close keeps its handle, which now refuses work.
  auto after = a->handle().query_row(ctx(), "SELECT 1").values();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::Closed));
}

// Long work has a pool of its own per key, beside the shared one, and at
// most kLongWorkShare places on it: one more is refused at once, and a place
// comes back when the last copy of its service is gone.
TEST(Manager, LongWorkHasABoundedShareOfItsOwn) {
  Manager m(nullptr, 0);
  auto pg = saved(9, "postgres");
  pg.database = "";
  auto shared = m.sql(ctx(), "", pg);
  ASSERT_TRUE(shared) << shared.error().message();
  std::vector<SQLService> held;
  for (int i = 0; i < kLongWorkShare; ++i) {
    auto s = m.long_work(ctx(), "", pg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE(s->shared_handle(), shared->shared_handle());
    EXPECT_EQ(select_one(*s), 1);
    held.push_back(*s);  // a copy: the place is shared, not doubled
  }
  EXPECT_EQ(m.long_work_keys(), (Keys{"9|postgres"}));
  EXPECT_EQ(m.sql_keys(), (Keys{"9|postgres"}));
  auto full = m.long_work(ctx(), "postgres", pg);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrorKind::Client));
  EXPECT_EQ(full.error().message(), "该连接上同时进行的导出和 SQL 文件执行已达上限（4 个），请等其中一个结束后再试");
  // Another database of the connection has a share of its own.
  EXPECT_TRUE(m.long_work(ctx(), "lumio_test", pg));
  EXPECT_EQ(select_one(*shared), 1);

  held.pop_back();
  auto again = m.long_work(ctx(), "", pg);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(m.long_work(ctx(), "", pg));
  held.clear();
  again = m.sql(ctx(), "", pg);  // lets go of the place it held
  for (int i = 0; i < kLongWorkShare; ++i) {
    auto s = m.long_work(ctx(), "", pg);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    held.push_back(*s);
  }
  EXPECT_TRUE(m.close_connection(9));
  EXPECT_TRUE(m.long_work_keys().empty());
}

TEST(Manager, RedisClientsAreSharedByKey) {
  Manager m(nullptr, 0);
  for (const char* server : {"redis", "redis2"}) {
    SCOPED_TRACE(server);
    auto r = saved(5, server);
    auto zero = m.redis(ctx(), 0, r);
    ASSERT_TRUE(zero) << zero.error().message();
    auto negative = m.redis(ctx(), -3, r);
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->db(), 0);
    EXPECT_EQ(zero->shared_client(), negative->shared_client());
    auto two = m.redis(ctx(), 2, r);
    ASSERT_TRUE(two);
    EXPECT_NE(zero->shared_client(), two->shared_client());
    EXPECT_EQ(*two->client().ping(ctx()), "PONG");
    EXPECT_EQ(m.redis_keys(), (Keys{"5|0", "5|2"}));
    EXPECT_TRUE(m.close_connection(5));
    EXPECT_TRUE(m.redis_keys().empty());
  }
}

TEST(Manager, CloseConnectionTakesOnlyThatId) {
  Manager m(nullptr, 0);
  auto one = m.sql(ctx(), "", saved(1, "postgres"));
  auto twelve = m.sql(ctx(), "", saved(12, "postgres"));
  auto one_r = m.redis(ctx(), 0, saved(1, "redis"));
  auto twelve_r = m.redis(ctx(), 1, saved(12, "redis"));
  ASSERT_TRUE(one && twelve && one_r && twelve_r);

  EXPECT_TRUE(m.close_connection(1));
  EXPECT_EQ(m.sql_keys(), (Keys{"12|postgres"}));
  EXPECT_EQ(m.redis_keys(), (Keys{"12|1"}));
  EXPECT_EQ(select_one(*twelve), 1);
  EXPECT_TRUE(twelve_r->client().ping(ctx()));
  EXPECT_TRUE(one_r->client().ping(ctx()).error().is(ErrorKind::Closed));
  // Nothing left to close for 1, or for an id never opened.
  EXPECT_TRUE(m.close_connection(1));
  EXPECT_TRUE(m.close_connection(99));
}

TEST(Manager, FailedOpensStoreNothingAndDialAgain) {
  Manager m(nullptr, 0);
  struct Case {
    std::string engine, display;
  } cases[] = {{"postgres", "PostgreSQL"}, {"mysql", "MySQL"}, {"redis", "Redis"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto conn = saved(3, c.engine);
    const std::string good = conn.password;
    conn.password = "wrong-password";
    const std::string addr = conn.host + ":" + std::to_string(conn.port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Error err = c.engine == "redis" ? m.redis(ctx(), 0, conn).error() : m.sql(ctx(), "", conn).error();
      EXPECT_EQ(err.kind(), ErrorKind::Connect);
      EXPECT_EQ(err.message().rfind("连接 " + c.display + " (" + addr + ") 失败: ", 0), 0u) << err.message();
      EXPECT_EQ(*err.field("engine"), c.display);
      EXPECT_TRUE(m.sql_keys().empty() && m.redis_keys().empty());
      EXPECT_EQ(classify_error(err).message(), err.message());
    }
    conn.password = good;
    if (c.engine == "redis") {
      EXPECT_TRUE(m.redis(ctx(), 0, conn));
    } else {
      EXPECT_TRUE(m.sql(ctx(), "", conn));
    }
    EXPECT_TRUE(m.close_all());
  }
}

TEST(Manager, UnreachableServersAreConnectErrors) {
  Manager m(nullptr, 0);
  SilentServer silent;
  const int dead = dead_port();
  for (const char* engine : {"postgres", "mysql", "redis"}) {
    for (int port : {dead, silent.port()}) {
      SCOPED_TRACE(std::string(engine) + " port " + std::to_string(port));
      auto conn = saved(4, engine);
      conn.port = port;
      // The request's own deadline cuts the 10 s dial limit short.
      const Context short_ctx = Context::background().with_timeout(1500ms);
      Error err = std::string(engine) == "redis" ? m.redis(short_ctx, 0, conn).error()
                                                 : m.sql(short_ctx, "", conn).error();
      EXPECT_EQ(err.kind(), ErrorKind::Connect) << err.message();
      EXPECT_EQ(*err.field("address"), "127.0.0.1:" + std::to_string(port));
      auto t = m.test(Context::background().with_timeout(1500ms), conn);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), ErrorKind::Connect);
    }
  }
  EXPECT_TRUE(m.sql_keys().empty() && m.redis_keys().empty());
}

// Without a request deadline, the manager's own dial limit still ends the
// wait on a server that accepts and never answers.
TEST(Manager, SilentServerIsBoundedWithoutRequestDeadline) {
  Manager m(nullptr, 0);
  SilentServer silent;
  std::vector<std::thread> threads;
  std::vector<std::optional<Error>> errors(3);
  const char* engines[] = {"postgres", "mysql", "redis"};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto conn = saved(6, engines[i]);
      conn.port = silent.port();
      if (i == 2) {
        if (auto r = m.redis(Context::background(), 0, conn); !r) errors[i] = r.error();
      } else {
        if (auto s = m.sql(Context::background(), "", conn); !s) errors[i] = s.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(errors[i].has_value()) << engines[i];
    EXPECT_EQ(errors[i]->kind(), ErrorKind::Connect) << errors[i]->message();
  }
  EXPECT_TRUE(m.sql_keys().empty() && m.redis_keys().empty());
}

TEST(Manager, TestTouchesNoMap) {
  Manager m(nullptr, 0);
  for (const char* engine : {"postgres", "mysql", "redis", "redis2"}) {
    auto st = m.test(ctx(), saved(9, engine));
    EXPECT_TRUE(st) << engine << ": " << st.error().message();
  }
  EXPECT_TRUE(m.sql_keys().empty() && m.redis_keys().empty());

  ASSERT_TRUE(m.sql(ctx(), "", saved(9, "postgres")));
  ASSERT_TRUE(m.redis(ctx(), 0, saved(9, "redis")));
  EXPECT_TRUE(m.test(ctx(), saved(9, "postgres")));
  EXPECT_TRUE(m.test(ctx(), saved(9, "redis")));
  EXPECT_EQ(m.sql_keys(), (Keys{"9|postgres"}));
  EXPECT_EQ(m.redis_keys(), (Keys{"9|0"}));

  auto bad = saved(9, "mysql");
  bad.password = "nope";
  auto st = m.test(ctx(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Connect);
  EXPECT_NE(st.error().message().find("1045"), std::string::npos) << st.error().message();
}

TEST(Manager, RacingMissesKeepOnePool) {
  Manager m(nullptr, 0);
  constexpr int kThreads = 4;
  for (int round = 0; round < 3; ++round) {
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<sql::Pool>> pools(kThreads);
    std::vector<std::shared_ptr<redis::Client>> clients(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto s = m.sql(ctx(), "lumio_test", saved(20 + round, "postgres"))) pools[i] = s->shared_handle();
        if (auto r = m.redis(ctx(), 1, saved(20 + round, "redis"))) clients[i] = r->shared_client();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_NE(pools[i], nullptr);
      EXPECT_EQ(pools[i], pools[0]);
      ASSERT_NE(clients[i], nullptr);
      EXPECT_EQ(clients[i], clients[0]);
    }
    const std::string id = std::to_string(20 + round);
    EXPECT_EQ(m.sql_keys().back(), id + "|lumio_test");
    EXPECT_EQ(m.redis_keys().back(), id + "|1");
  }
  EXPECT_EQ(m.sql_keys().size(), 3u);
  EXPECT_EQ(m.redis_keys().size(), 3u);
}

// An update (close_connection) that lands while a request is dialling with
// the settings it read before must win: the stale pool or client is never
// stored, so the next request dials with the new settings.
TEST(Manager, UpdateWinsOverADialInFlight) {
  struct Case {
    std::string engine;
    bool close_all;
  } cases[] = {{"postgres", false}, {"mysql", false}, {"redis", false}, {"postgres", true}, {"redis", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + (c.close_all ? " close_all" : " close_connection"));
    Manager m(nullptr, 0);
    const auto conn = saved(30, c.engine);
    int hooked = 0;
    m.set_before_store_hook([&](const std::string& key) {
      EXPECT_EQ(key.rfind("30|", 0), 0u) << key;
      if (hooked++ == 0) {
        EXPECT_TRUE(c.close_all ? m.close_all() : m.close_connection(30));
      }
    });
    std::weak_ptr<void> stale;
    if (c.engine == "redis") {
      auto r = m.redis(ctx(), 0, conn);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r->client().ping(ctx()), "PONG") << "the request that dialled finishes on its own client";
      stale = r->shared_client();
    } else {
      auto s = m.sql(ctx(), "", conn);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(select_one(*s), 1) << "the request that dialled finishes on its own pool";
      stale = s->shared_handle();
    }
    EXPECT_TRUE(m.sql_keys().empty() && m.redis_keys().empty()) << "a stale dial must not be stored";
    EXPECT_TRUE(stale.expired()) << "nothing keeps the stale pool once its request is done";

    // The next request dials afresh and keeps what it dialled.
    std::shared_ptr<void> fresh;
    if (c.engine == "redis") {
      auto r = m.redis(ctx(), 0, conn);
      ASSERT_TRUE(r);
      fresh = r->shared_client();
      EXPECT_EQ(m.redis_keys(), (Keys{"30|0"}));
    } else {
      auto s = m.sql(ctx(), "", conn);
      ASSERT_TRUE(s);
      fresh = s->shared_handle();
      EXPECT_EQ(m.sql_keys().size(), 1u);
    }
    EXPECT_EQ(hooked, 2);
    EXPECT_TRUE(m.close_all());
  }
}

// A closed id's generation moves on, but other ids keep storing: a dial for
// connection 31 is not disturbed by closing connection 32.
TEST(Manager, ClosingAnotherIdDoesNotDisturbADial) {
  Manager m(nullptr, 0);
  m.set_before_store_hook([&](const std::string&) { EXPECT_TRUE(m.close_connection(32)); });
  ASSERT_TRUE(m.sql(ctx(), "", saved(31, "postgres")));
  ASSERT_TRUE(m.redis(ctx(), 0, saved(31, "redis")));
  EXPECT_EQ(m.sql_keys(), (Keys{"31|postgres"}));
  EXPECT_EQ(m.redis_keys(), (Keys{"31|0"}));
}

// Saved hosts "::1" and "[::1]" reach the servers over IPv6 (through a relay
// on ::1, as the test servers listen on 127.0.0.1 only), for all three
// engines and for both the pooled path and the connection test.
TEST(Manager, Ipv6Hosts) {
  Manager m(nullptr, 0);
  std::int64_t id = 40;
  for (const char* engine : {"postgres", "mysql", "redis"}) {
    auto conn = saved(0, engine);
    lumio::testing::TcpProxy relay("::1", conn.host, conn.port);
    for (const char* host : {"::1", "[::1]", " [::1] "}) {
      SCOPED_TRACE(std::string(engine) + " host " + host);
      conn.id = ++id;
      conn.host = host;
      conn.port = relay.port();
      EXPECT_TRUE(m.test(ctx(), conn));
      if (std::string(engine) == "redis") {
        auto r = m.redis(ctx(), 0, conn);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r->client().ping(ctx()), "PONG");
      } else {
        auto s = m.sql(ctx(), "", conn);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(select_one(*s), 1);
      }
    }
    // A failure names the address as dialled, bracketed once.
    conn.id = ++id;
    conn.host = "[::1]";
    conn.port = dead_port();
    auto st = m.test(ctx(), conn);
    ASSERT_FALSE(st);
    const Error& err = st.error();
    EXPECT_EQ(err.kind(), ErrorKind::Connect) << err.message();
    EXPECT_EQ(*err.field("address"), "[::1]:" + std::to_string(conn.port));
  }
  EXPECT_TRUE(m.close_all());
}
