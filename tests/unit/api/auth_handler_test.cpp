// The health and login endpoints against a real Authenticator and a
// configuration file on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "handlers_fixture.hpp"

namespace lumio::api {
namespace {

using testing::HandlersFixture;
using testing::json_of;

class AuthHandlerTest : public HandlersFixture {
 protected:
  Response post(const std::string& path, const nlohmann::json& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return call("POST", path, body.dump(), headers);
  }
  Response get(const std::string& path, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return call("GET", path, "", headers);
  }
  static void expect_answer(const Response& res, int status, int code, const std::string& message) {
    EXPECT_EQ(res.status, status) << res.body;
    auto body = json_of(res);
    EXPECT_EQ(body["code"], code) << res.body;
    EXPECT_EQ(body["message"], message) << res.body;
  }
};

TEST_F(AuthHandlerTest, HealthAndStatus) {
  auto health = json_of(get("/api/v1/health"));
  EXPECT_EQ(health["data"]["status"], "ok");
  EXPECT_TRUE(std::regex_match(health["data"]["version"].get<std::string>(), std::regex(R"(\d{8}-\d{6})")));
  EXPECT_TRUE(std::regex_match(health["data"]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  EXPECT_EQ(json_of(get("/api/v1/auth/status"))["data"], nlohmann::json({{"password_set", false}}));
}

TEST_F(AuthHandlerTest, FirstSetupChecksThePasswordThenOpensTheApi) {
  expect_answer(post("/api/v1/auth/setup", {{"password", "12345"}}), 400, 40000, "密码至少 6 位");
  expect_answer(post("/api/v1/auth/setup", {{"password", ""}}), 400, 40000, "密码不能为空");
  expect_answer(post("/api/v1/auth/setup", {{"password", std::string(73, 'a')}}), 400, 40000,
                "密码不能超过 72 字节");
  Response empty = call("POST", "/api/v1/auth/setup", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(json_of(empty)["message"].get<std::string>().starts_with("请求体解析失败: ")) << empty.body;
  EXPECT_FALSE(auth_->password_set());
  EXPECT_EQ(config_text().find("$2"), std::string::npos);

  // Six code points are enough even when they are multi-byte.
  Response res = post("/api/v1/auth/setup", {{"password", "密码密码密码"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = json_of(res)["data"];
  EXPECT_EQ(data["expires_in"], 86400);
  EXPECT_FALSE(data["token"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(data["expires_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // The token works at once on a protected route.
  EXPECT_EQ(get("/api/v1/auth/session", data["token"]).status, 200);
  EXPECT_EQ(log_.count("已设置登录密码"), 1);
  EXPECT_NE(log_.text().find(config_path_), std::string::npos);

  expect_answer(post("/api/v1/auth/setup", {{"password", "another1"}}), 400, 40000,
                "登录密码已经设置过，请在登录后用「修改密码」更换");
}

TEST_F(AuthHandlerTest, ConfigurationHoldsOnlyTheHash) {
  setup("secret1");
  std::string text = config_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(\[auth\]\npassword = "(\$2b\$[^"]{56})"\n)re"))) << text;
  EXPECT_EQ(m[1].length(), 60);
  EXPECT_EQ(text.find("secret1"), std::string::npos);
  // The rest of the file is untouched.
  EXPECT_NE(text.find("token_ttl = 24"), std::string::npos);

  // A restart reading that hash accepts the same password.
  rebuild(m[1].str());
  EXPECT_EQ(post("/api/v1/auth/login", {{"password", "secret1"}}).status, 200);
}

TEST_F(AuthHandlerTest, Login) {
  expect_answer(post("/api/v1/auth/login", {{"password", "secret1"}}), 400, 40000,
                "尚未设置登录密码，请打开页面按提示设置");
  setup("secret1");
  expect_answer(post("/api/v1/auth/login", {{"password", "secret2"}}), 401, 40100, "密码错误");
  EXPECT_EQ(log_.count("登录失败"), 1);
  expect_answer(post("/api/v1/auth/login", {{"password", 5}}), 400, 40000,
                "请求体解析失败: cannot unmarshal number into field password of type string");

  Response res = post("/api/v1/auth/login", {{"password", "secret1"}, {"remember", true}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json_of(res)["data"]["expires_in"], 86400);
  EXPECT_EQ(log_.count("登录成功"), 1);
  std::string token = json_of(res)["data"]["token"];
  EXPECT_EQ(json_of(get("/api/v1/auth/session", token))["data"],
            nlohmann::json({{"authenticated", true}, {"ttl_seconds", 86400}}));
}

TEST_F(AuthHandlerTest, LogoutEndsOnlyThePresentedToken) {
  std::string first = setup("secret1");
  std::string other = json_of(post("/api/v1/auth/login", {{"password", "secret1"}}))["data"]["token"];
  std::string mine = json_of(post("/api/v1/auth/login", {{"password", "secret1"}}))["data"]["token"];
  ASSERT_NE(mine, other);  // logins within one second are separate sessions

  EXPECT_EQ(json_of(post("/api/v1/auth/logout", nlohmann::json::object(), mine))["data"],
            nlohmann::json({{"authenticated", false}}));
  expect_answer(get("/api/v1/auth/session", mine), 401, 40100, "登录状态已失效，请重新登录");
  expect_answer(get("/api/v1/connections?token=" + mine), 401, 40100, "登录状态已失效，请重新登录");
  expect_answer(post("/api/v1/auth/logout", nlohmann::json::object(), mine), 401, 40100, "登录状态已失效，请重新登录");
  for (const auto& live : {first, other}) EXPECT_EQ(get("/api/v1/auth/session", live).status, 200);
}

// Drives the login throttle on a clock the test moves.
class LoginThrottleTest : public AuthHandlerTest {
 protected:
  void SetUp() override {
    AuthHandlerTest::SetUp();
    handlers_->login_throttle =
        std::make_shared<auth::LoginThrottle>(auth::LoginThrottle::Limits{}, [this] { return now_; });
    rebuild_router();
    setup("secret1");
  }
  void rebuild_router() { router_ = new_router(handlers_); }

  Response login_from(const std::string& peer, const std::string& password,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req = testing::make_request("POST", "/api/v1/auth/login", nlohmann::json{{"password", password}}.dump(),
                                        std::move(headers));
    req.peer = peer;
    return router_->handle(req, Context::background());
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
};

TEST_F(LoginThrottleTest, WrongPasswordsLockTheAddressForADoublingTime) {
  for (int i = 0; i < 5; ++i) expect_answer(login_from("10.0.0.1", "wrong1"), 401, 40100, "密码错误");
  EXPECT_EQ(log_.count("登录失败次数过多，暂时拒绝该地址登录"), 1);

  // Locked: even the right password is not checked, and nothing is counted.
  Response locked = login_from("10.0.0.1", "secret1");
  expect_answer(locked, 429, 42900, "登录失败次数过多，请 1 秒后再试");
  EXPECT_EQ(locked.headers.get("Retry-After"), "1");
  // A forwarded-for header is the client's own word, not another address.
  expect_answer(login_from("10.0.0.1", "secret1", {{"X-Forwarded-For", "10.9.9.9"}}), 429, 42900,
                "登录失败次数过多，请 1 秒后再试");
  // Another address is not affected.
  EXPECT_EQ(login_from("10.0.0.2", "secret1").status, 200);

  // Each further failure doubles the lock.
  now_ += std::chrono::seconds(1);
  expect_answer(login_from("10.0.0.1", "wrong1"), 401, 40100, "密码错误");
  expect_answer(login_from("10.0.0.1", "wrong1"), 429, 42900, "登录失败次数过多，请 2 秒后再试");
  now_ += std::chrono::milliseconds(1500);
  expect_answer(login_from("10.0.0.1", "secret1"), 429, 42900, "登录失败次数过多，请 1 秒后再试");
  now_ += std::chrono::milliseconds(500);
  expect_answer(login_from("10.0.0.1", "wrong1"), 401, 40100, "密码错误");
  expect_answer(login_from("10.0.0.1", "wrong1"), 429, 42900, "登录失败次数过多，请 4 秒后再试");

  // After the lock the right password works and forgets the failures: the
  // next wrong one is a plain refusal again, with no lock behind it.
  now_ += std::chrono::seconds(4);
  EXPECT_EQ(login_from("10.0.0.1", "secret1").status, 200);
  for (int i = 0; i < 4; ++i) expect_answer(login_from("10.0.0.1", "wrong1"), 401, 40100, "密码错误");
  EXPECT_EQ(login_from("10.0.0.1", "secret1").status, 200);
}

TEST_F(LoginThrottleTest, OnlyPasswordChecksCount) {
  // Malformed bodies and right passwords never lock anyone out (the browser
  // tests log in over and over).
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(login_from("10.0.0.1", "secret1").status, 200);
    Request bad = testing::make_request("POST", "/api/v1/auth/login", "{");
    bad.peer = "10.0.0.1";
    EXPECT_EQ(router_->handle(bad, Context::background()).status, 400);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login_from("10.0.0.1", "wrong1").status, 401);
  EXPECT_EQ(login_from("10.0.0.1", "secret1").status, 200);
}

TEST_F(AuthHandlerTest, PlainPasswordFromTheFileIsComparedExactly) {
  rebuild("plain pass ");
  EXPECT_EQ(post("/api/v1/auth/login", {{"password", "plain pass "}}).status, 200);
  EXPECT_EQ(post("/api/v1/auth/login", {{"password", "plain pass"}}).status, 401);
}

TEST_F(AuthHandlerTest, ChangePasswordInvalidatesEveryToken) {
  std::string first = setup("secret1");
  std::string second = json_of(post("/api/v1/auth/login", {{"password", "secret1"}}))["data"]["token"];

  expect_answer(post("/api/v1/auth/password", {{"current_password", "wrong!"}, {"new_password", "secret2"}}, first),
                400, 40000, "当前密码不正确");
  expect_answer(post("/api/v1/auth/password", {{"current_password", "secret1"}, {"new_password", "short"}}, first),
                400, 40000, "密码至少 6 位");
  EXPECT_EQ(get("/api/v1/auth/session", first).status, 200);  // refusals change nothing

  Response res = post("/api/v1/auth/password", {{"current_password", "secret1"}, {"new_password", "secret2"}}, first);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res)["data"],
            nlohmann::json::parse(R"({"authenticated":false,"message":"密码已修改，请重新登录"})"));
  EXPECT_EQ(log_.count("登录密码已修改"), 1);

  for (const auto& old : {first, second}) expect_answer(get("/api/v1/auth/session", old), 401, 40100, "登录状态已失效，请重新登录");
  EXPECT_EQ(post("/api/v1/auth/login", {{"password", "secret1"}}).status, 401);
  EXPECT_EQ(post("/api/v1/auth/login", {{"password", "secret2"}}).status, 200);
}

TEST_F(AuthHandlerTest, UnwritableConfigurationLeavesThePasswordAlone) {
  std::filesystem::remove(config_path_);
  Response res = post("/api/v1/auth/setup", {{"password", "secret1"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json_of(res)["code"], 50000);
  EXPECT_TRUE(json_of(res)["message"].get<std::string>().starts_with("服务内部错误: 读取配置文件 ")) << res.body;
  EXPECT_FALSE(auth_->password_set());
  EXPECT_EQ(log_.count("处理请求失败"), 1);
}

TEST_F(AuthHandlerTest, SetupWorksWithoutAnAuthTable) {
  std::ofstream(config_path_, std::ios::trunc) << "[server]\nlisten = \"127.0.0.1:0\"\n";
  std::string token = setup("secret1");
  EXPECT_EQ(get("/api/v1/auth/session", token).status, 200);
  EXPECT_TRUE(std::regex_match(config_text(), std::regex(R"re(\[server\]\nlisten = "127.0.0.1:0"\n\n\[auth\]\npassword = "\$2b\$[^"]{56}"\n)re")))
      << config_text();
}

namespace {
ssize_t disk_full(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
}  // namespace

TEST_F(AuthHandlerTest, FullDiskIsSaidPlainly) {
  std::string token = setup("secret1");
  const std::string before = config_text();
  config::WriteCall previous = config::replace_write_call(disk_full);
  Response res = post("/api/v1/auth/password", {{"current_password", "secret1"}, {"new_password", "secret2"}}, token);
  config::replace_write_call(previous);
  expect_answer(res, 500, 50000, "服务内部错误: 写入配置文件失败: 磁盘空间已满，请清理磁盘后重试");
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(get("/api/v1/auth/session", token).status, 200);  // nothing changed
  EXPECT_TRUE(auth_->authenticate("secret1"));
}

}  // namespace
}  // namespace lumio::api
