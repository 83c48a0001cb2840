// The saved connections through the real executable: the start-up opens the
// metadata store in data_dir and builds the pool manager, the connections
// survive a restart, and a signal ends the service cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "api_fixture.hpp"
#include "integration/cmd/process.hpp"
#include "running_lumio.hpp"
#include "support/paths.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned mode_of(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

TEST(Executable, SavedConnectionsSurviveARestart) {
  std::string tmpl = (fs::temp_directory_path() / "lumio-api-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  const int port = free_port();
  std::ofstream(root + "/main.toml") << "[server]\nlisten = \"127.0.0.1:" << port << "\"\ndata_dir = \"" << root
                                     << "/data\"\n\n[auth]\npassword = \"secret1\"\n";

  auto start = [&](int run) {
    return std::make_unique<Child>(lumio::testing::lumio_exe(), std::vector<std::string>{"-c", root + "/main.toml"}, root,
                                   root + "/out" + std::to_string(run), root + "/err" + std::to_string(run));
  };
  auto login = [&] {
    auto r = http(port, "POST", "/api/v1/auth/login", R"({"password":"secret1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"]["token"].get<std::string>();
  };

  const json input = server_input("mysql", "e2e");
  {
    auto child = start(1);
    ASSERT_TRUE(wait_until_serving(*child, port, 20s)) << child->err();
    EXPECT_NE(child->out().find("msg=\"lumio 启动\""), std::string::npos) << child->out();
    EXPECT_NE(child->out().find("metadata_db=" + root + "/data/lumio.db"), std::string::npos) << child->out();
    const std::string token = login();
    auto created = http(port, "POST", "/api/v1/connections", input.dump(), token);
    ASSERT_EQ(created.status, 201) << created.body;
    auto query = http(port, "POST", "/api/v1/connections/1/query", R"({"sql":"SELECT 1 AS one"})", token);
    EXPECT_EQ(query.status, 200) << query.body;
    EXPECT_EQ(json::parse(query.body)["data"]["rows"], (json{{1}}));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(15s), 0) << child->err();
  }
  EXPECT_EQ(mode_of(root + "/data"), 0700u);
  EXPECT_EQ(mode_of(root + "/data/lumio.db"), 0600u);
  {
    auto child = start(2);
    ASSERT_TRUE(wait_until_serving(*child, port, 20s)) << child->err();
    const std::string token = login();
    auto listed = json::parse(http(port, "GET", "/api/v1/connections", "", token).body);
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["name"], "e2e");
    auto tested = http(port, "POST", "/api/v1/connections/1/test", "", token);
    EXPECT_EQ(tested.status, 200) << tested.body << " (the stored password survives the restart)";
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(15s), 0) << child->err();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Every route that decodes a JSON body, fed a value nested 100,000 levels
// deep (past what a request thread's stack survives in the walks after
// parsing), through the real transport: each answers 400 and the process
// keeps serving.
TEST(Executable, DeeplyNestedBodiesAreRefusedAndTheServiceLives) {
  auto lumio = start_lumio("lumio-api-deep");
  ASSERT_FALSE(lumio.token.empty());
  const std::string& root = lumio.root;
  const int port = lumio.port;
  Child& child = *lumio.child;
  const std::string& token = lumio.token;
  // A saved connection and a database that exists, so that the routes under
  // /connections/1 get as far as walking their body.
  auto created = http(port, "POST", "/api/v1/connections", server_input("mysql", "deep").dump(), token);
  ASSERT_EQ(created.status, 201) << created.body;

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string body = R"({"name":"n","engine":"mysql","host":"127.0.0.1","sql":"SELECT 1","database":"information_schema",)"
                           R"("table":"t","password":"p","keys":{"id":1},"values":{"c":)" + deep + "}}";
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/auth/login"},
      {"POST", "/auth/password"},
      {"POST", "/connections"},
      {"POST", "/connections/validate"},
      {"PUT", "/connections/1"},
      {"POST", "/connections/1/query"},
      {"POST", "/connections/1/rows"},
      {"PUT", "/connections/1/rows"},
      {"DELETE", "/connections/1/rows"},
      {"POST", "/connections/1/databases"},
      {"POST", "/connections/1/schemas"},
  };
  for (const auto& [method, path] : routes) {
    auto res = http(port, method, "/api/v1" + path, body, token);
    EXPECT_EQ(res.status, 400) << method << " " << path << ": " << res.body.substr(0, 200);
    json answer = json::parse(res.body, nullptr, false);
    if (!answer.is_object()) answer = json::object();  // no answer at all: the process died
    EXPECT_EQ(answer.value("code", 0), 40000) << method << " " << path;
    EXPECT_EQ(answer.value("message", ""), "请求体解析失败: JSON 嵌套层级超过 256") << method << " " << path;
  }
  EXPECT_EQ(http(port, "GET", "/api/v1/health").status, 200);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.err();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace lumio::testing
