// The service's router over real parts: a metadata store in a temporary
// directory, a pool manager, an authenticator with a password, a logger whose
// records can be read back. Requests go through the whole middleware chain
// with a login token. The test servers come from the environment that
// scripts/testdb.sh writes; a missing variable is a failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "api/router.hpp"
#include "base/random.hpp"
#include "db/manager.hpp"
#include "store/store.hpp"
#include "unit/api/api_test_util.hpp"

namespace lumio::testing {

using nlohmann::json;

// The ConnectionInput of a test server ("mysql", "postgres", "redis").
inline json server_input(const std::string& engine, const std::string& name) {
  const std::string p = engine == "mysql" ? "LUMIO_TEST_MYSQL_" : engine == "postgres" ? "LUMIO_TEST_PG_"
                                                                                       : "LUMIO_TEST_REDIS_";
  return json{{"name", name},
              {"engine", engine},
              {"host", server_env(p + "HOST")},
              {"port", std::atoi(server_env(p + "PORT").c_str())},
              {"username", server_env(p + "USER")},
              {"password", server_env(p + "PASSWORD")}};
}

// lumio_api_<hex>, unique per call (names of connections, databases, schemas).
inline std::string unique_name(const std::string& prefix = "lumio_api") {
  auto r = rnd::bytes(4);
  EXPECT_TRUE(r);
  std::string hex;
  for (unsigned char b : r.value_or("abcd")) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return prefix + "_" + hex;
}

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumio-api-it-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto cfg = std::make_shared<config::Config>();
    cfg->path = dir_ + "/main.toml";
    cfg->dir = dir_;
    cfg->server.query_timeout = 20;
    configure(*cfg);
    config_ = cfg;

    auto st = store::Store::open(Context::background(), dir_ + "/data/lumio.db");
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    manager_ = std::make_shared<db::Manager>(log_.logger, static_cast<int>(cfg->server.max_rows));
    auto a = auth::Authenticator::create("secret1", "", std::chrono::hours(1));
    ASSERT_TRUE(a) << a.error().message();

    handlers_ = std::make_shared<api::Handlers>();
    handlers_->config = config_;
    handlers_->logger = log_.logger;
    handlers_->auth = std::shared_ptr<auth::Authenticator>(std::move(*a));
    handlers_->store = store_;
    handlers_->manager = manager_;
    handlers_->web = std::make_shared<MemoryTree>(std::map<std::string, std::string>{});
    router_ = api::new_router(handlers_);

    auto login = raw("POST", "/api/v1/auth/login", R"({"password":"secret1"})");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = json_of(login)["data"]["token"].get<std::string>();
  }
  void TearDown() override {
    (void)manager_->close_all();
    (void)store_->close();
    std::filesystem::remove_all(dir_);
  }

  // Adjusts the configuration before anything is built.
  virtual void configure(config::Config&) {}

  api::Response raw(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    api::Request req = make_request(method, target, body, headers);
    api::Response res = router_->handle(req, Context::background());
    // A streamed body is read in full here, while the request still lives.
    EXPECT_TRUE(collect_stream(res)) << method << " " << target << ": the streamed answer was cut";
    return res;
  }

  // A request with the login token; the answer's status and envelope.
  struct Answer {
    int status;
    json body;
    int code() const { return body.value("code", -1); }
    std::string message() const { return body.value("message", ""); }
    json data() const { return body.is_object() ? body.value("data", json()) : json(); }
  };
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto res = raw(method, "/api/v1" + path, body.is_null() ? "" : body.dump(), token_);
    json parsed = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << method << " " << path << ": " << res.body;
    return {res.status, parsed};
  }
  // Same, but with a body sent as written (malformed JSON, exact numbers).
  Answer call_text(const std::string& method, const std::string& path, const std::string& body) {
    auto res = raw(method, "/api/v1" + path, body, token_);
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  // Saves a connection and returns its id.
  std::int64_t create(const json& input) {
    auto a = call("POST", "/connections", input);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.data().value("id", std::int64_t{0});
  }

  std::string dir_;
  std::shared_ptr<const config::Config> config_;
  LogCapture log_{log::Level::Debug};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<db::Manager> manager_;
  std::shared_ptr<api::Handlers> handlers_;
  std::unique_ptr<api::Router> router_;
  std::string token_;
};

}  // namespace lumio::testing
