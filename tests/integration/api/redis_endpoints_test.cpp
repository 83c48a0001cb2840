// The Redis browser, key editor and console through the router, against both
// test Redis instances (RESP3 and the RESP2-only one). Every key lives under
// a prefix unique to the test, removed afterwards.
#include <set>

#include "integration/api/api_fixture.hpp"
#include "integration/redis/server.hpp"
#include "base/random.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"

namespace lumio::testing {
namespace {

using redis::testing::TestServer;

// Each test drives the HTTP routes with call() on one saved Redis connection and checks the
// outcome on the server through a second client, direct_, that bypasses the API. SetUp builds both
// sides for the protocol chosen by the test parameter: direct_ first, then the unique key prefix,
// then the connection whose id path() puts into every target. Tests seed and inspect with run(),
// name keys with k() so that parallel or leftover data cannot collide, and go through detail(),
// console() or call() for the code under test. TearDown removes the prefixed keys while direct_ is
// still open.
class RedisApi : public ApiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // True selects the RESP2-only instance, false the RESP3 one; SetUp uses it for both the direct
  // client and the saved connection, so the two must agree.
  bool resp2() const { return GetParam(); }

  // A fatal assertion here ends SetUp early and GoogleTest skips the test body but still runs
  // TearDown, so members may be left at their defaults by then.
  void SetUp() override {
    ApiFixture::SetUp();
    auto server = redis::testing::test_server();
    ASSERT_TRUE(server);
    server_ = *server;
    direct_ = std::make_unique<redis::Client>(redis::testing::options_for(server_, resp2()));
    // The trailing colon closes the unique part, so deleting by this prefix cannot reach a key of
    // another run whose name merely begins with the same letters.
    prefix_ = unique_name("lumio_h8") + ":";
    json input = server_input("redis", unique_name());
    // The RESP2 instance is told apart by its port alone; everything else in the connection input
    // stays as server_input gave it.
    if (resp2()) input["port"] = std::atoi(server_.port2.c_str());
    // The id must exist before any call to path(), which would otherwise build targets for
    // connection 0.
    id_ = create(input);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    // direct_ is still null when SetUp stopped before creating it, for example because no test
    // server was available.
    if (direct_) {
      redis::testing::delete_prefixed(*direct_, prefix_);
      (void)direct_->close();
    }
    // The base teardown comes last, after the keys are gone and the direct client is closed.
    ApiFixture::TearDown();
  }

  static Context bg() { return Context::background(); }
  std::string path(const std::string& rest) const { return "/connections/" + std::to_string(id_) + rest; }
  std::string k(const std::string& name) const { return prefix_ + name; }
  // Runs one command on the direct client. A nil reply arrives as an error of kind NilReply; it is
  // accepted and turned into a default Value, which tests recognise with is_null(). Any other
  // error marks the test as failed but does not stop it, and the caller then also gets a default
  // Value.
  redis::Value run(std::vector<std::string> args) {
    auto r = direct_->command(bg(), args);
    EXPECT_TRUE(r || r.error().is(ErrorKind::NilReply)) << r.error().message();
    return r ? *r : redis::Value();
  }
  std::string enc(const std::string& s) const { return text_encode(s); }
  // Percent-encodes byte by byte, leaving only letters, digits, underscore, hyphen and dot as they
  // are. "é" in UTF-8 is C3 A9 and becomes "%C3%A9"; a space becomes "%20". No character set is
  // assumed, so keys that are not UTF-8 and NUL bytes survive the query string too.
  static std::string text_encode(const std::string& s) {
    std::string out;
    // The bytes are read as unsigned: with a signed char, bytes from 0x80 up would be negative,
    // which isalnum does not accept and which would index before the start of kHex.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        // The high four bits come first: byte 0x2F gives index 2, then 15, hence "%2F".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  Answer detail(const std::string& key) { return call("GET", path("/redis/key?key=" + enc(key))); }
  // Sends the arguments as a JSON array rather than one line of text, so no quoting or splitting
  // stands between the test and the command.
  Answer console(const std::vector<std::string>& args) {
    return call("POST", path("/redis/command"), json{{"args", args}});
  }
  // Collects the first cell of each result row; the console answers with a single "result" column,
  // so this is the whole reply.
  std::vector<std::string> cells(const Answer& a) {
    std::vector<std::string> out;
    // The data is held in a named local so that the rows iterated below stay alive for the whole
    // loop.
    const json data = a.data();
    for (const auto& row : data["rows"]) out.push_back(row[0].get<std::string>());
    return out;
  }

  TestServer server_;
  std::unique_ptr<redis::Client> direct_;
  std::string prefix_;
  std::int64_t id_ = 0;
};

// Every test of the suite runs twice, with the suffix Resp3 for false and Resp2 for true, so
// expectations have to hold for both reply shapes or branch on resp2().
INSTANTIATE_TEST_SUITE_P(Protocols, RedisApi, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resp2" : "Resp3"; });

// Seeds one key per type on both sides of the size caps, then reads each through the detail route.
// Length is the full size on the server, while value may hold only the first part, which truncated
// reports.
TEST_P(RedisApi, DetailOfEveryTypeWithCaps) {
  run({"SET", k("str"), "héllo"});
  run({"EXPIRE", k("str"), "90"});
  run({"HSET", k("hash"), "b", "2", "a", "1"});
  std::vector<std::string> rpush{"RPUSH", k("long")};
  for (int i = 0; i < 1500; ++i) rpush.push_back("e" + std::to_string(i));
  run(rpush);
  std::vector<std::string> rpush1000{"RPUSH", k("list1000")};
  // Exactly 1000 elements sit on the cap: all of them are returned and truncated must stay false,
  // which catches an off-by-one in the comparison.
  for (int i = 0; i < 1000; ++i) rpush1000.push_back(std::to_string(i));
  run(rpush1000);
  std::vector<std::string> sadd{"SADD", k("set")};
  for (int i = 0; i < 5000; ++i) sadd.push_back("m" + std::to_string(i));
  run(sadd);
  std::vector<std::string> hset{"HSET", k("bighash")};
  // Each field carries its own number as value ("f7" holds "7"), so a field paired with the wrong
  // value can be detected later.
  for (int i = 0; i < 1500; ++i) hset.insert(hset.end(), {"f" + std::to_string(i), std::to_string(i)});
  run(hset);
  // A string past the byte cap whose cut falls inside "é": the value ends
  // before that character instead of in half of it.
  run({"SET", k("bigstr"), std::string(db::kRedisDetailStringCap - 1, 'x') + "é" + std::string(10, 'y')});
  run({"ZADD", k("zset"), "2.5", "b", "-1", "a"});
  // Field z is sent before a, while the expected JSON further down has a first: within a message,
  // fields are compared in key order, not in the order they were added.
  run({"XADD", k("stream"), "1-1", "z", "26", "a", "1"});
  run({"XADD", k("stream"), "2-1", "f", "v"});

  auto s = detail(k("str"));
  ASSERT_EQ(s.status, 200) << s.body.dump();
  EXPECT_EQ(s.data()["type"], "string");
  EXPECT_EQ(s.data()["value"], "héllo");
  // "héllo" has five characters, but é takes two bytes in UTF-8, so the length is 6.
  EXPECT_EQ(s.data()["length"], 6);  // bytes
  // One second of slack covers the time between EXPIRE and the request.
  EXPECT_GE(s.data()["ttl"].get<int>(), 89);
  EXPECT_LE(s.data()["ttl"].get<int>(), 90);
  EXPECT_EQ(s.data()["truncated"], false);

  auto h = detail(k("hash"));
  ASSERT_EQ(h.status, 200) << h.body.dump();
  // -1 is what Redis reports for a key without an expiry, and it is passed through unchanged.
  EXPECT_EQ(h.data()["ttl"], -1);
  EXPECT_EQ(h.data()["length"], 2);
  EXPECT_EQ(h.data()["value"].dump(), R"({"a":"1","b":"2"})");

  auto l = detail(k("long"));
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.data()["length"], 1500);
  EXPECT_EQ(l.data()["value"].size(), 1000u);
  EXPECT_EQ(l.data()["value"][0], "e0");
  EXPECT_EQ(l.data()["value"][999], "e999");
  EXPECT_EQ(l.data()["truncated"], true);

  auto l1000 = detail(k("list1000"));
  EXPECT_EQ(l1000.data()["value"].size(), 1000u);
  EXPECT_EQ(l1000.data()["truncated"], false);

  // Sets and hashes are capped at 1000 elements like lists; the members
  // shown are distinct members of the key.
  auto st = detail(k("set"));
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.data()["length"], 5000);
  ASSERT_EQ(st.data()["value"].size(), 1000u);
  EXPECT_EQ(st.data()["truncated"], true);
  // A set scan may return the same member twice. Gathering the members here collapses repeats, so
  // a size of 1000 proves that the route did not fill its quota with duplicates.
  std::set<std::string> members;
  const json set_value = st.data()["value"];
  for (const auto& m : set_value) members.insert(m.get<std::string>());
  EXPECT_EQ(members.size(), 1000u);
  for (const std::string& m : members) EXPECT_TRUE(m.starts_with("m")) << m;

  auto bh = detail(k("bighash"));
  ASSERT_EQ(bh.status, 200) << bh.body.dump().substr(0, 300);
  EXPECT_EQ(bh.data()["length"], 1500);
  ASSERT_EQ(bh.data()["value"].size(), 1000u);
  EXPECT_EQ(bh.data()["truncated"], true);
  // Starts empty, which sorts before every field name, so the first comparison below holds.
  std::string previous;
  const json hash_value = bh.data()["value"];
  for (const auto& [field, value] : hash_value.items()) {
    // The order is that of text, not of numbers: "f10" comes before "f2".
    EXPECT_LT(previous, field);  // byte order
    EXPECT_EQ("f" + value.get<std::string>(), field);
    previous = field;
  }

  auto bs = detail(k("bigstr"));
  ASSERT_EQ(bs.status, 200);
  // The total is (cap - 1) single bytes, two bytes for é and ten for the y's, which is cap + 11.
  EXPECT_EQ(bs.data()["length"], db::kRedisDetailStringCap + 1 + 10);
  EXPECT_EQ(bs.data()["truncated"], true);
  EXPECT_EQ(bs.data()["value"].get<std::string>(), std::string(db::kRedisDetailStringCap - 1, 'x'));

  auto z = detail(k("zset"));
  ASSERT_EQ(z.status, 200);
  // Members come in ascending score order, although b was added first, and whole scores keep a
  // decimal point.
  EXPECT_EQ(z.data()["value"].dump(), R"([{"member":"a","score":-1.0},{"member":"b","score":2.5}])");
  EXPECT_EQ(z.data()["length"], 2);

  auto x = detail(k("stream"));
  ASSERT_EQ(x.status, 200);
  EXPECT_EQ(x.data()["length"], 2);
  EXPECT_EQ(x.data()["value"].dump(),
            R"([{"id":"1-1","values":{"a":"1","z":"26"}},{"id":"2-1","values":{"f":"v"}}])");

  // The key parameter is the key's bytes as given: "  str  " is not str.
  auto padded = detail("  " + k("str") + "  ");
  EXPECT_EQ(padded.status, 400) << padded.body.dump();
  EXPECT_EQ(padded.message(), "key   " + k("str") + "   不存在");
}

// Walks the listing to the end of the scan and checks type and TTL per key. The prefix is unique,
// so exactly the three keys made here may turn up.
TEST_P(RedisApi, KeyPagesListTypesAndTtls) {
  run({"SET", k("a"), "1"});
  run({"SET", k("b"), "2"});
  run({"EXPIRE", k("b"), "90"});
  run({"RPUSH", k("c"), "x"});

  // count 1000 pages the whole scan; keys may repeat across pages.
  std::map<std::string, json> seen;
  std::uint64_t cursor = 0;
  // Bounds the loop: a cursor that never returns to 0 ends the test after 10000 pages instead of
  // hanging it.
  int pages = 0;
  do {
    // The pattern is sent with blanks around it and must still match, so patterns are trimmed,
    // unlike key names, which are taken exactly.
    auto a = call("GET", path("/redis/keys?pattern=" + enc("  " + prefix_ + "*  ") + "&count=1000&cursor=" +
                              std::to_string(cursor)));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ASSERT_TRUE(a.data()["keys"].is_array());
    const json data = a.data();
    for (const auto& key : data["keys"]) seen[key["key"]] = key;
    // The next request continues from this cursor; 0 means the scan is complete. A page may hold
    // few or no keys while the cursor is still non-zero.
    cursor = a.data()["cursor"].get<std::uint64_t>();
  } while (cursor != 0 && ++pages < 10000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[k("a")]["type"], "string");
  EXPECT_EQ(seen[k("a")]["ttl"], -1);
  EXPECT_EQ(seen[k("b")]["ttl"].get<int>() >= 89, true);
  EXPECT_EQ(seen[k("c")]["type"], "list");

  // Odd counts fall back instead of failing (0/-1/1001/abc is 200), a blank
  // pattern is "*".
  for (const char* q : {"count=0", "count=-1", "count=1001", "count=abc", "pattern=%20%20", "db=0", "cursor=0"}) {
    auto a = call("GET", path(std::string("/redis/keys?") + q));
    EXPECT_EQ(a.status, 200) << q << a.body.dump();
    EXPECT_TRUE(a.data()["keys"].is_array()) << q;
  }
}

TEST_P(RedisApi, DatabaseListShowsCountsAndOmitsZeros) {
  run({"SET", k("one"), "1"});
  auto a = call("GET", path("/redis/databases"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // 16 is the default number of databases in Redis, and the test servers have to be configured
  // that way.
  ASSERT_EQ(a.data().size(), 16u);
  EXPECT_EQ(a.data()[0]["name"], "db0");
  // A zero index is left out of the JSON, so a reader must treat a missing index as 0; db15 below
  // shows that other entries carry it.
  EXPECT_FALSE(a.data()[0].contains("index"));
  // Only a lower bound can be checked, because other keys may live in db 0 of the same server.
  EXPECT_GE(a.data()[0]["key_count"].get<int>(), 1);
  EXPECT_EQ(a.data()[15]["name"], "db15");
  EXPECT_EQ(a.data()[15]["index"], 15);
}

TEST_P(RedisApi, DatabaseListFallsBackWithoutConfigAndInfo) {
  // A user that may not run CONFIG nor INFO.
  const std::string user = unique_name("lumio_h8_user");
  // ACL rules apply from left to right, so the two removals must follow "+@all". The user may
  // touch all keys and channels, but is refused CONFIG, which tells the number of databases, and
  // INFO, which tells the key counts.
  run({"ACL", "SETUSER", user, "on", ">pw-" + user, "~*", "&*", "+@all", "-config", "-info"});
  json input = server_input("redis", unique_name());
  input["username"] = user;
  input["password"] = "pw-" + user;
  if (resp2()) input["port"] = std::atoi(server_.port2.c_str());
  const std::int64_t limited = create(input);
  auto a = call("GET", "/connections/" + std::to_string(limited) + "/redis/databases");
  // The user is removed before the first assertion below, since a failing ASSERT leaves the test
  // at once and would leave the account on the server.
  run({"ACL", "DELUSER", user});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.data().size(), 16u);
  // An unknown count is expected to be absent, not 0, which would read as an empty database.
  for (const auto& d : a.data()) EXPECT_FALSE(d.contains("key_count")) << d.dump();
}

TEST_P(RedisApi, BrowsingBadInput) {
  // A connection of another kind, used to check that the Redis routes look at the kind before
  // doing any work.
  const std::int64_t mysql = create(server_input("mysql", "h8 mysql"));
  struct Case {
    std::string target;
    std::string message;
  };
  // An empty key is refused as missing input, but "%20%20" decodes to a key of two blanks that is
  // looked up and not found, hence the four spaces in its message. "%2B" is a plus sign, which
  // belongs to standard Base64 and not to the URL-safe alphabet.
  const Case cases[] = {
      {path("/redis/key?key=%20%20"), "key    不存在"},
      {path("/redis/key"), "key 不能为空"},
      {path("/redis/key?key="), "key 不能为空"},
      {path("/redis/key?key_b64="), "key 不能为空"},
      {path("/redis/key?key=a&key_b64=YQ"), "key 与 key_b64 不能同时给出"},
      {path("/redis/key?key_b64=a%2Bb"), "key_b64 不是有效的 URL 安全 Base64 编码"},
      {path("/redis/key?key=" + enc(k("missing"))), "key " + k("missing") + " 不存在"},
      {"/connections/" + std::to_string(mysql) + "/redis/databases", "连接 h8 mysql 不是 Redis"},
      {"/connections/" + std::to_string(mysql) + "/redis/keys", "连接 h8 mysql 不是 Redis"},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.code(), 40000) << c.target;
    EXPECT_EQ(a.message(), c.message) << c.target;
  }
}

// Writes to the same key four ways in a row, counting the seed, each time with other content or
// another type. Nothing of the former value or expiry may survive a write.
TEST_P(RedisApi, WritesReplaceTheWholeKey) {
  run({"HSET", k("h"), "old", "1"});
  run({"EXPIRE", k("h"), "500"});
  // The type is sent in capitals with a trailing blank: it is understood as a hash, yet the answer
  // echoes it exactly as it was sent.
  auto a = call("PUT", path("/redis/key"),
                json{{"key", k("h")}, {"type", "HASH "}, {"fields", {{{"field", "n"}, {"value", "2"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data(), (json{{"key", k("h")}, {"key_b64", rnd::base64url(k("h"))}, {"type", "HASH "}}));
  // The description is searched as text because HGETALL answers with a map under RESP3 and a flat
  // list under RESP2.
  EXPECT_EQ(redis::describe(run({"HGETALL", k("h")})).find("old"), std::string::npos);
  EXPECT_EQ(run({"HGET", k("h"), "n"}).str(), "2");
  // The body names no ttl, so the 500 seconds set before are dropped, not inherited.
  EXPECT_EQ(run({"TTL", k("h")}).integer(), -1);

  // Another type over it, with an expiry.
  a = call("PUT", path("/redis/key"), json{{"key", k("h")}, {"type", "list"}, {"items", {"a", "b", "c"}}, {"ttl", 60}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(redis::describe(run({"LRANGE", k("h"), "0", "-1"})), R"([text "a", text "b", text "c"])");
  EXPECT_GE(run({"TTL", k("h")}).integer(), 59);

  // An empty type is a string; ttl 0 removes the old expiry.
  a = call("PUT", path("/redis/key"), json{{"key", k("h")}, {"type", ""}, {"value", ""}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["type"], "");
  EXPECT_EQ(run({"TYPE", k("h")}).str(), "string");
  EXPECT_EQ(run({"GET", k("h")}).str(), "");
  EXPECT_EQ(run({"TTL", k("h")}).integer(), -1);

  const json members = {{{"member", "m"}, {"score", 1.5}}, {{"member", "n"}, {"score", 1e6}}};
  a = call("PUT", path("/redis/key"), json{{"key", k("z")}, {"type", "zset"}, {"members", members}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // A score arrives as a double under RESP3 and as text under RESP2. as_string brings both to
  // text, and comparing as numbers makes "1e+06" and "1000000" equal.
  EXPECT_EQ(std::stod(db::as_string(run({"ZSCORE", k("z"), "n"}))), 1e6);
  a = call("PUT", path("/redis/key"), json{{"key", k("s")}, {"type", "Set"}, {"items", {"x", "x", "y"}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The item x was sent twice; a set keeps it once, leaving x and y.
  EXPECT_EQ(run({"SCARD", k("s")}).integer(), 2);
  // Five writes have succeeded by now: hash, list and string on one key, then the zset and the
  // set.
  EXPECT_GE(log_.count("写入 Redis key"), 5);
  EXPECT_NE(log_.text().find(k("s")), std::string::npos) << log_.text();
}

// Sends bodies that must each be refused, most of them aimed at the same existing key, and
// afterwards checks that its value and expiry are as they were. A write that deleted the old key
// before validating the new content would fail here.
TEST_P(RedisApi, FailedWritesChangeNothing) {
  run({"SET", k("keep"), "old"});
  run({"EXPIRE", k("keep"), "500"});
  struct Case {
    json body;
    std::string message;
  };
  // " Set" is reported as "set", so the type is trimmed and put in lower case before it is judged.
  // The hash case does send items, but a hash only counts fields, so it is still empty.
  const Case cases[] = {
      {{{"key", k("keep")}, {"type", "stream"}}, "暂不支持写入类型 stream 的 key"},
      {{{"key", k("keep")}, {"type", " Set"}}, "set 至少需要一个元素"},
      {{{"key", k("keep")}, {"type", "list"}, {"items", json::array()}}, "list 至少需要一个元素"},
      {{{"key", k("keep")}, {"type", "hash"}, {"items", {"a"}}}, "hash 至少需要一个 field/value"},
      {{{"key", k("keep")}, {"type", "zset"}}, "zset 至少需要一个 member/score"},
      {{{"key", ""}, {"value", "x"}}, "key 不能为空"},
      {{{"value", "x"}}, "key 不能为空"},
      {{{"key", k("keep")}, {"key_b64", rnd::base64url(k("keep"))}, {"value", "x"}}, "key 与 key_b64 不能同时给出"},
      {{{"key_b64", "*"}, {"value", "x"}}, "key_b64 不是有效的 URL 安全 Base64 编码"},
      {{{"key", k("keep")}, {"items", "notalist"}},
       "请求体解析失败: cannot unmarshal string into field items of type []string"},
      {{{"key", k("keep")}, {"type", "zset"}, {"members", {{{"member", "m"}, {"score", "high"}}}}},
       "请求体解析失败: cannot unmarshal object into field members of type RedisScored"},
  };
  for (const auto& c : cases) {
    auto a = call("PUT", path("/redis/key"), c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.message(), c.message) << c.body.dump();
  }
  // Sent as raw text because "{" cannot be built as a json value. Only the start of the message is
  // compared, since the rest is the parser's own wording.
  auto bad = call_text("PUT", path("/redis/key"), "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.value("message", "").starts_with("请求体解析失败: ")) << bad.body.dump();
  EXPECT_EQ(run({"GET", k("keep")}).str(), "old");
  // Both limits matter: an expiry that was lost would read -1, and one started anew by a write
  // would not be 500 either. The margin of 100 seconds allows for a slow run.
  EXPECT_GT(run({"TTL", k("keep")}).integer(), 400);
}

TEST_P(RedisApi, DeleteAndRename) {
  run({"SET", k("d"), "1"});
  auto a = call("DELETE", path("/redis/key?key=" + enc(k("d"))));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data(), (json{{"key", k("d")}, {"key_b64", rnd::base64url(k("d"))}, {"deleted", true}}));
  EXPECT_EQ(log_.count("删除 Redis key"), 1);
  // Deleting the same key again is an error that names the key, not a silent success.
  a = call("DELETE", path("/redis/key?key=" + enc(k("d"))));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "key " + k("d") + " 不存在");
  a = call("DELETE", path("/redis/key?key="));
  EXPECT_EQ(a.message(), "key 不能为空");

  run({"SET", k("r1"), "one"});
  run({"SET", k("r2"), "two"});
  // Renaming a key to its own name succeeds and keeps the value; it must not end up deleting the
  // key.
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", k("r1")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["key"], k("r1"));
  EXPECT_EQ(run({"GET", k("r1")}).str(), "one");
  // The target already exists and is overwritten: r2 now holds "one" and its former "two" is gone.
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", k("r2")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"GET", k("r2")}).str(), "one");
  EXPECT_TRUE(run({"GET", k("r1")}).is_null());
  // r1 was moved away just above, so the server itself refuses, and its error text reaches the
  // caller unchanged.
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", k("r3")}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "ERR no such key");
  a = call("POST", path("/redis/rename"), json{{"key", k("r2")}, {"new_key", ""}});
  EXPECT_EQ(a.message(), "key 不能为空");
}

// Checks how each kind of reply becomes rows: nil and an empty array each give one marker row, a
// list gives a row per element, and an integer is shown as text.
TEST_P(RedisApi, ConsoleRowsAndRefusals) {
  auto a = console({"GET", k("missing")});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(cells(a), std::vector<std::string>{"(nil)"});
  EXPECT_EQ(a.data()["affected"], 1);
  EXPECT_EQ(a.data()["kind"], "rows");
  EXPECT_EQ(a.data()["columns"], json::array({"result"}));
  // The statement is the arguments joined by single spaces.
  EXPECT_EQ(a.data()["statement"], "GET " + k("missing"));
  EXPECT_EQ(a.data()["truncated"], false);

  EXPECT_EQ(cells(console({"KEYS", k("nomatch*")})), std::vector<std::string>{"(empty)"});

  // Arguments keep their spaces.
  ASSERT_EQ(console({"SET", k("sp"), " v "}).status, 200);
  EXPECT_EQ(run({"GET", k("sp")}).str(), " v ");
  // The command name may be in lower case, and the value comes back with its blanks.
  EXPECT_EQ(cells(console({"get", k("sp")})), std::vector<std::string>{" v "});

  run({"RPUSH", k("l"), "a", "b"});
  EXPECT_EQ(cells(console({"LRANGE", k("l"), "0", "-1"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(console({"LLEN", k("l")})), std::vector<std::string>{"2"});
  run({"HSET", k("h"), "size", "big", "colour", "red"});
  auto hash = cells(console({"HGETALL", k("h")}));
  // RESP2 has no map type, so HGETALL yields a flat list of two fields and two values, four rows.
  // RESP3 yields one map, shown in a single cell with its fields sorted, so colour stands before
  // size although size was stored first.
  if (resp2()) {
    EXPECT_EQ(hash.size(), 4u);
  } else {
    EXPECT_EQ(hash, std::vector<std::string>{"{colour: red, size: big}"});
  }
  EXPECT_GE(log_.count("执行语句"), 5);

  struct Case {
    std::vector<std::string> args;
    std::string message_start;
  };
  // An argument made of blanks only is refused although " v " was accepted above. The last three
  // cases reach the server: k("sp") holds a string, so LPUSH on it gives WRONGTYPE. Only
  // beginnings are compared, as servers may word the rest differently.
  const Case cases[] = {
      {{}, "命令不能为空"},
      {{"SET", k("x"), "  "}, "命令参数不能为空"},
      {{"", k("x")}, "命令参数不能为空"},
      {{"NOSUCHCOMMAND", "a"}, "ERR unknown command"},
      {{"LPUSH", k("sp"), "x"}, "WRONGTYPE"},
      {{"GET"}, "ERR wrong number of arguments"},
  };
  for (const auto& c : cases) {
    auto r = console(c.args);
    EXPECT_EQ(r.status, 400) << json(c.args).dump();
    EXPECT_EQ(r.code(), 40000);
    EXPECT_TRUE(r.message().starts_with(c.message_start)) << r.message();
  }
  // The refused SET named this key, so its absence shows that the check ran before anything was
  // sent.
  EXPECT_TRUE(run({"GET", k("x")}).is_null());
}

TEST_P(RedisApi, ConsoleStateChangesStayOffThePool) {
  // SELECT and CLIENT SETNAME change only the connection they ran on, which
  // is then closed: the next commands run on db 0 without the name.
  ASSERT_EQ(console({"SELECT", "5"}).status, 200);
  ASSERT_EQ(console({"CLIENT", "SETNAME", "h8name"}).status, 200);
  // Several rounds are needed to have a chance of drawing a changed connection if one had gone
  // back to the pool.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cells(console({"CLIENT", "GETNAME"})), std::vector<std::string>{"(nil)"});
    ASSERT_EQ(console({"SET", k("where"), std::to_string(i)}).status, 200);
  }
  // This 5 is the last loop index, not the database selected above: it shows that the final SET
  // landed in the database the direct client reads.
  EXPECT_EQ(run({"GET", k("where")}).str(), "5");
}

// Three keys that differ only by surrounding white space: every route acts
// on the one asked for, by its text and by its key_b64, and the server
// afterwards holds exactly what each call meant.
TEST_P(RedisApi, KeyNamesAreTakenExactly) {
  const std::string plain = k("hp_sp"), lead = " " + k("hp_sp"), tab = k("hp_sp") + "\t";
  run({"SET", plain, "plain"});
  run({"SET", lead, "lead"});
  run({"SET", tab, "tab"});
  // Tells a missing key, "(nil)", from one that holds an empty string.
  auto value_of = [&](const std::string& key) {
    auto v = run({"GET", key});
    return v.is_null() ? std::string("(nil)") : v.str();
  };

  auto d = detail(lead);
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.data()["key"], lead);
  EXPECT_EQ(d.data()["key_b64"], rnd::base64url(lead));
  EXPECT_EQ(d.data()["value"], "lead");
  // The tab key is asked for by its encoded bytes, the plain one below in a POST body; together
  // with the query form these are three ways to name a key that must agree.
  d = call("GET", path("/redis/key?key_b64=" + rnd::base64url(tab)));
  EXPECT_EQ(d.data()["value"], "tab") << d.body.dump();
  d = call("POST", path("/redis/key/detail"), json{{"key", plain}});
  EXPECT_EQ(d.data()["value"], "plain") << d.body.dump();

  // PUT of "hp_sp\t" writes that key only.
  auto a = call("PUT", path("/redis/key"), json{{"key", tab}, {"value", "tab2"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["key"], tab);
  EXPECT_EQ(value_of(tab), "tab2");
  EXPECT_EQ(value_of(plain), "plain");
  EXPECT_EQ(value_of(lead), "lead");

  // Rename of " hp_sp" moves that key only.
  a = call("POST", path("/redis/rename"), json{{"key_b64", rnd::base64url(lead)}, {"new_key", k("moved")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(value_of(k("moved")), "lead");
  EXPECT_EQ(value_of(lead), "(nil)");
  EXPECT_EQ(value_of(plain), "plain");
  EXPECT_EQ(value_of(tab), "tab2");
  // The rename consumed this key, so it is put back for the delete below to have all three
  // neighbours present.
  run({"SET", lead, "lead"});

  // DELETE of " hp_sp" deletes that key only; then "hp_sp\t" by its body form.
  a = call("DELETE", path("/redis/key?key=" + enc(lead)));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["key"], lead);
  EXPECT_EQ(value_of(lead), "(nil)");
  EXPECT_EQ(value_of(plain), "plain");
  EXPECT_EQ(value_of(tab), "tab2");
  a = call("POST", path("/redis/key/delete"), json{{"key_b64", rnd::base64url(tab)}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(value_of(tab), "(nil)");
  EXPECT_EQ(value_of(plain), "plain");
  // The tab key is gone, and the request must report that instead of falling back to the plain
  // key, which still exists.
  a = call("DELETE", path("/redis/key?key=" + enc(tab)));
  EXPECT_EQ(a.message(), "key " + tab + " 不存在");

  // A key of blanks only is a key like any other.
  a = call("PUT", path("/redis/key"), json{{"key", "  "}, {"value", "blank"}, {"ttl", 60}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(value_of("  "), "blank");
  EXPECT_EQ(call("POST", path("/redis/key/delete"), json{{"key", "  "}}).status, 200);
  EXPECT_EQ(value_of("  "), "(nil)");
}

// A key that is not UTF-8: the list names it by key_b64 (its key shows
// U+FFFD), and through that form it is read, rewritten, given a TTL by the
// console, renamed and deleted, byte for byte.
TEST_P(RedisApi, KeysThatAreNotUtf8RoundTrip) {
  // The NUL byte is appended separately because a string built from a literal ends at its first
  // NUL, which would silently drop "end" as well.
  const std::string raw = k("bin\xff\xfe\x80:") + std::string(1, '\0') + "end";
  run({"RPUSH", raw, "a", "b"});
  const std::string b64 = rnd::base64url(raw);

  auto page = call("GET", path("/redis/keys?count=1000&pattern=" + enc(k("bin*"))));
  ASSERT_EQ(page.status, 200) << page.body.dump();
  std::string listed;
  // Follows the cursor until the key turns up or the scan ends at 0. The first page may be empty
  // although the key exists, and the limit keeps a broken cursor from looping for ever.
  for (int pages = 0; pages < 100000; ++pages) {
    const json data = page.data();
    for (const auto& key : data["keys"]) listed = key["key_b64"];
    const auto cursor = data["cursor"].get<std::uint64_t>();
    if (!listed.empty() || cursor == 0) break;
    page = call("GET", path("/redis/keys?count=1000&pattern=" + enc(k("bin*")) + "&cursor=" + std::to_string(cursor)));
  }
  ASSERT_EQ(listed, b64);
  ASSERT_EQ(rnd::base64url_decode(listed).value(), raw);

  auto d = call("POST", path("/redis/key/detail"), json{{"key_b64", b64}});
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.data()["type"], "list");
  EXPECT_EQ(d.data()["key_b64"], b64);
  // The same bytes also work as percent escapes in the plain key parameter, without the Base64
  // form.
  EXPECT_EQ(call("GET", path("/redis/key?key=" + enc(raw))).data()["length"], 2);  // percent-encoded bytes

  // Replaces the list by a set under the same name. A name damaged on the way would create a
  // second key and leave the original a list, which the TYPE check would show.
  auto a = call("PUT", path("/redis/key"), json{{"key_b64", b64}, {"type", "set"}, {"items", {"x"}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["key_b64"], b64);
  EXPECT_EQ(run({"TYPE", raw}).str(), "set");

  // All arguments are encoded here, the command name included, because args and args_b64 may not
  // be mixed in one request, as the next call confirms.
  a = call("POST", path("/redis/command"),
           json{{"args_b64", {rnd::base64url("EXPIRE"), b64, rnd::base64url("300")}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_GT(run({"TTL", raw}).integer(), 200);
  a = call("POST", path("/redis/command"), json{{"args", {"TTL"}}, {"args_b64", {b64}}});
  EXPECT_EQ(a.message(), "args 与 args_b64 不能同时给出");

  // One more invalid byte makes the new name differ from the old one only in a part that cannot be
  // shown as text, so both sides must be handled as bytes.
  const std::string renamed = raw + "\xff";
  a = call("POST", path("/redis/rename"), json{{"key_b64", b64}, {"new_key_b64", rnd::base64url(renamed)}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"EXISTS", raw}).integer(), 0);
  EXPECT_EQ(run({"SCARD", renamed}).integer(), 1);

  a = call("POST", path("/redis/key/delete"), json{{"key_b64", rnd::base64url(renamed)}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"EXISTS", renamed}).integer(), 0);
}

// Values that are not UTF-8: the detail says so and carries the bytes in
// value_b64 (a 35-byte binary string used to come back as 63 bytes of
// U+FFFD); a write of those bytes (and of a hash whose field and value are
// binary) stores exactly them.
TEST_P(RedisApi, BinaryValuesRoundTrip) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const std::string s = k("binval:s");
  const std::string h = k("binval:h");
  // Bytes 200 to 234 are all above 0x7F and none of them is followed by a continuation byte, so
  // they cannot be read as UTF-8.
  run({"SET", s, bytes.substr(200, 35)});
  // The literal is split because a hex escape takes as many digits as it finds: "\xfff" would be
  // one oversized escape, not the byte FF and the letter f.
  run({"HSET", h, "\xff" "f", "v\x80", "plain", "text"});

  auto d = call("POST", path("/redis/key/detail"), json{{"key", s}});
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.data()["encoding"], "base64");
  EXPECT_EQ(rnd::base64url_decode(d.data()["value_b64"].get<std::string>()).value(), bytes.substr(200, 35));
  d = call("POST", path("/redis/key/detail"), json{{"key", h}});
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.data()["encoding"], "base64");
  // One binary entry switches the whole hash to Base64: the plain field and its value are encoded
  // too, so a reader needs only one rule per key.
  EXPECT_EQ(d.data()["value_b64"], json({{rnd::base64url("\xff" "f"), rnd::base64url("v\x80")},
                                          {rnd::base64url("plain"), rnd::base64url("text")}}));
  d = call("POST", path("/redis/key/page"), json{{"key", h}});
  ASSERT_EQ(d.status, 200) << d.body.dump();
  // The cursor is a string here, and "0" says that this small hash came complete in one page.
  EXPECT_EQ(d.data()["cursor"], "0");
  EXPECT_EQ(d.data()["encoding"], "base64");
  d = call("POST", path("/redis/key/detail"), json{{"key", k("binval:none")}, {"db", 0}});
  EXPECT_EQ(d.status, 400);

  // Writes all 256 byte values, NUL among them, to prove that none is dropped, replaced or taken
  // as an end.
  auto a = call("PUT", path("/redis/key"), json{{"key", s}, {"value_b64", rnd::base64url(bytes)}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"GET", s}).str(), bytes);
  // Encoded and plain entries may stand side by side in one hash, since each field and each value
  // chooses its own form.
  a = call("PUT", path("/redis/key"),
           json{{"key", h},
                {"type", "hash"},
                {"fields", {{{"field_b64", rnd::base64url("\xff" "f")}, {"value_b64", rnd::base64url("v\x80")}},
                            {{"field", "plain"}, {"value", "edited"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"HGET", h, "\xff" "f"}).str(), "v\x80");
  EXPECT_EQ(run({"HGET", h, "plain"}).str(), "edited");
  // The hash becomes a set, which also shows that the encoded items replace the previous type.
  a = call("PUT", path("/redis/key"), json{{"key", h}, {"type", "set"}, {"items_b64", {rnd::base64url("\x01\xfe")}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"SISMEMBER", h, "\x01\xfe"}).integer(), 1);

  // "eA" is the encoding of "x", so both forms agree here and the request is still refused: giving
  // both is the error, not a difference between them.
  a = call("PUT", path("/redis/key"), json{{"key", s}, {"value", "x"}, {"value_b64", "eA"}});
  EXPECT_EQ(a.message(), "value 与 value_b64 不能同时给出");
  a = call("PUT", path("/redis/key"), json{{"key", h}, {"type", "list"}, {"items", {"x"}}, {"items_b64", {"eA"}}});
  EXPECT_EQ(a.message(), "items 与 items_b64 不能同时给出");
  // The refused list write left the key as the set written before it.
  EXPECT_EQ(run({"TYPE", h}).str(), "set");
  run({"DEL", s, h});
}

// Single elements of a collection changed in place: each edit checks on
// the server that the key and the element shown are still there, and a
// refused edit changes nothing.
TEST_P(RedisApi, ElementEditsChangeOneElement) {
  const std::string h = k("el:h"), l = k("el:l"), st = k("el:s"), z = k("el:z"), x = k("el:x");
  run({"HSET", h, "a", "1", "b", "2"});
  run({"RPUSH", l, "a", "b", "a", "c"});
  run({"SADD", st, "m1", "m2"});
  run({"ZADD", z, "1", "m1", "2", "m2"});
  run({"XADD", x, "1-1", "f", "v"});
  // Every element edit goes to this one route; the type and action in the body decide what it
  // does.
  auto edit = [&](const json& body) { return call("POST", path("/redis/key/element"), body); };
  struct Case {
    const char* what;
    json body;
    std::string refusal;  // "" when the edit is made
    // The number of elements left after the edit, compared only when it is accepted; refused cases
    // carry 0 as a filler.
    std::int64_t length;
  };
  // The cases run in order on the same keys, and each relies on the ones before it. The list goes
  // from a b a c to a B a c, then a B c, h a B c and h a B c t; the hash goes from a, b to a, b,
  // c, then a, b2, c, then b2, c. Moving or inserting a case changes the lengths and refusals
  // expected after it.
  const Case cases[] = {
      // hash: a new field, a taken one, a rename that keeps the value's new text, a gone one
      {"hash add", {{"key", h}, {"type", "hash"}, {"action", "add"}, {"field", "c"}, {"value", "3"}}, "", 3},
      {"hash add taken", {{"key", h}, {"type", "hash"}, {"action", "add"}, {"field", "a"}, {"value", "x"}},
       "field a 已存在", 0},
      {"hash rename", {{"key", h}, {"type", "hash"}, {"action", "set"}, {"old_field", "b"}, {"field", "b2"}, {"value", "22"}},
       "", 3},
      {"hash rename onto another", {{"key", h}, {"type", "hash"}, {"action", "set"}, {"old_field", "a"}, {"field", "c"}, {"value", "x"}},
       "field c 已存在", 0},
      {"hash set gone", {{"key", h}, {"type", "hash"}, {"action", "set"}, {"old_field", "b"}, {"field", "b"}, {"value", "x"}},
       "field b 已不存在，请刷新后再试", 0},
      {"hash delete", {{"key", h}, {"type", "hash"}, {"action", "delete"}, {"field", "a"}}, "", 2},
      {"hash delete gone", {{"key", h}, {"type", "hash"}, {"action", "delete"}, {"field", "a"}},
       "field a 已不存在，请刷新后再试", 0},
      // list: by index, checked against the element shown; a delete takes
      // that one element, not the first equal one
      {"list set", {{"key", l}, {"type", "list"}, {"action", "set"}, {"index", 1}, {"old_value", "b"}, {"value", "B"}}, "", 4},
      {"list set moved", {{"key", l}, {"type", "list"}, {"action", "set"}, {"index", 1}, {"old_value", "b"}, {"value", "x"}},
       "下标 1 处的元素已不是显示的值（列表可能已变动），请刷新后再试", 0},
      {"list delete the second a", {{"key", l}, {"type", "list"}, {"action", "delete"}, {"index", 2}, {"value", "a"}}, "", 3},
      {"list add head", {{"key", l}, {"type", "list"}, {"action", "add"}, {"where", "head"}, {"value", "h"}}, "", 4},
      {"list add tail", {{"key", l}, {"type", "list"}, {"action", "add"}, {"value", "t"}}, "", 5},
      {"list out of range", {{"key", l}, {"type", "list"}, {"action", "delete"}, {"index", 99}, {"value", "a"}},
       "下标 99 处的元素已不是显示的值（列表可能已变动），请刷新后再试", 0},
      // set and zset
      {"set add", {{"key", st}, {"type", "set"}, {"action", "add"}, {"member", "m3"}}, "", 3},
      {"set add taken", {{"key", st}, {"type", "set"}, {"action", "add"}, {"member", "m1"}}, "成员 m1 已存在", 0},
      {"set rename", {{"key", st}, {"type", "set"}, {"action", "set"}, {"old_member", "m2"}, {"member", "n2"}}, "", 3},
      {"set delete gone", {{"key", st}, {"type", "set"}, {"action", "delete"}, {"member", "m2"}},
       "成员 m2 已不存在，请刷新后再试", 0},
      {"zset add", {{"key", z}, {"type", "zset"}, {"action", "add"}, {"member", "m3"}, {"score", 3.5}}, "", 3},
      {"zset rescore", {{"key", z}, {"type", "zset"}, {"action", "set"}, {"old_member", "m1"}, {"member", "m1"}, {"score", -7}},
       "", 3},
      {"zset rename", {{"key", z}, {"type", "zset"}, {"action", "set"}, {"old_member", "m2"}, {"member", "n2"}, {"score", 2}},
       "", 3},
      {"zset delete", {{"key", z}, {"type", "zset"}, {"action", "delete"}, {"member", "m3"}}, "", 2},
      // stream: add and delete only
      {"stream add", {{"key", x}, {"type", "stream"}, {"action", "add"}, {"id", "2-1"}, {"fields", {{{"field", "g"}, {"value", "w"}}}}},
       "", 2},
      {"stream delete", {{"key", x}, {"type", "stream"}, {"action", "delete"}, {"id", "1-1"}}, "", 1},
      {"stream delete gone", {{"key", x}, {"type", "stream"}, {"action", "delete"}, {"id", "1-1"}},
       "消息 1-1 已不存在，请刷新后再试", 0},
      {"stream set", {{"key", x}, {"type", "stream"}, {"action", "set"}, {"id", "2-1"}}, "stream 的消息不能修改，只能新增或删除", 0},
      {"stream add without fields", {{"key", x}, {"type", "stream"}, {"action", "add"}}, "stream 消息至少需要一个 field/value", 0},
      // the key itself changed, or the request is not an element edit
      {"type changed", {{"key", h}, {"type", "list"}, {"action", "add"}, {"value", "x"}},
       "key " + h + " 的类型已变为 hash，请刷新后再试", 0},
      {"key gone", {{"key", k("el:none")}, {"type", "set"}, {"action", "add"}, {"member", "x"}},
       "key " + k("el:none") + " 不存在", 0},
      {"string", {{"key", h}, {"type", "string"}, {"action", "set"}}, "暂不支持逐个编辑类型 string 的元素", 0},
      {"bad action", {{"key", h}, {"type", "hash"}, {"action", "upsert"}}, "action 应为 add、set 或 delete", 0},
      {"bad where", {{"key", l}, {"type", "list"}, {"action", "add"}, {"where", "middle"}}, "where 应为 head 或 tail", 0},
      {"empty key", {{"key", ""}, {"type", "hash"}, {"action", "add"}}, "key 不能为空", 0},
  };
  for (const Case& c : cases) {
    auto a = edit(c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.body.dump();
      EXPECT_EQ(a.data()["length"], c.length) << c.what;
    } else {
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.message(), c.refusal) << c.what;
    }
  }
  // Turns an array reply into plain strings so that whole collections can be compared in order.
  auto texts = [](const redis::Value& v) {
    std::vector<std::string> out;
    for (const auto& e : v.items()) out.push_back(e.str());
    return out;
  };
  EXPECT_EQ(run({"HGET", h, "b2"}).str(), "22");
  EXPECT_EQ(run({"HGET", h, "c"}).str(), "3");
  EXPECT_EQ(run({"HLEN", h}).integer(), 2);
  // The first a is still there and the one at index 2 is gone, so the delete went by position. The
  // refused edits left no trace.
  EXPECT_EQ(texts(run({"LRANGE", l, "0", "-1"})), (std::vector<std::string>{"h", "a", "B", "c", "t"}));
  EXPECT_EQ(run({"SISMEMBER", st, "n2"}).integer(), 1);
  EXPECT_EQ(run({"SCARD", st}).integer(), 3);
  // Ranges run by ascending score: m1 was rescored to -7 and comes before n2, which has 2.
  EXPECT_EQ(texts(run({"ZRANGE", z, "0", "-1"})), (std::vector<std::string>{"m1", "n2"}));
  const redis::Value score = run({"ZSCORE", z, "m1"});  // a double under RESP3, text under RESP2
  EXPECT_EQ(score.kind() == redis::Kind::Double ? score.number() : std::stod(score.str()), -7);
  EXPECT_EQ(run({"XLEN", x}).integer(), 1);

  // Binary-safe: a field, member and list element that are not UTF-8 named
  // by their bytes; a rename of a key's only field keeps the key and its TTL.
  const std::string b = k("el:bin");
  // The explicit length of 3 keeps the NUL in the middle; without it the string would end after
  // its first byte.
  const std::string field("\xff\x00" "f", 3);
  run({"HSET", b, field, "v"});
  run({"EXPIRE", b, "1000"});
  auto a = edit({{"key_b64", rnd::base64url(b)}, {"type", "hash"}, {"action", "set"},
                 {"old_field_b64", rnd::base64url(field)},
                 {"field_b64", rnd::base64url("\xfe")}, {"value_b64", rnd::base64url(std::string("\x00\x80", 2))}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"HGET", b, "\xfe"}).str(), std::string("\x00\x80", 2));
  EXPECT_EQ(run({"HLEN", b}).integer(), 1);
  // Redis deletes a hash with its last field, and the expiry goes with it. A rename that removed
  // the old field before adding the new one would therefore leave a key without TTL, and this
  // would read -1.
  EXPECT_GT(run({"TTL", b}).integer(), 0);
  a = edit({{"key", b}, {"type", "hash"}, {"action", "delete"}, {"field_b64", rnd::base64url("\xfe")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The last field is gone, so the answer is length 0 and the key no longer exists, which frees
  // the name for the list below.
  EXPECT_EQ(a.data()["length"], 0);
  EXPECT_EQ(run({"EXISTS", b}).integer(), 0);
  run({"RPUSH", b, "\x80", "\x80"});
  // Index -1 is the last element. Both elements are equal, so the old value matches at either
  // place, and only the second may change.
  a = edit({{"key", b}, {"type", "list"}, {"action", "set"}, {"index", -1}, {"old_value_b64", rnd::base64url("\x80")},
            {"value_b64", rnd::base64url("\x81")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(texts(run({"LRANGE", b, "0", "-1"})), (std::vector<std::string>{"\x80", "\x81"}));
  // The body names no index either, yet the doubled value is what gets reported.
  a = edit({{"key", b}, {"type", "list"}, {"action", "set"}, {"value", "x"}, {"value_b64", "eA"}});
  EXPECT_EQ(a.message(), "value 与 value_b64 不能同时给出");
  run({"DEL", h, l, st, z, x, b});
}

// db and cursor are read strictly: a slip is refused, never served as
// database 0 or a restarted scan.
TEST_P(RedisApi, DbAndCursorAreStrict) {
  // The upper limits are the largest signed 32-bit number for db and the largest unsigned 64-bit
  // number for cursor; the cases below go one past each.
  const std::string bad_db = "db 参数无效，应为 0 到 2147483647 之间的十进制整数";
  const std::string bad_cursor = "cursor 参数无效，应为 0 到 18446744073709551615 之间的十进制整数";
  struct Case {
    std::string query;
    std::string message;  // empty: accepted
  };
  // "%201" is a leading blank and "%2B1" a plus sign, both of which lenient number parsers accept.
  // An empty value is refused too, as it is not the same as leaving the parameter out. Leading
  // zeros are allowed, so 007 is a valid db.
  const Case cases[] = {
      {"db=-1", bad_db},
      {"db=-3", bad_db},
      {"db=abc", bad_db},
      {"db=1e3", bad_db},
      {"db=", bad_db},
      {"db=%201", bad_db},
      {"db=%2B1", bad_db},
      {"db=0x1", bad_db},
      {"db=2147483648", bad_db},
      {"db=99999999999999999999", bad_db},
      {"cursor=abc", bad_cursor},
      {"cursor=-1", bad_cursor},
      {"cursor=18446744073709551616", bad_cursor},
      {"cursor=", bad_cursor},
      {"cursor=1.0", bad_cursor},
      {"db=0&cursor=0", ""},
      {"db=1", ""},
      {"db=007", ""},
  };
  for (const auto& c : cases) {
    for (const std::string& route : std::vector<std::string>{"/redis/keys?", "/redis/key?key=" + enc(k("none")) + "&"}) {
      if (route.starts_with("/redis/key?") && c.query.starts_with("cursor")) continue;  // the listing's parameter
      auto a = call("GET", path(route + c.query));
      // An accepted query can still end in an error, as the detail route asks for a key that does
      // not exist, so only the db message is ruled out here.
      if (c.message.empty()) {
        EXPECT_NE(a.message(), bad_db) << route << c.query;
        continue;
      }
      EXPECT_EQ(a.status, 400) << route << c.query;
      EXPECT_EQ(a.code(), 40000) << route << c.query;
      EXPECT_EQ(a.message(), c.message) << route << c.query;
    }
  }
  // The same rule for bodies: a negative, fractional or quoted db is refused
  // before anything is written.
  for (const json& db : {json(-1), json(1.5), json("1"), json(4294967296LL)}) {
    auto a = call("PUT", path("/redis/key"), json{{"db", db}, {"key", k("strict")}, {"value", "x"}});
    EXPECT_EQ(a.message(), bad_db) << db.dump();
    // This command would create the key if the bad db were ignored, which is what the final check
    // looks for.
    a = call("POST", path("/redis/command"), json{{"db", db}, {"args", {"SET", k("strict"), "x"}}});
    EXPECT_EQ(a.message(), bad_db) << db.dump();
    a = call("POST", path("/redis/rename"), json{{"db", db}, {"key", k("strict")}, {"new_key", k("strict2")}});
    EXPECT_EQ(a.message(), bad_db) << db.dump();
    a = call("POST", path("/redis/key/delete"), json{{"db", db}, {"key", k("strict")}});
    EXPECT_EQ(a.message(), bad_db) << db.dump();
  }
  // Neither the PUT nor the SET got through in any of the four rounds; a fallback to database 0
  // would have left the key there.
  EXPECT_EQ(run({"EXISTS", k("strict")}).integer(), 0);
}

// Runs the same fixture with a query timeout of 1, so that a command that blocks for ever is ended
// by the request and the test stays short.
class RedisApiShortTimeout : public RedisApi {
  void configure(config::Config& cfg) override { cfg.server.query_timeout = 1; }
};
// A derived fixture is a test suite of its own and does not inherit the instantiation of RedisApi;
// without this its tests would have no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Protocols, RedisApiShortTimeout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resp2" : "Resp3"; });

TEST_P(RedisApiShortTimeout, BlockingCommandEndsWithTheRequest) {
  // A BLPOP timeout of 0 means wait without limit, and nothing ever pushes to this key, so only
  // the request timeout can end the call.
  auto a = console({"BLPOP", k("never"), "0"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "执行超时或已取消");
  // The blocked connection was not pooled again: the console still answers.
  EXPECT_EQ(cells(console({"PING"})), std::vector<std::string>{"PONG"});
  EXPECT_EQ(cells(console({"EXISTS", k("never")})), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace lumio::testing
