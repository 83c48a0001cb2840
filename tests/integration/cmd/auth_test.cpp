// Login tokens and the login password through the real executable: logout,
// password changes across restarts, throttled wrong passwords, and a
// configuration file without an [auth] table.
#include <regex>

#include "lumio_fixture.hpp"

using namespace lumio::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

Json password_body(const std::string& password) { return Json{{"password", password}}; }

HttpResponse login(int port, const std::string& password, const std::string& from = "") {
  return http(port, "POST", "/api/v1/auth/login", password_body(password).dump(), "", "application/json", from);
}

std::string token_of(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return json_of(r)["data"].value("token", "");
}

int session_status(int port, const std::string& token) { return http(port, "GET", "/api/v1/auth/session", "", token).status; }

}  // namespace

TEST_F(Lumio, LogoutEndsTheTokenAndAPasswordChangeOutlivesARestart) {
  int port = write_config("secret = \"a configured signing secret\"\n");
  std::string content = slurp(work("main.toml"));
  content.replace(content.find("password = \"\""), 13, "password = \"first-pw\"");
  std::ofstream(work("main.toml"), std::ios::trunc) << content;

  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();
  std::string a = token_of(login(port, "first-pw"));
  std::string b = token_of(login(port, "first-pw"));
  ASSERT_NE(a, b);  // two logins within one second are still two sessions

  auto out = http(port, "POST", "/api/v1/auth/logout", "{}", a);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(json_of(out)["data"], Json({{"authenticated", false}}));
  auto gone = http(port, "GET", "/api/v1/auth/session", "", a);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(json_of(gone)["message"], "登录状态已失效，请重新登录");
  EXPECT_EQ(http(port, "GET", "/api/v1/connections", "", a).status, 401);
  EXPECT_EQ(session_status(port, b), 200);  // only the presented token ends
  ASSERT_EQ(stop(*child).first, 0);

  // With a configured secret a restart keeps the sessions of the same password.
  auto second = start();
  ASSERT_TRUE(wait_until_serving(*second, port, 15s)) << second->err();
  EXPECT_EQ(session_status(port, b), 200);

  auto changed = http(port, "POST", "/api/v1/auth/password",
                      Json{{"current_password", "first-pw"}, {"new_password", "second-pw"}}.dump(), b);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(session_status(port, b), 401);
  std::string c = token_of(login(port, "second-pw"));
  EXPECT_EQ(session_status(port, c), 200);
  ASSERT_EQ(stop(*second).first, 0);

  // Restarted with the same secret: the tokens of the old password stay
  // dead, the token issued after the change lives on.
  auto third = start();
  ASSERT_TRUE(wait_until_serving(*third, port, 15s)) << third->err();
  EXPECT_EQ(session_status(port, b), 401);
  EXPECT_EQ(session_status(port, c), 200);
  EXPECT_EQ(login(port, "first-pw").status, 401);
  EXPECT_EQ(login(port, "second-pw").status, 200);
  EXPECT_EQ(stop(*third).first, 0);
}

TEST_F(Lumio, WrongPasswordsAreThrottledPerPeerAddress) {
  int port = write_config();
  std::string content = slurp(work("main.toml"));
  content.replace(content.find("password = \"\""), 13, "password = \"right-pw\"");
  std::ofstream(work("main.toml"), std::ios::trunc) << content;
  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();

  // The first failures are answered as wrong passwords; then the address is
  // locked for a while.
  for (int i = 0; i < 5; ++i) {
    auto wrong = http(port, "POST", "/api/v1/auth/login", password_body("wrong-" + std::to_string(i)).dump());
    EXPECT_EQ(wrong.status, 401) << i << ": " << wrong.body;
    EXPECT_EQ(json_of(wrong)["message"], "密码错误");
  }
  HttpResponse locked;
  for (int i = 0; i < 20 && locked.status != 429; ++i) locked = login(port, "wrong-again");
  ASSERT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(json_of(locked)["code"], 42900);
  EXPECT_TRUE(std::regex_match(json_of(locked)["message"].get<std::string>(),
                               std::regex("登录失败次数过多，请 [0-9]+ 秒后再试")))
      << locked.body;
  EXPECT_TRUE(std::regex_search(locked.headers, std::regex("\r\nRetry-After: [0-9]+(\r\n|$)"))) << locked.headers;

  // Another address logs in at once, the locked one once its lock has passed.
  EXPECT_EQ(login(port, "right-pw", "127.0.0.2").status, 200);
  HttpResponse back;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    back = login(port, "right-pw", "127.0.0.1");
    if (back.status != 429) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(back.status, 200) << back.body;

  // The success forgot the failures: the free attempts are there again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(port, "wrong-" + std::to_string(i), "127.0.0.1").status, 401) << i;
  EXPECT_EQ(stop(*child).first, 0);
  EXPECT_NE(child->out().find("level=WARN msg=登录失败 client=127.0.0.1"), std::string::npos);
}

TEST_F(Lumio, SetUpWritesAnAuthTableWhenTheFileHasNone) {
  int port = free_port();
  const std::string original = "[server]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  std::ofstream(work("main.toml")) << original;
  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();

  auto setup = http(port, "POST", "/api/v1/auth/setup", password_body("s3cret").dump());
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(session_status(port, token_of(setup)), 200);
  std::string saved = slurp(work("main.toml"));
  ASSERT_TRUE(saved.starts_with(original)) << saved;
  EXPECT_TRUE(std::regex_match(saved.substr(original.size()),
                               std::regex("\n\\[auth\\]\npassword = \"\\$2b\\$10\\$[./A-Za-z0-9]{53}\"\n")))
      << saved;
  ASSERT_EQ(stop(*child).first, 0);

  auto again = start();
  ASSERT_TRUE(wait_until_serving(*again, port, 15s)) << again->err();
  EXPECT_EQ(again->out().find("尚未设置登录密码"), std::string::npos);
  EXPECT_EQ(login(port, "s3cret").status, 200);
  EXPECT_EQ(stop(*again).first, 0);
}
