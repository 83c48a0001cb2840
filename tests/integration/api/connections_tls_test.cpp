// TLS settings through the connection endpoints against the real servers:
// the client key never comes back and never reaches the log, a blank key on
// update keeps the stored one, the test answers the session, and bad PEM
// texts or an unknown CA are refused with their messages, storing nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api_fixture.hpp"

namespace lumio::testing {
namespace {

std::string tls_file(const std::string& name) {
  std::ifstream in(server_env("LUMIO_TEST_TLS_DIR") + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

class ConnectionsTls : public ApiFixture {};

TEST_F(ConnectionsTls, ClientKeyStaysInsideAndTheTestReportsTheSession) {
  const std::string key = tls_file("client.key");
  // The body of the key, without its armour, is what must never leak.
  const std::string key_body = key.substr(key.find('\n') + 1, 64);
  // PostgreSQL admits this user only with a client certificate of the CA.
  json input = server_input("postgres", unique_name("tls"));
  input["username"] = server_env("LUMIO_TEST_PG_USER") + "_x509";
  input["tls"] = {{"mode", "verify-full"},
                  {"ca_cert", tls_file("ca.pem")},
                  {"client_cert", tls_file("client.pem")},
                  {"client_key", key}};

  auto checked = call("POST", "/connections/validate", input);
  ASSERT_EQ(checked.status, 200) << checked.body.dump();
  EXPECT_EQ(checked.data()["message"], "PostgreSQL 连接正常");
  EXPECT_TRUE(checked.data()["tls"]["version"].get<std::string>().starts_with("TLSv1.")) << checked.body.dump();
  EXPECT_FALSE(checked.data()["tls"]["cipher"].get<std::string>().empty());

  const std::int64_t id = create(input);
  ASSERT_GT(id, 0);
  const std::string path = "/connections/" + std::to_string(id);
  for (const auto& answer : {call("GET", "/connections"), call("GET", path)}) {
    const std::string text = answer.body.dump();
    EXPECT_EQ(text.find(key_body), std::string::npos);
    EXPECT_EQ(text.find("\"client_key\""), std::string::npos);
  }
  json view = call("GET", path).data();
  EXPECT_EQ(view["tls"]["mode"], "verify-full");
  EXPECT_TRUE(view["tls"]["has_client_key"].get<bool>());
  EXPECT_EQ(view["tls"]["client_cert"], tls_file("client.pem").substr(0, tls_file("client.pem").size() - 1));

  // The edit form sends the key blank: the stored one stays and still works.
  input["tls"]["client_key"] = "";
  input["password"] = "";
  auto updated = call("PUT", path, input);
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_TRUE(updated.data()["tls"]["has_client_key"].get<bool>());
  auto tested = call("POST", path + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body.dump();
  EXPECT_TRUE(tested.data().contains("tls"));

  // Clearing the certificate drops the key with it.
  input["tls"]["client_cert"] = "";
  input["username"] = server_env("LUMIO_TEST_PG_USER");
  auto cleared = call("PUT", path, input);
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_FALSE(cleared.data()["tls"]["has_client_key"].get<bool>());

  const std::string log = log_.text();
  EXPECT_EQ(log.find(key_body), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ConnectionsTls, BadTextsAndRefusedServersStoreNothing) {
  struct Case {
    const char* name;
    json tls;
    int status;
    std::string says;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"CA not PEM", {{"mode", "verify-ca"}, {"ca_cert", "not a certificate"}}, 400, "CA 证书不是有效的 PEM 格式"},
      {"unknown mode", {{"mode", "strict"}}, 400, "TLS 模式 \"strict\" 无效"},
      {"certificate without key", {{"mode", "required"}, {"client_cert", tls_file("client.pem")}}, 400,
       "客户端证书和客户端私钥需要同时提供"},
      {"key of another certificate",
       {{"mode", "required"}, {"client_cert", tls_file("server.pem")}, {"client_key", tls_file("client.key")}}, 400,
       "客户端私钥与客户端证书不匹配"},
      {"wrong type", {{"mode", 1}}, 400, "请求体解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = server_input("mysql", unique_name("tls"));
    input["tls"] = c.tls;
    for (const char* path : {"/connections", "/connections/validate"}) {
      auto a = call("POST", path, input);
      EXPECT_EQ(a.status, c.status) << a.body.dump();
      EXPECT_NE(a.message().find(c.says), std::string::npos) << a.message();
    }
  }
  // A CA that signed nothing: the test says so, and saving still works
  // (the record is the operator's; only the test dials).
  json input = server_input("mysql", unique_name("tls"));
  input["tls"] = {{"mode", "verify-full"}, {"ca_cert", tls_file("other-ca.pem")}};
  auto refused = call("POST", "/connections/validate", input);
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.message().find("TLS 证书校验失败: 服务器证书的签发者不在信任的 CA 之中（未知 CA）"), std::string::npos)
      << refused.message();
  EXPECT_EQ(call("GET", "/connections").data(), json::array());
  EXPECT_TRUE(manager_->sql_keys().empty());
}

}  // namespace
}  // namespace lumio::testing
