// Redis exports against the real server: the key list of a pattern, and key
// contents as commands that redis-cli replays into another logical database
// to give back the same keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>

#include "base/random.hpp"
#include "db/export.hpp"
#include "db/manager.hpp"
#include "saved_connections.hpp"

namespace lumio::db {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Context ctx() { return Context::background().with_timeout(60s); }

std::string prefix() {
  std::string hex;
  const std::string raw = rnd::bytes(4).value();
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return "lumio_export_" + hex;
}

struct Exported {
  std::string text;
  Status status;
};
Exported run_export(Manager& manager, const model::Connection& conn, ExportRequest r) {
  Exported out;
  ExportSink sink = [&](std::string_view p) -> Status {
    out.text.append(p);
    return {};
  };
  out.status = export_to(ctx(), manager, sink, conn, std::move(r));
  return out;
}

// The value in a form that ignores the order of set members and hash fields.
nlohmann::json comparable(const RedisValue& v) {
  Json value = v.value;
  if (v.type == "set" && value.is_array()) std::sort(value.begin(), value.end());
  return nlohmann::json::parse(Json{{"type", v.type}, {"value", value}, {"has_ttl", v.ttl > 0}}.dump());
}

// Replays an exported command file with redis-cli into logical database
// `db`. redis-cli sends the file's "#" comment lines as commands too and
// answers each with an error, then goes on: every other line must succeed.
void replay_with_redis_cli(const model::Connection& conn, const std::string& text, int db) {
  char path[] = "/tmp/lumio-redis-export-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  setenv("REDISCLI_AUTH", conn.password.c_str(), 1);
  const std::string cmd = "redis-cli --no-auth-warning -h " + conn.host + " -p " + std::to_string(conn.port) +
                          " --user " + conn.username + " -n " + std::to_string(db) + " < " + path + " 2>&1";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::remove(path);
  std::size_t errors = 0, comments = 0;
  for (std::size_t at = out.find("ERR"); at != std::string::npos; at = out.find("ERR", at + 3)) {
    ++errors;
    EXPECT_EQ(out.compare(at, 26, "ERR unknown command '#', w"), 0) << out;
  }
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text[at] == '#') ++comments;
    if (text.find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(errors, comments) << out;
}

TEST(RedisExport, CommandsReplayIntoAnotherDatabase) {
  const model::Connection conn = testing::saved(9100, "redis");
  Manager manager(nullptr, 1000);
  auto source = manager.redis(ctx(), 9, conn);
  auto target = manager.redis(ctx(), 10, conn);
  ASSERT_TRUE(source && target);
  const std::string p = prefix();
  auto write = [&](std::string key, std::string type) {
    RedisWrite w;
    w.key = p + key;
    w.type = std::move(type);
    return w;
  };
  std::vector<RedisWrite> writes;
  writes.push_back(write(":s", "string"));
  writes.back().value = "line\nbreak \"quoted\" back\\slash\ttab";
  writes.push_back(write(":h", "hash"));
  writes.back().fields = {{"name", "Ann"}, {"age", "30"}};
  writes.back().ttl = 600;
  writes.push_back(write(":l", "list"));
  writes.back().items = {"x", "y", "z w", "x"};
  writes.push_back(write(":set", "set"));
  writes.back().items = {"m1", "m 2"};
  writes.push_back(write(":z", "zset"));
  writes.back().members = {{"a", 1}, {"b", 2.5}, {"c", 1e6}};

  std::vector<std::string> keys;
  for (const auto& w : writes) {
    ASSERT_TRUE(source->set_key(ctx(), w));
    keys.push_back(w.key);
    (void)target->delete_key(ctx(), w.key);
  }

  ExportRequest list;
  list.scope = "redis-keys";
  list.format = "json";
  list.redis_db = 9;
  list.pattern = p + ":*";
  auto listed = run_export(manager, conn, list);
  ASSERT_TRUE(listed.status) << listed.status.error().message();
  EXPECT_TRUE(listed.text.starts_with("[\n  {\"key\":\"" + p)) << listed.text;
  EXPECT_EQ(std::count(listed.text.begin(), listed.text.end(), '\n'), static_cast<long>(writes.size()) + 2);
  EXPECT_NE(listed.text.find("{\"key\":\"" + p + ":h\",\"ttl\":"), std::string::npos);

  ExportRequest contents;
  contents.scope = "redis-key";
  contents.format = "resp";
  contents.redis_db = 9;
  contents.keys = keys;
  auto file = run_export(manager, conn, contents);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_TRUE(file.text.starts_with("# lumio 导出的 Redis 命令（可用 redis-cli < 文件名 重放）\n# db: 9\n\n")) << file.text;

  replay_with_redis_cli(conn, file.text, 10);

  for (const auto& key : keys) {
    auto a = source->key_value(ctx(), key);
    auto b = target->key_value(ctx(), key);
    ASSERT_TRUE(a && b) << key;
    EXPECT_EQ(comparable(*b), comparable(*a)) << key;
  }

  // A key that does not exist: nothing is written.
  contents.keys = {keys[0], p + ":missing", keys[1]};
  contents.format = "json";
  auto missing = run_export(manager, conn, contents);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "key " + p + ":missing 不存在");
  EXPECT_EQ(missing.text, "");

  for (const auto& key : keys) {
    (void)source->delete_key(ctx(), key);
    (void)target->delete_key(ctx(), key);
  }
}

// A key whose name is not UTF-8 (bytes 0xFF 0xFE after the prefix), ticked
// by its key_b64 as the web client sends it: the exported commands replayed
// by redis-cli give the same key with the same value.
TEST(RedisExport, KeyNamedByBase64ReplaysByteForByte) {
  const model::Connection conn = testing::saved(9101, "redis");
  Manager manager(nullptr, 1000);
  auto source = manager.redis(ctx(), 9, conn);
  auto target = manager.redis(ctx(), 10, conn);
  ASSERT_TRUE(source && target);
  const std::string key = prefix() + ":\xff\xfe";
  RedisWrite w;
  w.key = key;
  w.type = "string";
  w.value = "v\xfe\xff \"q\"";
  ASSERT_TRUE(source->set_key(ctx(), w));
  (void)target->delete_key(ctx(), key);

  ExportRequest r;
  r.scope = "redis-key";
  r.format = "resp";
  r.redis_db = 9;
  r.keys_b64 = {rnd::base64url(key)};
  auto file = run_export(manager, conn, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_NE(file.text.find(key), std::string::npos) << file.text;
  replay_with_redis_cli(conn, file.text, 10);

  auto copied = target->key_value(ctx(), key);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->key, key);
  EXPECT_EQ(copied->type, "string");
  EXPECT_EQ(copied->value, Json(w.value));
  // Only the exact name arrived: nothing under the name as text would read it.
  auto lossy = target->key_value(ctx(), key.substr(0, key.size() - 2) + "\uFFFD\uFFFD");
  EXPECT_FALSE(lossy);

  (void)source->delete_key(ctx(), key);
  (void)target->delete_key(ctx(), key);
}

}  // namespace
}  // namespace lumio::db
