// Routing semantics: precedence, redirects, the not-found chain, no 405.
#include <gtest/gtest.h>

#include "api/router.hpp"
#include "api_test_util.hpp"

namespace lumio::api {
namespace {

using testing::make_request;

Handler named(std::string name) {
  return [name](Request& req, const Context&) {
    Response res;
    res.body = name;
    for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
    return res;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.use([this](Request& req, const Context& ctx, const Handler& next) {
      ++middleware_runs_;
      return next(req, ctx);
    });
    router_.add("GET", "/api/v1/connections", named("list"));
    router_.add("POST", "/api/v1/connections/validate", named("validate"));
    router_.add("GET", "/api/v1/connections/:id", named("get"));
    router_.add("POST", "/api/v1/connections/:id/test", named("test"));
    router_.add("GET", "/api/v1/connections/:id/redis/key", named("key"));
    router_.add("GET", "/api/v1/health", named("health"));
    router_.set_not_found(named("not-found"));
  }

  Response call(const std::string& method, const std::string& target) {
    Request req = make_request(method, target);
    return router_.handle(req, Context::background());
  }

  Router router_;
  int middleware_runs_ = 0;
};

TEST_F(RouterTest, LiteralSegmentsWinOverParameters) {
  struct Case {
    std::string method, target, want;
  };
  const Case cases[] = {
      {"POST", "/api/v1/connections/validate", "validate"},
      {"GET", "/api/v1/connections/validate", "get id=validate"},
      {"GET", "/api/v1/connections/7", "get id=7"},
      {"POST", "/api/v1/connections/7/test", "test id=7"},
      {"POST", "/api/v1/connections/validate/test", "test id=validate"},
      {"GET", "/api/v1/connections/%E4%B8%AD/redis/key", "key id=中"},
      {"GET", "/api/v1/connections", "list"},
      {"GET", "/api/v1/connections/7?x=1", "get id=7"},
  };
  for (const auto& c : cases) {
    Response res = call(c.method, c.target);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.target;
  }
  EXPECT_EQ(middleware_runs_, 8);
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutMiddleware) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health/", 301, "/api/v1/health"},
      {"GET", "/api/v1/connections/7/?a=b", 301, "/api/v1/connections/7?a=b"},
      {"POST", "/api/v1/connections/validate/", 307, "/api/v1/connections/validate"},
      {"POST", "/api/v1/connections/%3Cx%3E/test/", 307, "/api/v1/connections/%3Cx%3E/test"},
  };
  for (const auto& c : cases) {
    Response res = call(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(middleware_runs_, 0);
}

TEST_F(RouterTest, UnmatchedGoesThroughMiddlewareToNotFoundNever405) {
  const std::pair<std::string, std::string> cases[] = {
      {"DELETE", "/api/v1/health"},      // known path, other method
      {"DELETE", "/api/v1/health/"},     // no redirect for a method without the route
      {"GET", "/api/v1/nothing"},
      {"GET", "/api/v1/connections//test"},  // an empty parameter matches nothing
      {"GET", "/"},
      {"PUT", "/some/page"},
  };
  for (const auto& [method, target] : cases) {
    Response res = call(method, target);
    EXPECT_EQ(res.status, 200) << method << " " << target;
    EXPECT_EQ(res.body, "not-found") << method << " " << target;
  }
  EXPECT_EQ(middleware_runs_, 6);
}

TEST_F(RouterTest, MiddlewareRunInOrderAndCanStopTheChain) {
  Router r;
  std::string trace;
  r.use([&](Request& req, const Context& ctx, const Handler& next) {
    trace += "a";
    Response res = next(req, ctx);
    trace += "A";
    return res;
  });
  r.use([&](Request& req, const Context& ctx, const Handler& next) {
    trace += "b";
    if (req.path == "/stop") {
      Response res;
      res.status = 401;
      return res;
    }
    return next(req, ctx);
  });
  r.add("GET", "/go", [&](Request&, const Context&) {
    trace += "h";
    return Response{};
  }, {[&](Request& req, const Context& ctx, const Handler& next) {
        trace += "r";
        return next(req, ctx);
      }});
  Request go = make_request("GET", "/go");
  r.handle(go, Context::background());
  EXPECT_EQ(trace, "abrhA");
  trace.clear();
  Request stop = make_request("GET", "/stop");
  EXPECT_EQ(r.handle(stop, Context::background()).status, 401);
  EXPECT_EQ(trace, "abA");
}

}  // namespace
}  // namespace lumio::api
