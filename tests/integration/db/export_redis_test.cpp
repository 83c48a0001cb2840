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
#include "redis/client.hpp"
#include "redis/replies.hpp"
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
  // The bytes that are not UTF-8 are written as \xHH escapes.
  EXPECT_NE(file.text.find(key.substr(0, key.size() - 2) + "\\xff\\xfe\""), std::string::npos) << file.text;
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

// Keys of every type holding all 256 byte values (names too), collections of
// 100,000 elements and a string of several MiB, exported as commands and
// replayed by redis-cli into another logical database: each copy's DUMP is
// the original's, byte for byte, and the keys with a time to live keep one.
// A hash or set stored as a hash table is the exception: its DUMP lists the
// elements in the table's bucket order, which depends on the history of
// inserts and resizes, not only on the contents; for those the encoding and
// every element (and value) are compared instead.
class RedisExportFaithful : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisExportFaithful, BinaryAndBigKeysReplayByteForByte) {
  const model::Connection conn = testing::saved(9102, GetParam());
  Manager manager(nullptr, 1000);
  auto source = manager.redis(ctx(), 11, conn);
  auto target = manager.redis(ctx(), 12, conn);
  ASSERT_TRUE(source && target);
  redis::Client& client = source->client();
  const std::string p = prefix();
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  constexpr int kBig = 100000;

  std::vector<std::vector<std::string>> cmds;
  auto key = [&](std::string_view name) { return p + ":" + std::string(name) + std::string(":\xff\0\n\"", 5); };
  cmds.push_back({"SET", key("s"), bytes});
  cmds.push_back({"PEXPIRE", key("s"), "600000"});
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    cmds.push_back({"RPUSH", key("l"), one, bytes});
    cmds.push_back({"SADD", key("set"), one});
    cmds.push_back({"HSET", key("h"), one, bytes.substr(static_cast<std::size_t>(b))});
    cmds.push_back({"ZADD", key("z"), b % 3 == 0 ? "-inf" : fmt::format("{}.{}", b - 128, b), one + bytes});
    cmds.push_back({"XADD", key("x"), fmt::format("{}-{}", 1000 + b, b), one, bytes, "f", one});
  }
  cmds.push_back({"SADD", key("set"), bytes});
  // Big collections, in commands of 1,000 elements.
  for (int from = 0; from < kBig; from += 1000) {
    std::vector<std::string> l{"RPUSH", key("bl")}, h{"HSET", key("bh")}, st{"SADD", key("bs")}, z{"ZADD", key("bz")};
    for (int i = from; i < from + 1000; ++i) {
      const std::string n = std::to_string(i);
      l.push_back("e" + n);
      h.push_back("f" + n);
      h.push_back(n + bytes.substr(static_cast<std::size_t>(i % 256), 3));
      st.push_back("m" + n);
      z.push_back(std::to_string(i % 977) + ".25");
      z.push_back("z" + n);
      // Every entry is a line of its own that redis-cli sends and waits
      // for, so the stream is a fifth of the others: still twenty pages.
      if (i % 5 == 0) cmds.push_back({"XADD", key("bx"), fmt::format("{}-1", i + 1), "n", n});
    }
    for (auto* c : {&l, &h, &st, &z}) cmds.push_back(std::move(*c));
  }
  // A string of 3.5 MiB: several SET/APPEND pages.
  std::string big;
  for (int i = 0; big.size() < (7u << 19); ++i) big += bytes;
  cmds.push_back({"SET", key("bigs"), big});
  cmds.push_back({"EXPIRE", key("bh"), "86400"});
  const std::vector<std::string> names = {key("s"),  key("l"),  key("set"), key("h"),  key("z"),   key("x"),
                                          key("bl"), key("bh"), key("bs"),  key("bz"), key("bx"), key("bigs")};
  redis::Pipeline fill = client.pipeline();
  for (auto& c : cmds) fill.add(std::move(c));
  ASSERT_TRUE(fill.exec(ctx()));
  for (const auto& n : names) (void)target->client().del(ctx(), std::vector<std::string>{n});

  ExportRequest r;
  r.scope = "redis-key";
  r.format = "resp";
  r.redis_db = 11;
  for (const auto& n : names) r.keys_b64.push_back(rnd::base64url(n));
  auto file = run_export(manager, conn, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_EQ(file.text.find("导出不完整"), std::string::npos);
  replay_with_redis_cli(conn, file.text, 12);

  for (const auto& n : names) {
    auto a = redis::to_text(client.command(ctx(), {"DUMP", n}));
    auto b = redis::to_text(target->client().command(ctx(), {"DUMP", n}));
    ASSERT_TRUE(a && b) << rnd::base64url(n);
    auto ttl = target->client().ttl(ctx(), n);
    ASSERT_TRUE(ttl);
    EXPECT_EQ(ttl->count() > 0, n == key("s") || n == key("bh")) << rnd::base64url(n);
    auto encoding = redis::to_text(client.command(ctx(), {"OBJECT", "ENCODING", n}));
    ASSERT_TRUE(encoding);
    EXPECT_EQ(redis::to_text(target->client().command(ctx(), {"OBJECT", "ENCODING", n})).value(), *encoding);
    auto type = client.type(ctx(), n);
    ASSERT_TRUE(type);
    if (*encoding == "hashtable" && (*type == "hash" || *type == "set")) {
      auto all = [&](redis::Client& c) {
        std::vector<std::string> out;
        if (*type == "hash") {
          const auto fields = redis::to_text_map(c.command(ctx(), {"HGETALL", n})).value();
          for (const auto& [f, v] : fields) out.push_back(f + '\0' + v);
        } else {
          out = redis::to_text_list(c.command(ctx(), {"SMEMBERS", n})).value();
          std::sort(out.begin(), out.end());
        }
        return out;
      };
      const auto want = all(client);
      EXPECT_GE(want.size(), 256u);
      EXPECT_TRUE(all(target->client()) == want) << rnd::base64url(n);
      continue;
    }
    EXPECT_TRUE(*a == *b) << rnd::base64url(n) << ": DUMP differs (" << a->size() << " / " << b->size() << " bytes)";
  }

  // The JSON form carries the binary string exactly, beside its lossy text.
  r.format = "json";
  r.keys_b64 = {rnd::base64url(key("s"))};
  auto json = run_export(manager, conn, r);
  ASSERT_TRUE(json.status) << json.status.error().message();
  const auto records = nlohmann::json::parse(json.text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["encoding"], "base64");
  EXPECT_EQ(rnd::base64url_decode(records[0]["key_b64"].get<std::string>()).value(), key("s"));
  EXPECT_EQ(rnd::base64url_decode(records[0]["value_b64"].get<std::string>()).value(), bytes);

  (void)client.del(ctx(), names);
  (void)target->client().del(ctx(), names);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, RedisExportFaithful, ::testing::Values("redis", "redis2"));

}  // namespace
}  // namespace lumio::db
