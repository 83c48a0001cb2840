/*
 * Checks how database connections are keyed, configured and refused, and how Redis log lines reach
 * the application logger. The tests build their connections through one small helper and compare
 * option values and error messages exactly, so any change of wording or default shows up here. The
 * logger test swaps a process-wide sink, and therefore has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "db/manager.hpp"
#include "db/redis_logger.hpp"
#include "log/logger.hpp"
#include "redis/client.hpp"
#include "redis/log.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace std::chrono_literals;

namespace {

model::Connection conn(std::int64_t id, model::Engine engine, std::string name = "本地") {
  model::Connection c;
  c.id = id;
  c.name = std::move(name);
  c.engine = std::move(engine);
  c.host = "127.0.0.1";
  return c;
}

}  // namespace

TEST(PoolKey, Forms) {
  EXPECT_EQ(pool_key(7, std::string_view("shop")), "7|shop");
  // An empty database name still leaves the separator, so the key differs from a bare id.
  EXPECT_EQ(pool_key(7, std::string_view("")), "7|");
  EXPECT_EQ(pool_key(7, 0), "7|0");
  EXPECT_EQ(pool_key(12, 15), "12|15");
}

TEST(NewRedisClient, Options) {
  auto c = conn(3, model::Engine::redis());
  // The blanks around host and user name are trimmed, while those in the password are kept because
  // they may belong to it. The bare IPv6 host gains brackets and port 0 falls back to 6379, giving
  // [::1]:6379.
  c.host = " ::1 ";
  c.port = 0;
  c.username = "  app ";
  c.password = " secret ";
  auto client = new_redis_client(5, c);
  const auto& o = client->options();
  EXPECT_EQ(o.address, "[::1]:6379");
  EXPECT_EQ(o.username, "app");
  EXPECT_EQ(o.password, " secret ");
  EXPECT_EQ(o.db, 5);
  EXPECT_EQ(o.dial_timeout, 10s);
  EXPECT_EQ(o.pool_size, 4);
  EXPECT_EQ(o.max_retries, 1);
  EXPECT_EQ(o.min_retry_backoff, 20ms);
  EXPECT_EQ(o.max_retry_backoff, 200ms);
  EXPECT_EQ(o.io_timeout, redis::Options{}.io_timeout);
  EXPECT_EQ(o.protocol, redis::Options{}.protocol);
  (void)client->close();
}

TEST(Manager, RefusesTheWrongEngine) {
  // A row limit of 0 selects the default of 1000.
  Manager m(nullptr, 0);
  EXPECT_EQ(m.max_rows(), 1000);
  auto s = m.sql(Context::background(), "", conn(1, model::Engine::redis(), "缓存"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "连接 缓存 不是关系型数据库");
  auto r = m.redis(Context::background(), 0, conn(1, model::Engine::mysql(), "主库"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连接 主库 不是 Redis");
  auto t = m.test(Context::background(), conn(1, model::Engine("mongo")));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "不支持的数据库类型 mongo");
  // Closing an id that has no open pool counts as success.
  EXPECT_TRUE(m.close_connection(1));
  EXPECT_TRUE(m.close_all());
}

TEST(RedisLogger, PrefixesAndLogsAtDebug) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto logger = std::make_shared<log::Logger>(log::Level::Debug, log::Format::Json, out);
  install_redis_logger(logger);
  redis::log_line("reconnecting to %s after %s", {"127.0.0.1:6379", "EOF"});
  // Removing the logger must silence later lines: "dropped x" is not in the file, which leaves one
  // newline in total.
  install_redis_logger(nullptr);
  redis::log_line("dropped %s", {"x"});
  RedisLogger(nullptr).printf("nothing %s", std::vector<std::string>{"happens"});

  // The stream was written last, so it has to be flushed and repositioned before it may be read.
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  EXPECT_NE(text.find(R"("level":"DEBUG")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"redis: reconnecting to 127.0.0.1:6379 after EOF")"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}
