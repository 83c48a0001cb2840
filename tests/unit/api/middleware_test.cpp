// The global middleware as the service's router installs them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/middleware.hpp"
#include "api/response.hpp"
#include "base/text.hpp"
#include "handlers_fixture.hpp"

namespace lumio::api {
namespace {

using testing::HandlersFixture;
using testing::json_of;
using testing::LogCapture;
using testing::make_request;

TEST(Recovery, AnswersInternalErrorWithStackAndNoAccessLine) {
  LogCapture cap;
  std::FILE* report = std::tmpfile();
  Router r;
  r.use(recovery(cap.logger, report));
  r.use(access_log(cap.logger));
  r.add("GET", "/api/v1/boom", [](Request&, const Context&) -> Response { throw std::out_of_range("index 9"); });
  r.add("GET", "/api/v1/gone", [](Request&, const Context&) -> Response { throw ClientGone(); });
  r.add("GET", "/api/v1/fine", [](Request&, const Context&) { return ok(); });

  Request boom = make_request("GET", "/api/v1/boom");
  Response res = r.handle(boom, Context::background());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json_of(res)["code"], 50000);
  EXPECT_EQ(json_of(res)["message"], "服务内部错误");
  EXPECT_EQ(cap.count("请求处理发生 panic"), 1);
  EXPECT_NE(cap.text().find("panic=\"index 9\""), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("stack="), std::string::npos);
  EXPECT_EQ(cap.count("msg=http"), 0);
  std::fflush(report);
  EXPECT_GT(std::ftell(report), 0);  // the recovery report went to its stream

  Request gone = make_request("GET", "/api/v1/gone");
  Response cut = r.handle(gone, Context::background());
  EXPECT_TRUE(cut.abort);
  EXPECT_TRUE(cut.body.empty());
  EXPECT_EQ(cap.count("请求处理发生 panic"), 1);

  Request fine = make_request("GET", "/api/v1/fine?q=1", "", {{"X-Forwarded-For", " 10.1.2.3 , 10.0.0.1"}});
  r.handle(fine, Context::background());
  EXPECT_EQ(cap.count("msg=http"), 1);
  EXPECT_NE(cap.text().find("path=/api/v1/fine status=200"), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("client=10.1.2.3"), std::string::npos) << cap.text();
  std::fclose(report);
}

TEST(Recovery, AStreamThatThrowsIsCutAndReported) {
  LogCapture cap;
  Router r;
  r.use(recovery(cap.logger, nullptr));
  r.use(access_log(cap.logger));
  r.add("GET", "/api/v1/stream", [](Request&, const Context&) {
    Response res;
    res.stream = [](StreamWriter& w) {
      w.write("first");
      throw std::runtime_error("mid-stream");
    };
    return res;
  });
  struct Sink : StreamWriter {
    std::string got;
    bool write(std::string_view p) override {
      got += p;
      return true;
    }
    void abort() override {}
  } sink;
  Request req = make_request("GET", "/api/v1/stream");
  Response res = r.handle(req, Context::background());
  ASSERT_TRUE(res.stream);
  EXPECT_THROW(res.stream(sink), ClientGone);
  EXPECT_EQ(sink.got, "first");
  EXPECT_EQ(cap.count("请求处理发生 panic"), 1);
  EXPECT_EQ(cap.count("msg=http"), 0);
}

TEST(AccessLog, WebClientFilesOnlyAtDebug) {
  LogCapture cap(log::Level::Info);
  Router r;
  r.use(access_log(cap.logger));
  r.set_not_found([](Request&, const Context&) { return Response{}; });
  Request page = make_request("GET", "/connections/1");
  r.handle(page, Context::background());
  EXPECT_EQ(cap.count("msg=http"), 0);
  Request api = make_request("GET", "/api/v1/x");
  r.handle(api, Context::background());
  EXPECT_EQ(cap.count("msg=http"), 1);
}

class MiddlewareTest : public HandlersFixture {};

TEST_F(MiddlewareTest, CorsEchoesAdmittedOriginsAndAnswersEveryOptions) {
  struct Case {
    std::string method, origin;
    int status;
    bool headers;
  };
  const Case cases[] = {
      {"OPTIONS", "http://ui.example", 204, true},
      {"OPTIONS", "  HTTP://UI.EXAMPLE ", 204, true},  // trimmed, letter case ignored
      {"OPTIONS", "http://evil.example", 204, false},
      {"OPTIONS", "", 204, false},
      {"GET", "http://ui.example", 200, true},
      {"GET", "http://evil.example", 200, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    Response res = call(c.method, "/api/v1/health", "", headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.origin;
    if (c.method == "OPTIONS") {
      EXPECT_TRUE(res.body.empty());
    }
    EXPECT_EQ(res.headers.has("Access-Control-Allow-Origin"), c.headers) << c.method << " " << c.origin;
    if (c.headers) {
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), std::string(text::trim_space(c.origin)));
      EXPECT_EQ(res.headers.get("Vary"), "Origin");
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
      EXPECT_EQ(res.headers.get("Access-Control-Max-Age"), "600");
      EXPECT_FALSE(res.headers.has("Access-Control-Allow-Credentials"));
    }
  }
  // OPTIONS never reaches a handler, not even an unrouted one.
  EXPECT_EQ(call("OPTIONS", "/api/v1/nothing").status, 204);
}

TEST_F(MiddlewareTest, PasswordGateOpensOnlyFourApiPathsAndTheClient) {
  struct Case {
    std::string method, target;
    int status, code;
  };
  const Case cases[] = {
      {"GET", "/api/v1/connections", 401, 40101},
      {"GET", "/api/v1/auth/session", 401, 40101},
      {"GET", "/api/v1/nothing", 401, 40101},
      {"GET", "/api/v1/health", 200, 0},
      {"GET", "/api/v1/auth/status", 200, 0},
      {"POST", "/api/v1/auth/login", 400, 40000},
  };
  for (const auto& c : cases) {
    Response res = call(c.method, c.target, c.method == "POST" ? R"({"password":"whatever"})" : "");
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(json_of(res)["code"], c.code) << c.target;
    if (c.code == 40101) {
      EXPECT_EQ(json_of(res)["message"], "尚未设置登录密码，请先设置密码");
    }
  }
  Response page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(MiddlewareTest, TokenCheckAcceptsEveryBearerForm) {
  std::string token = setup();
  struct Case {
    std::string target;
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/auth/session", "", 401},
      {"/api/v1/auth/session", "Bearer not-a-token", 401},
      {"/api/v1/auth/session", "BEARER " + token, 200},
      {"/api/v1/auth/session", token, 200},
      {"/api/v1/auth/session?token=" + token, "", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    Response res = call("GET", c.target, "", headers);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(json_of(res)["code"], 40100);
      EXPECT_EQ(json_of(res)["message"], "登录状态已失效，请重新登录");
    }
  }
  // Unrouted API paths answer 404 once past the gate.
  for (auto [method, target] : {std::pair{"GET", "/api/v1/nothing"}, std::pair{"DELETE", "/api/v1/health"}}) {
    Response res = call(method, target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(json_of(res)["message"], "接口不存在");
  }
}

TEST_F(MiddlewareTest, BodyLimitDependsOnThePath) {
  auto limit_seen = [&](const std::string& path) {
    Router r;
    r.use(body_limit(config_));
    std::int64_t seen = -1;
    r.set_not_found([&](Request& req, const Context&) {
      seen = req.body_limit();
      return Response{};
    });
    Request req = make_request("POST", path, "{}");
    r.handle(req, Context::background());
    return seen;
  };
  EXPECT_EQ(limit_seen("/api/v1/connections/1/query"), 1 * 1048576);
  // The upload limit counts the file: the body may carry the form's framing on top.
  EXPECT_EQ(limit_seen("/api/v1/connections/1/sql-file/execute"), 32 * 1048576 + kUploadFormAllowance);
  EXPECT_EQ(limit_seen("/api/v1/connections/1/sql-file/preview"), 32 * 1048576 + kUploadFormAllowance);

  // Past the cap, a decoding endpoint answers 400 with the decoder's message.
  std::string big = R"({"password":")" + std::string(1048576, 'x') + R"("})";
  Response res = call("POST", "/api/v1/auth/login", big);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json_of(res)["message"], "请求体解析失败: 请求体超过 1 MB 的上限，可在配置里调大 server.max_body_mb");
}

}  // namespace
}  // namespace lumio::api
