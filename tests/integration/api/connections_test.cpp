// The saved-connection endpoints against the real MariaDB, PostgreSQL and
// Redis servers: the round trip per engine, refused logins, dead and silent
// servers, malformed ids and bodies.
#include <gtest/gtest.h>

#include <thread>

#include "api_fixture.hpp"
#include "integration/cmd/process.hpp"

namespace lumio::testing {
namespace {

// Runs the saved-connection endpoints through the router, once per engine where an engine matters.
// In the parameterised suite the engine string goes into the requests, while the display string
// appears in the expected messages. API answers are checked against state read directly from the
// fixture: the log, the store and the manager's pool keys. Pools are opened behind the API's back,
// so that a later update, close or delete can be seen closing them. The remaining suites cover
// malformed input, duplicate names and a server that never answers.
struct EngineCase {
  std::string engine;
  std::string display;
};

std::string addr_of(const json& input) {
  return input["host"].get<std::string>() + ":" + std::to_string(input["port"].get<int>());
}

class Connections : public ApiFixture, public ::testing::WithParamInterface<EngineCase> {
 protected:
  // Opens the connection's shared pool or client, as any feature request would.
  void use(std::int64_t id) {
    // The record comes from the store rather than from an API answer, because the answers leave
    // the password out and the pool needs it to log in. A failed assertion leaves only this
    // helper; the calling test goes on.
    auto conn = store_->get_connection(Context::background(), id);
    ASSERT_TRUE(conn) << conn.error().message();
    if (conn->engine.is_redis()) {
      ASSERT_TRUE(manager_->redis(Context::background(), 0, *conn));
    } else {
      ASSERT_TRUE(manager_->sql(Context::background(), "", *conn));
    }
  }
  // Adds both kinds of key, so one expected count fits SQL engines and Redis alike.
  std::size_t open_pools() const { return manager_->sql_keys().size() + manager_->redis_keys().size(); }
};

// Follows one id through create, list, read, test, update, close and delete. The steps depend on
// their order: each starts from the record and the pools the previous one left.
TEST_P(Connections, RoundTrip) {
  const auto& [engine, display] = GetParam();
  json input = server_input(engine, unique_name("conn"));
  input["params"] = json::object();

  auto created = call("POST", "/connections", input);
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.code(), 0);
  const json view = created.data();
  const std::int64_t id = view["id"].get<std::int64_t>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(view["engine"], engine);
  EXPECT_EQ(view["port"], input["port"]);
  EXPECT_TRUE(view["has_password"].get<bool>());
  EXPECT_FALSE(view.contains("password"));
  EXPECT_EQ(log_.count("msg=新增连接 connection=" + input["name"].get<std::string>() + " engine=" + engine), 1);

  auto listed = call("GET", "/connections");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.data().size(), 1u);
  EXPECT_EQ(listed.data()[0]["id"], id);
  // The store keeps whole seconds: only the create answer carries the clock's precision.
  json stored = call("GET", "/connections/" + std::to_string(id)).data();
  // Cuts the create answer's time to whole seconds: "2024-05-01T10:20:30.123Z" keeps its first 19
  // characters, "2024-05-01T10:20:30", and gets its "Z" back.
  EXPECT_EQ(stored["created_at"].get<std::string>(), view["created_at"].get<std::string>().substr(0, 19) + "Z");
  json expected = view;
  // The times were compared above and differ in precision, so they are removed from both sides.
  // Comparing what remains as whole objects also catches a field that only one answer has.
  for (const char* key : {"created_at", "updated_at"}) {
    stored.erase(key);
    expected.erase(key);
  }
  EXPECT_EQ(stored, expected);

  auto tested = call("POST", "/connections/" + std::to_string(id) + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body.dump();
  EXPECT_EQ(tested.data(), (json{{"success", true}, {"engine", engine}, {"addr", addr_of(input)},
                                 {"message", display + " 连接正常"}}));
  EXPECT_EQ(open_pools(), 0u) << "a test keeps nothing open";

  // A blank password keeps the stored one: the test still logs in.
  use(id);
  // Stops the test if nothing was opened; otherwise the zero expected after the update would hold
  // without the update closing anything.
  ASSERT_EQ(open_pools(), 1u);
  json renamed = input;
  renamed["name"] = input["name"].get<std::string>() + "-b";
  // Two spaces rather than an empty string: whitespace alone has to count as blank too.
  renamed["password"] = "  ";
  auto updated = call("PUT", "/connections/" + std::to_string(id), renamed);
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.data()["name"], renamed["name"]);
  EXPECT_TRUE(updated.data()["has_password"].get<bool>());
  EXPECT_EQ(updated.data()["created_at"], view["created_at"].get<std::string>().substr(0, 19) + "Z");
  EXPECT_EQ(open_pools(), 0u) << "an update closes the connection's pools";
  // has_password would also be true if the two spaces had been saved as the password. Only a login
  // that works shows that the old one was kept.
  EXPECT_EQ(call("POST", "/connections/" + std::to_string(id) + "/test").status, 200);
  EXPECT_EQ(log_.count("msg=更新连接"), 1);

  // A new password replaces it exactly as sent.
  renamed["password"] = "wrong-" + input["password"].get<std::string>();
  ASSERT_EQ(call("PUT", "/connections/" + std::to_string(id), renamed).status, 200);
  auto refused = call("POST", "/connections/" + std::to_string(id) + "/test");
  EXPECT_EQ(refused.status, 400);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is the cause of the failure, which differs by engine and is not pinned.
  EXPECT_EQ(refused.message().rfind("连接 " + display + " (" + addr_of(input) + ") 失败: ", 0), 0u)
      << refused.message();
  // Puts the working password back, since the pools opened below use the saved record.
  renamed["password"] = input["password"];
  ASSERT_EQ(call("PUT", "/connections/" + std::to_string(id), renamed).status, 200);

  use(id);
  auto closed = call("POST", "/connections/" + std::to_string(id) + "/close");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.data(), (json{{"closed", true}}));
  EXPECT_EQ(open_pools(), 0u);

  use(id);
  auto deleted = call("DELETE", "/connections/" + std::to_string(id));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.data(), (json{{"deleted", true}}));
  EXPECT_EQ(open_pools(), 0u) << "a delete closes the connection's pools";
  EXPECT_EQ(log_.count("msg=删除连接 connection_id=" + std::to_string(id)), 1);

  const std::string gone = "连接 " + std::to_string(id) + " 不存在";
  // Close is left out of the list because it accepts an id that is not saved. The same body goes
  // with every request, so PUT has valid input and the missing id is what gets refused.
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", ""}, {"GET", ""}, {"PUT", ""}, {"POST", "/test"}}) {
    auto a = call(method, "/connections/" + std::to_string(id) + suffix, renamed);
    EXPECT_EQ(a.status, 400) << method << suffix;
    EXPECT_EQ(a.message(), gone) << method << suffix;
  }
  // An empty list has to be [] and not null; the two compare unequal in JSON.
  EXPECT_EQ(call("GET", "/connections").data(), json::array());
}

// Sends two inputs per engine that differ from a working one in a single field, the password or
// the port. Validation takes the blank name, so the failure comes from the connection attempt.
TEST_P(Connections, RefusedLoginAndDeadPortStoreNothing) {
  const auto& [engine, display] = GetParam();
  json wrong = server_input(engine, "");
  wrong["password"] = "not-" + wrong["password"].get<std::string>();
  json dead = server_input(engine, "");
  dead["port"] = free_port();

  for (const json& input : {wrong, dead}) {
    auto a = call("POST", "/connections/validate", input);
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.code(), 40000);
    const std::string prefix = "连接 " + display + " (" + addr_of(input) + ") 失败: ";
    EXPECT_EQ(a.message().rfind(prefix, 0), 0u) << a.message();
    // The prefix check alone would accept a message that stops after the colon, so the text must
    // be longer than the prefix.
    EXPECT_GT(a.message().size(), prefix.size()) << "the cause is shown";
  }
  EXPECT_EQ(call("GET", "/connections").data(), json::array());
  EXPECT_EQ(open_pools(), 0u);
}

// The last argument names each case after its engine, giving Engines/Connections.RoundTrip/mysql
// instead of a trailing index. GoogleTest needs these names to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Connections,
                         ::testing::Values(EngineCase{"mysql", "MySQL"}, EngineCase{"postgres", "PostgreSQL"},
                                           EngineCase{"redis", "Redis"}),
                         [](const auto& info) { return info.param.engine; });

using ConnectionInputs = ApiFixture;

// Tries six bad ids on nine routes, 54 requests in all. No connection is saved here, so the
// message about the id's form also shows that it is checked before any lookup.
TEST_F(ConnectionInputs, MalformedIdsAreRefusedEverywhere) {
  struct Route {
    std::string method, suffix;
  };
  const std::vector<Route> routes{{"GET", ""},          {"PUT", ""},          {"DELETE", ""},
                                  {"POST", "/test"},    {"POST", "/close"},   {"GET", "/tables"},
                                  {"POST", "/query"},   {"GET", "/rows"},     {"DELETE", "/databases"}};
  // The second text is the id as the message quotes it, after URL decoding: "%2B-1" becomes "+-1".
  // The twenty nines are all digits but exceed the 64-bit maximum of 9223372036854775807.
  for (const auto& [raw_id, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"-3", "-3"}, {"abc", "abc"}, {"1.5", "1.5"}, {"%2B-1", "+-1"}, {"99999999999999999999", "99999999999999999999"}}) {
    for (const auto& r : routes) {
      // One body serves all the routes, with the SQL, name and engine filled in, so that the id is
      // the part left to refuse.
      auto a = call_text(r.method, "/connections/" + raw_id + r.suffix, R"({"sql":"select 1","name":"x","engine":"mysql"})");
      EXPECT_EQ(a.status, 400) << r.method << " " << raw_id << r.suffix;
      EXPECT_EQ(a.body.value("message", ""), "连接 ID \"" + shown + "\" 无效") << r.method << " " << raw_id << r.suffix;
    }
  }
  // Blanks around a number are trimmed: 7 is a well-formed id that names nothing.
  auto padded = call("GET", "/connections/%207%20");
  EXPECT_EQ(padded.status, 400);
  EXPECT_EQ(padded.message(), "连接 7 不存在");
  EXPECT_EQ(call("POST", "/connections/%207%20/close").status, 200) << "closing an unsaved id is fine";
}

TEST_F(ConnectionInputs, BadBodiesAnswerTheirMessagesAndStoreNothing) {
  // 65 one-byte characters are one over the limit. The other name has 64 characters of three bytes
  // each, 192 bytes in UTF-8, so it is accepted only if the limit counts characters and not bytes.
  const std::string name65(65, 'n');
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += "名";
  struct Case {
    std::string body;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases{
      {"", "请求体解析失败: "},
      {"{\"name\":", "请求体解析失败: "},
      {R"({"name":"a","engine":"mysql","port":"3306"})", "请求体解析失败: "},
      {R"({"engine":"mysql"})", "连接名称不能为空"},
      {R"({"name":"  ","engine":"mysql"})", "连接名称不能为空"},
      {"{\"name\":\"" + name65 + "\",\"engine\":\"mysql\"}", "连接名称不能超过 64 个字符"},
      {R"({"name":"a","engine":"oracle"})", "不支持的数据库类型 \"oracle\"，可选 postgres | mysql | redis"},
      {R"({"name":"a","engine":"mysql","port":-1})", "端口 -1 超出有效范围 0-65535"},
      {R"({"name":"a","engine":"mysql","port":70000})", "端口 70000 超出有效范围 0-65535"},
  };
  for (const auto& c : cases) {
    auto a = call_text("POST", "/connections", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    const std::string msg = a.body.value("message", "");
    // Messages ending in ": " go on with the parser's own wording, so only the prefix is fixed and
    // some text must follow it.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.body << " → " << msg;
      EXPECT_GT(msg.size(), c.message.size()) << c.body;
    } else {
      EXPECT_EQ(msg, c.message) << c.body;
    }
  }
  EXPECT_EQ(call("GET", "/connections").data(), json::array());

  // 64 code points are fine; port 0 becomes the engine's default.
  auto ok64 = call("POST", "/connections", json{{"name", name64}, {"engine", "PG"}, {"port", 0}});
  ASSERT_EQ(ok64.status, 201) << ok64.body.dump();
  EXPECT_EQ(ok64.data()["port"], 5432);
  // The request said "PG"; the saved record carries the engine's canonical lower-case name.
  EXPECT_EQ(ok64.data()["engine"], "postgres");
  EXPECT_FALSE(ok64.data()["has_password"].get<bool>());
}

TEST_F(ConnectionInputs, NamesAreUniqueCaseSensitively) {
  const std::int64_t a = create(json{{"name", "Shop"}, {"engine", "mysql"}});
  const std::int64_t b = create(json{{"name", "shop"}, {"engine", "redis"}});
  const std::int64_t c = create(json{{"name", "alpha"}, {"engine", "redis"}});
  // create() returns 0 when the answer has no id, which makes the product 0 and stops the test
  // here.
  ASSERT_GT(a * b * c, 0);

  // The existing "Shop" is a MySQL connection and this one is Redis: the name alone must be
  // unique, whatever the engine.
  auto dup = call("POST", "/connections", json{{"name", "Shop"}, {"engine", "redis"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.message(), "连接名称已存在，请更换后重试");
  auto dup_update = call("PUT", "/connections/" + std::to_string(b), json{{"name", "Shop"}, {"engine", "redis"}});
  EXPECT_EQ(dup_update.status, 400);
  EXPECT_EQ(dup_update.message(), "连接名称已存在，请更换后重试");

  json names = json::array();
  for (const auto& v : call("GET", "/connections").data()) names.push_back(v["name"]);
  EXPECT_EQ(names.size(), 3u);
  // "alpha" was saved last but is listed first, so the list does not follow creation order. The
  // order of "Shop" and "shop" is left open.
  EXPECT_EQ(names[0], "alpha");

  auto missing = call("PUT", "/connections/9999", json{{"name", "z"}, {"engine", "redis"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.message(), "连接 9999 不存在");
}

// Sends the same nameless input to both endpoints: validation accepts it and saving refuses it, so
// the name is a condition of saving only.
TEST_F(ConnectionInputs, ValidateTestsWithoutANameAndStoresNothing) {
  json input = server_input("postgres", "");
  input.erase("name");
  auto a = call("POST", "/connections/validate", input);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.data()["message"], "PostgreSQL 连接正常");
  EXPECT_EQ(call("GET", "/connections").data(), json::array());
  EXPECT_TRUE(manager_->sql_keys().empty());

  auto create = call("POST", "/connections", input);
  EXPECT_EQ(create.status, 400);
  EXPECT_EQ(create.message(), "连接名称不能为空");
}

// A server that takes the TCP connection but never speaks: bounded by the
// request's query_timeout here (the manager's own bound is 10 s).
class SilentServer : public ApiFixture {
 protected:
  // SetUp() sets 20 first and calls this before it builds the manager and the router, so the 2
  // replaces it in time.
  void configure(config::Config& cfg) override { cfg.server.query_timeout = 2; }
};

TEST_F(SilentServer, ValidateGivesUpAndStoresNothing) {
  // Port 0 lets the system pick a free port, which port() then reports. The holder has to outlive
  // the loop, or the connections would be refused instead of left waiting.
  PortHolder silent("127.0.0.1", 0);
  ASSERT_TRUE(silent.bound());
  for (const auto& [engine, display] : std::vector<std::pair<std::string, std::string>>{
           {"mysql", "MySQL"}, {"redis", "Redis"}}) {
    auto a = call("POST", "/connections/validate",
                  json{{"engine", engine}, {"host", "127.0.0.1"}, {"port", silent.port()}, {"password", "x"}});
    EXPECT_EQ(a.status, 400) << a.body.dump();
    const std::string prefix = "连接 " + display + " (127.0.0.1:" + std::to_string(silent.port()) + ") 失败: ";
    EXPECT_EQ(a.message().rfind(prefix, 0), 0u) << a.message();
  }
  // An attempt that was given up must not leave a pool or client registered under either kind of
  // key.
  EXPECT_TRUE(manager_->sql_keys().empty());
  EXPECT_TRUE(manager_->redis_keys().empty());
}

}  // namespace
}  // namespace lumio::testing
