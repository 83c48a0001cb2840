// A Handlers record over a real Authenticator, a temporary configuration
// file and an in-memory web tree, with the service's router in front.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "api/handlers.hpp"
#include "api/router.hpp"
#include "api_test_util.hpp"

namespace lumio::testing {

class HandlersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumio-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_path_ = dir_ + "/main.toml";
    std::ofstream(config_path_) << "[server]\nlisten = \"127.0.0.1:0\"\n\n[auth]\npassword = \"\"\ntoken_ttl = 24\n";
    auto cfg = std::make_shared<config::Config>();
    cfg->path = config_path_;
    cfg->dir = dir_;
    cfg->server.cors_origins = {"http://ui.example"};
    cfg->server.max_body_mb = 1;
    configure(*cfg);
    config_ = cfg;
    rebuild("");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Adjusts the configuration before the router is built.
  virtual void configure(config::Config&) {}

  // A fresh authenticator holding `password` and a fresh router around it.
  void rebuild(const std::string& password) {
    auto a = auth::Authenticator::create(password, "", std::chrono::hours(24));
    ASSERT_TRUE(a) << a.error().message();
    auth_ = std::shared_ptr<auth::Authenticator>(std::move(*a));
    handlers_ = std::make_shared<api::Handlers>();
    handlers_->config = config_;
    handlers_->logger = log_.logger;
    handlers_->auth = auth_;
    handlers_->web = std::make_shared<MemoryTree>(std::map<std::string, std::string>{
        {"index.html", "<!doctype html><title>lumio</title>"}, {"assets/app-1.js", "console.log(1)"}});
    handlers_->has_index = true;
    router_ = api::new_router(handlers_);
  }

  api::Response call(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    api::Request req = make_request(std::move(method), std::move(target), std::move(body), std::move(headers));
    return router_->handle(req, Context::background());
  }

  // Sets up the password through the API and returns the session's token.
  std::string setup(const std::string& password = "secret1") {
    auto res = call("POST", "/api/v1/auth/setup", nlohmann::json{{"password", password}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return json_of(res)["data"]["token"].get<std::string>();
  }

  std::string config_text() const {
    std::ifstream in(config_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string config_path_;
  std::shared_ptr<const config::Config> config_;
  LogCapture log_;
  std::shared_ptr<auth::Authenticator> auth_;
  std::shared_ptr<api::Handlers> handlers_;
  std::unique_ptr<api::Router> router_;
};

}  // namespace lumio::testing
