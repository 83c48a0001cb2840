// The Redis browser, key editor and console through the router, against both
// test Redis instances (RESP3 and the RESP2-only one). Every key lives under
// a prefix unique to the test, removed afterwards.
#include <set>

#include "integration/api/api_fixture.hpp"
#include "integration/redis/server.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"

namespace lumio::testing {
namespace {

using redis::testing::TestServer;

class RedisApi : public ApiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool resp2() const { return GetParam(); }

  void SetUp() override {
    ApiFixture::SetUp();
    auto server = redis::testing::test_server();
    ASSERT_TRUE(server);
    server_ = *server;
    direct_ = std::make_unique<redis::Client>(redis::testing::options_for(server_, resp2()));
    prefix_ = unique_name("lumio_h8") + ":";
    json input = server_input("redis", unique_name());
    if (resp2()) input["port"] = std::atoi(server_.port2.c_str());
    id_ = create(input);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    if (direct_) {
      auto keys = direct_->command(bg(), {"KEYS", prefix_ + "*"});
      if (keys && keys->is_list() && !keys->items().empty()) {
        std::vector<std::string> args{"DEL"};
        for (const auto& k : keys->items()) args.push_back(k.str());
        (void)direct_->command(bg(), args);
      }
      (void)direct_->close();
    }
    ApiFixture::TearDown();
  }

  static Context bg() { return Context::background(); }
  std::string path(const std::string& rest) const { return "/connections/" + std::to_string(id_) + rest; }
  std::string k(const std::string& name) const { return prefix_ + name; }
  redis::Value run(std::vector<std::string> args) {
    auto r = direct_->command(bg(), args);
    EXPECT_TRUE(r || r.error().is(ErrorKind::NilReply)) << r.error().message();
    return r ? *r : redis::Value();
  }
  std::string enc(const std::string& s) const { return text_encode(s); }
  static std::string text_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  Answer detail(const std::string& key) { return call("GET", path("/redis/key?key=" + enc(key))); }
  Answer console(const std::vector<std::string>& args) {
    return call("POST", path("/redis/command"), json{{"args", args}});
  }
  std::vector<std::string> cells(const Answer& a) {
    std::vector<std::string> out;
    const json data = a.data();
    for (const auto& row : data["rows"]) out.push_back(row[0].get<std::string>());
    return out;
  }

  TestServer server_;
  std::unique_ptr<redis::Client> direct_;
  std::string prefix_;
  std::int64_t id_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Protocols, RedisApi, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resp2" : "Resp3"; });

TEST_P(RedisApi, DetailOfEveryTypeWithCaps) {
  run({"SET", k("str"), "héllo"});
  run({"EXPIRE", k("str"), "90"});
  run({"HSET", k("hash"), "b", "2", "a", "1"});
  std::vector<std::string> rpush{"RPUSH", k("long")};
  for (int i = 0; i < 1500; ++i) rpush.push_back("e" + std::to_string(i));
  run(rpush);
  std::vector<std::string> rpush1000{"RPUSH", k("list1000")};
  for (int i = 0; i < 1000; ++i) rpush1000.push_back(std::to_string(i));
  run(rpush1000);
  std::vector<std::string> sadd{"SADD", k("set")};
  for (int i = 0; i < 5000; ++i) sadd.push_back("m" + std::to_string(i));
  run(sadd);
  run({"ZADD", k("zset"), "2.5", "b", "-1", "a"});
  run({"XADD", k("stream"), "1-1", "z", "26", "a", "1"});
  run({"XADD", k("stream"), "2-1", "f", "v"});

  auto s = detail(k("str"));
  ASSERT_EQ(s.status, 200) << s.body.dump();
  EXPECT_EQ(s.data()["type"], "string");
  EXPECT_EQ(s.data()["value"], "héllo");
  EXPECT_EQ(s.data()["length"], 6);  // bytes
  EXPECT_GE(s.data()["ttl"].get<int>(), 89);
  EXPECT_LE(s.data()["ttl"].get<int>(), 90);
  EXPECT_EQ(s.data()["truncated"], false);

  auto h = detail(k("hash"));
  ASSERT_EQ(h.status, 200) << h.body.dump();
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

  auto st = detail(k("set"));
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.data()["length"], 5000);
  EXPECT_EQ(st.data()["value"].size(), 5000u);
  EXPECT_EQ(st.data()["truncated"], false);

  auto z = detail(k("zset"));
  ASSERT_EQ(z.status, 200);
  EXPECT_EQ(z.data()["value"].dump(), R"([{"member":"a","score":-1.0},{"member":"b","score":2.5}])");
  EXPECT_EQ(z.data()["length"], 2);

  auto x = detail(k("stream"));
  ASSERT_EQ(x.status, 200);
  EXPECT_EQ(x.data()["length"], 2);
  EXPECT_EQ(x.data()["value"].dump(),
            R"([{"id":"1-1","values":{"a":"1","z":"26"}},{"id":"2-1","values":{"f":"v"}}])");

  // The key parameter is trimmed: "  str  " is the key str.
  auto padded = detail("  " + k("str") + "  ");
  ASSERT_EQ(padded.status, 200) << padded.body.dump();
  EXPECT_EQ(padded.data()["key"], k("str"));
}

TEST_P(RedisApi, KeyPagesListTypesAndTtls) {
  run({"SET", k("a"), "1"});
  run({"SET", k("b"), "2"});
  run({"EXPIRE", k("b"), "90"});
  run({"RPUSH", k("c"), "x"});

  // count 1000 pages the whole scan; keys may repeat across pages.
  std::map<std::string, json> seen;
  std::uint64_t cursor = 0;
  int pages = 0;
  do {
    auto a = call("GET", path("/redis/keys?pattern=" + enc("  " + prefix_ + "*  ") + "&count=1000&cursor=" +
                              std::to_string(cursor)));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ASSERT_TRUE(a.data()["keys"].is_array());
    const json data = a.data();
    for (const auto& key : data["keys"]) seen[key["key"]] = key;
    cursor = a.data()["cursor"].get<std::uint64_t>();
  } while (cursor != 0 && ++pages < 10000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[k("a")]["type"], "string");
  EXPECT_EQ(seen[k("a")]["ttl"], -1);
  EXPECT_EQ(seen[k("b")]["ttl"].get<int>() >= 89, true);
  EXPECT_EQ(seen[k("c")]["type"], "list");

  // Odd parameters fall back instead of failing: count 0/-1/1001/abc is 200,
  // a cursor that is not a number restarts, a blank pattern is "*".
  for (const char* q : {"count=0", "count=-1", "count=1001", "count=abc", "cursor=xyz", "pattern=%20%20", "db=-3"}) {
    auto a = call("GET", path(std::string("/redis/keys?") + q));
    EXPECT_EQ(a.status, 200) << q << a.body.dump();
    EXPECT_TRUE(a.data()["keys"].is_array()) << q;
  }
}

TEST_P(RedisApi, DatabaseListShowsCountsAndOmitsZeros) {
  run({"SET", k("one"), "1"});
  auto a = call("GET", path("/redis/databases"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.data().size(), 16u);
  EXPECT_EQ(a.data()[0]["name"], "db0");
  EXPECT_FALSE(a.data()[0].contains("index"));
  EXPECT_GE(a.data()[0]["key_count"].get<int>(), 1);
  EXPECT_EQ(a.data()[15]["name"], "db15");
  EXPECT_EQ(a.data()[15]["index"], 15);
}

TEST_P(RedisApi, DatabaseListFallsBackWithoutConfigAndInfo) {
  // A user that may not run CONFIG nor INFO.
  const std::string user = unique_name("lumio_h8_user");
  run({"ACL", "SETUSER", user, "on", ">pw-" + user, "~*", "&*", "+@all", "-config", "-info"});
  json input = server_input("redis", unique_name());
  input["username"] = user;
  input["password"] = "pw-" + user;
  if (resp2()) input["port"] = std::atoi(server_.port2.c_str());
  const std::int64_t limited = create(input);
  auto a = call("GET", "/connections/" + std::to_string(limited) + "/redis/databases");
  run({"ACL", "DELUSER", user});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.data().size(), 16u);
  for (const auto& d : a.data()) EXPECT_FALSE(d.contains("key_count")) << d.dump();
}

TEST_P(RedisApi, BrowsingBadInput) {
  const std::int64_t mysql = create(server_input("mysql", "h8 mysql"));
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {path("/redis/key?key=%20%20"), "key 不能为空"},
      {path("/redis/key"), "key 不能为空"},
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

TEST_P(RedisApi, WritesReplaceTheWholeKey) {
  run({"HSET", k("h"), "old", "1"});
  run({"EXPIRE", k("h"), "500"});
  auto a = call("PUT", path("/redis/key"),
                json{{"key", k("h")}, {"type", "HASH "}, {"fields", {{{"field", "n"}, {"value", "2"}}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data(), (json{{"key", k("h")}, {"type", "HASH "}}));
  EXPECT_EQ(redis::describe(run({"HGETALL", k("h")})).find("old"), std::string::npos);
  EXPECT_EQ(run({"HGET", k("h"), "n"}).str(), "2");
  EXPECT_EQ(run({"TTL", k("h")}).integer(), -1);

  // Another type over it, with an expiry.
  a = call("PUT", path("/redis/key"), json{{"key", k("h")}, {"type", "list"}, {"items", {"a", "b", "c"}}, {"ttl", 60}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(redis::describe(run({"LRANGE", k("h"), "0", "-1"})), R"([text "a", text "b", text "c"])");
  EXPECT_GE(run({"TTL", k("h")}).integer(), 59);

  // An empty type is a string; ttl 0 removes the old expiry.
  a = call("PUT", path("/redis/key"), json{{"key", "  " + k("h") + " "}, {"type", ""}, {"value", ""}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["type"], "");
  EXPECT_EQ(run({"TYPE", k("h")}).str(), "string");
  EXPECT_EQ(run({"GET", k("h")}).str(), "");
  EXPECT_EQ(run({"TTL", k("h")}).integer(), -1);

  const json members = {{{"member", "m"}, {"score", 1.5}}, {{"member", "n"}, {"score", 1e6}}};
  a = call("PUT", path("/redis/key"), json{{"key", k("z")}, {"type", "zset"}, {"members", members}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(std::stod(db::as_string(run({"ZSCORE", k("z"), "n"}))), 1e6);
  a = call("PUT", path("/redis/key"), json{{"key", k("s")}, {"type", "Set"}, {"items", {"x", "x", "y"}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"SCARD", k("s")}).integer(), 2);
  EXPECT_GE(log_.count("写入 Redis key"), 5);
  EXPECT_NE(log_.text().find(k("s")), std::string::npos) << log_.text();
}

TEST_P(RedisApi, FailedWritesChangeNothing) {
  run({"SET", k("keep"), "old"});
  run({"EXPIRE", k("keep"), "500"});
  struct Case {
    json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"key", k("keep")}, {"type", "stream"}}, "暂不支持写入类型 stream 的 key"},
      {{{"key", k("keep")}, {"type", " Set"}}, "set 至少需要一个元素"},
      {{{"key", k("keep")}, {"type", "list"}, {"items", json::array()}}, "list 至少需要一个元素"},
      {{{"key", k("keep")}, {"type", "hash"}, {"items", {"a"}}}, "hash 至少需要一个 field/value"},
      {{{"key", k("keep")}, {"type", "zset"}}, "zset 至少需要一个 member/score"},
      {{{"key", "   "}, {"value", "x"}}, "key 不能为空"},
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
  auto bad = call_text("PUT", path("/redis/key"), "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.value("message", "").starts_with("请求体解析失败: ")) << bad.body.dump();
  EXPECT_EQ(run({"GET", k("keep")}).str(), "old");
  EXPECT_GT(run({"TTL", k("keep")}).integer(), 400);
}

TEST_P(RedisApi, DeleteAndRename) {
  run({"SET", k("d"), "1"});
  auto a = call("DELETE", path("/redis/key?key=" + enc(k("d"))));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data(), (json{{"key", k("d")}, {"deleted", true}}));
  EXPECT_EQ(log_.count("删除 Redis key"), 1);
  a = call("DELETE", path("/redis/key?key=" + enc(k("d"))));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "key " + k("d") + " 不存在");
  a = call("DELETE", path("/redis/key?key=%20"));
  EXPECT_EQ(a.message(), "key 不能为空");

  run({"SET", k("r1"), "one"});
  run({"SET", k("r2"), "two"});
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", " " + k("r1")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["key"], " " + k("r1"));
  EXPECT_EQ(run({"GET", k("r1")}).str(), "one");
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", k("r2")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(run({"GET", k("r2")}).str(), "one");
  EXPECT_TRUE(run({"GET", k("r1")}).is_null());
  a = call("POST", path("/redis/rename"), json{{"key", k("r1")}, {"new_key", k("r3")}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "ERR no such key");
  a = call("POST", path("/redis/rename"), json{{"key", k("r2")}, {"new_key", "  "}});
  EXPECT_EQ(a.message(), "key 不能为空");
}

TEST_P(RedisApi, ConsoleRowsAndRefusals) {
  auto a = console({"GET", k("missing")});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(cells(a), std::vector<std::string>{"(nil)"});
  EXPECT_EQ(a.data()["affected"], 1);
  EXPECT_EQ(a.data()["kind"], "rows");
  EXPECT_EQ(a.data()["columns"], json::array({"result"}));
  EXPECT_EQ(a.data()["statement"], "GET " + k("missing"));
  EXPECT_EQ(a.data()["truncated"], false);

  EXPECT_EQ(cells(console({"KEYS", k("nomatch*")})), std::vector<std::string>{"(empty)"});

  // Arguments keep their spaces.
  ASSERT_EQ(console({"SET", k("sp"), " v "}).status, 200);
  EXPECT_EQ(run({"GET", k("sp")}).str(), " v ");
  EXPECT_EQ(cells(console({"get", k("sp")})), std::vector<std::string>{" v "});

  run({"RPUSH", k("l"), "a", "b"});
  EXPECT_EQ(cells(console({"LRANGE", k("l"), "0", "-1"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(console({"LLEN", k("l")})), std::vector<std::string>{"2"});
  run({"HSET", k("h"), "size", "big", "colour", "red"});
  auto hash = cells(console({"HGETALL", k("h")}));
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
  EXPECT_TRUE(run({"GET", k("x")}).is_null());
}

TEST_P(RedisApi, ConsoleStateChangesStayOffThePool) {
  // SELECT and CLIENT SETNAME change only the connection they ran on, which
  // is then closed: the next commands run on db 0 without the name.
  ASSERT_EQ(console({"SELECT", "5"}).status, 200);
  ASSERT_EQ(console({"CLIENT", "SETNAME", "h8name"}).status, 200);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cells(console({"CLIENT", "GETNAME"})), std::vector<std::string>{"(nil)"});
    ASSERT_EQ(console({"SET", k("where"), std::to_string(i)}).status, 200);
  }
  EXPECT_EQ(run({"GET", k("where")}).str(), "5");
}

class RedisApiShortTimeout : public RedisApi {
  void configure(config::Config& cfg) override { cfg.server.query_timeout = 1; }
};
INSTANTIATE_TEST_SUITE_P(Protocols, RedisApiShortTimeout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resp2" : "Resp3"; });

TEST_P(RedisApiShortTimeout, BlockingCommandEndsWithTheRequest) {
  auto a = console({"BLPOP", k("never"), "0"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "执行超时或已取消");
  // The blocked connection was not pooled again: the console still answers.
  EXPECT_EQ(cells(console({"PING"})), std::vector<std::string>{"PONG"});
  EXPECT_EQ(cells(console({"EXISTS", k("never")})), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace lumio::testing
