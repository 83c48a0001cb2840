// TLS to the real servers of scripts/testdb.sh: every engine at every mode,
// the refusals a user must understand (unknown CA, wrong name, expired, no
// TLS at all), mutual TLS, and the checks of pasted PEM texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "db/manager.hpp"
#include "integration/db/saved_connections.hpp"
#include "model/connection.hpp"
#include "redis/client.hpp"
#include "tls/tls.hpp"

using namespace lumio;
using namespace std::chrono_literals;
using lumio::db::testing::env;
using lumio::db::testing::saved;

namespace {

Context ctx() { return Context::background().with_timeout(30s); }

// A file that testdb.sh made in its TLS directory.
std::string pem(const std::string& name) {
  std::ifstream in(env("LUMIO_TEST_TLS_DIR") + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The "tls" field anywhere in the chain: what the refusal was.
std::string refusal(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (const auto* f = at->field(tls::kField)) return *f;
  }
  return "";
}

// engine "mysql", "postgres" or "redis" (the TLS port of the first Redis).
model::Connection tls_conn(const std::string& engine, tls::Mode mode, const std::string& ca = "ca.pem") {
  auto c = saved(1, engine);
  if (engine == "redis" && mode != tls::Mode::Off) c.port = std::atoi(env("LUMIO_TEST_REDIS_TLS_PORT").c_str());
  c.tls.mode = mode;
  if (tls::verifies(mode) && !ca.empty()) c.tls.ca_cert = pem(ca);
  return c;
}

model::Connection redis_on(const char* port_var, tls::Mode mode) {
  auto c = tls_conn("redis", mode);
  c.port = std::atoi(env(port_var).c_str());
  return c;
}

struct ModeCase {
  std::string engine;
  tls::Mode mode;
};

class TlsModes : public ::testing::TestWithParam<ModeCase> {};

}  // namespace

// Each engine at each mode: the test reports the session, and the shared
// pool or client that browsing uses answers over it.
TEST_P(TlsModes, ConnectsAndReportsTheSession) {
  const auto& [engine, mode] = GetParam();
  db::Manager m(nullptr, 0);
  auto conn = tls_conn(engine, mode);
  auto report = m.test(ctx(), conn);
  ASSERT_TRUE(report) << report.error().message();
  if (mode == tls::Mode::Off) {
    EXPECT_FALSE(report->tls);
  } else {
    ASSERT_TRUE(report->tls);
    EXPECT_TRUE(report->tls->version.starts_with("TLSv1.")) << report->tls->version;
    EXPECT_FALSE(report->tls->cipher.empty());
  }
  if (engine == "redis") {
    auto service = m.redis(ctx(), 0, conn);
    ASSERT_TRUE(service) << service.error().message();
    auto pong = service->client().ping(ctx());
    ASSERT_TRUE(pong) << pong.error().message();
  } else {
    auto service = m.sql(ctx(), "", conn);
    ASSERT_TRUE(service) << service.error().message();
    std::int64_t one = 0;
    auto st = service->handle().query_row(ctx(), "SELECT 1").scan(one);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(one, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEngine, TlsModes,
    ::testing::Values(ModeCase{"mysql", tls::Mode::Off}, ModeCase{"mysql", tls::Mode::Required},
                      ModeCase{"mysql", tls::Mode::VerifyCa}, ModeCase{"mysql", tls::Mode::VerifyFull},
                      ModeCase{"postgres", tls::Mode::Off}, ModeCase{"postgres", tls::Mode::Required},
                      ModeCase{"postgres", tls::Mode::VerifyCa}, ModeCase{"postgres", tls::Mode::VerifyFull},
                      ModeCase{"redis", tls::Mode::Off}, ModeCase{"redis", tls::Mode::Required},
                      ModeCase{"redis", tls::Mode::VerifyCa}, ModeCase{"redis", tls::Mode::VerifyFull}),
    [](const auto& info) {
      std::string mode(tls::mode_name(info.param.mode));
      std::replace(mode.begin(), mode.end(), '-', '_');
      return info.param.engine + "_" + mode;
    });

// Refusals say what failed, in the user's words, and leave nothing stored.
TEST(TlsRefusals, SayWhatFailed) {
  struct Case {
    const char* name;
    model::Connection conn;
    std::string why;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"mysql, a CA that signed nothing", tls_conn("mysql", tls::Mode::VerifyCa, "other-ca.pem"), "unknown_ca",
       "未知 CA"},
      {"postgres, a CA that signed nothing", tls_conn("postgres", tls::Mode::VerifyFull, "other-ca.pem"), "unknown_ca",
       "未知 CA"},
      {"redis, a CA that signed nothing", tls_conn("redis", tls::Mode::VerifyCa, "other-ca.pem"), "unknown_ca",
       "未知 CA"},
      // No CA given: the system's trusted CAs, which do not know the test CA.
      {"postgres, the system's CAs", tls_conn("postgres", tls::Mode::VerifyCa, ""), "unknown_ca", "未知 CA"},
      {"mysql, the system's CAs", tls_conn("mysql", tls::Mode::VerifyCa, ""), "unknown_ca", "未知 CA"},
      {"redis, the system's CAs", tls_conn("redis", tls::Mode::VerifyFull, ""), "unknown_ca", "未知 CA"},
      {"redis, a certificate for another name",
       redis_on("LUMIO_TEST_REDIS_TLS_WRONG_PORT", tls::Mode::VerifyFull), "name_mismatch",
       "服务器证书与主机 127.0.0.1 不符（主机名不匹配）"},
      {"redis, an expired certificate", redis_on("LUMIO_TEST_REDIS_TLS_EXPIRED_PORT", tls::Mode::VerifyCa),
       "expired", "服务器证书已过期"},
      // Redis waits for the end of a command that never comes.
      {"redis, a server without TLS", redis_on("LUMIO_TEST_REDIS_PORT", tls::Mode::Required), "not_offered",
       "服务器没有应答 TLS 握手，可能未启用 TLS"},
      {"redis, a client certificate demanded",
       redis_on("LUMIO_TEST_REDIS_TLS_MUTUAL_PORT", tls::Mode::VerifyFull), "client_cert_required",
       "服务器要求客户端证书（双向 TLS）"},
  };
  db::Manager m(nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = m.test(ctx(), c.conn);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is(ErrorKind::Connect));
    if (!c.why.empty()) {
      EXPECT_EQ(refusal(report.error()), c.why) << report.error().message();
    }
    EXPECT_NE(report.error().message().find(c.says), std::string::npos) << report.error().message();
    EXPECT_EQ(report.error().message().find("BEGIN"), std::string::npos);
    auto conn = c.conn;
    conn.id = 77;
    if (conn.engine.is_redis()) {
      EXPECT_FALSE(m.redis(ctx(), 0, conn));
    } else {
      EXPECT_FALSE(m.sql(ctx(), "", conn));
    }
  }
  EXPECT_TRUE(m.sql_keys().empty());
  EXPECT_TRUE(m.redis_keys().empty());
}

// Verification without the host name accepts a certificate for another
// name that the CA signed; an expired one stays refused.
TEST(TlsRefusals, VerifyCaIgnoresOnlyTheName) {
  db::Manager m(nullptr, 0);
  auto wrong = m.test(ctx(), redis_on("LUMIO_TEST_REDIS_TLS_WRONG_PORT", tls::Mode::VerifyCa));
  EXPECT_TRUE(wrong) << wrong.error().message();
  auto expired = m.test(ctx(), redis_on("LUMIO_TEST_REDIS_TLS_EXPIRED_PORT", tls::Mode::Required));
  EXPECT_TRUE(expired) << expired.error().message();
}

// Mutual TLS: users that the servers admit only with a certificate of the
// test CA get in with the client certificate and key, on every engine.
TEST(TlsMutual, ClientCertificateIsPresented) {
  db::Manager m(nullptr, 0);
  std::vector<model::Connection> conns = {tls_conn("mysql", tls::Mode::VerifyFull),
                                          tls_conn("postgres", tls::Mode::VerifyFull),
                                          redis_on("LUMIO_TEST_REDIS_TLS_MUTUAL_PORT", tls::Mode::VerifyFull)};
  conns[0].username = env("LUMIO_TEST_MYSQL_USER") + "_x509";
  conns[1].username = env("LUMIO_TEST_PG_USER") + "_x509";
  for (auto& c : conns) {
    SCOPED_TRACE(c.engine.value());
    if (c.engine.is_sql()) {
      auto refused = m.test(ctx(), c);
      EXPECT_FALSE(refused) << "admitted without a client certificate";
    }
    c.tls.client_cert = pem("client.pem");
    c.tls.client_key = pem("client.key");
    auto report = m.test(ctx(), c);
    EXPECT_TRUE(report) << report.error().message();
  }
}

// Pasted texts are checked before anything is saved or dialled.
TEST(TlsInput, RefusesTextsThatAreNotWhatTheySay) {
  struct Case {
    const char* name;
    model::TlsInput in;
    std::string says;  // empty: accepted
  };
  const std::string ca = pem("ca.pem"), cert = pem("client.pem"), key = pem("client.key");
  const std::vector<Case> cases = {
      {"all given", {"verify-full", ca, cert, key}, ""},
      {"mode in capitals with blanks", {" Verify-CA ", "", "", ""}, ""},
      {"unknown mode", {"strict", "", "", ""}, "TLS 模式 \"strict\" 无效，可选 off、required、verify-ca、verify-full"},
      {"CA not PEM", {"verify-ca", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", "", ""}, "CA 证书不是有效的 PEM 格式"},
      {"a key as the CA", {"verify-ca", key, "", ""}, "CA 证书不是有效的 PEM 格式"},
      {"CA damaged inside", {"verify-ca", ca.substr(0, 200) + "@@" + ca.substr(202), "", ""},
       "CA 证书不是有效的 PEM 格式"},
      {"CA too long", {"verify-ca", std::string(tls::kMaxPemBytes + 1, 'A'), "", ""}, "CA 证书超过 65536 字节"},
      {"client certificate not PEM", {"required", "", "hello", ""}, "客户端证书不是有效的 PEM 格式"},
      {"client key not PEM", {"required", "", cert, cert}, "客户端私钥不是有效的 PEM 格式"},
      {"encrypted client key",
       {"required", "", cert, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n"},
       "客户端私钥带有口令，请提供未加密的私钥"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.in.normalize();
    if (c.says.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
      EXPECT_EQ(r.error().message(), c.says);
    }
  }
  EXPECT_EQ(tls::check_client_pair(cert, "").error().message(), "客户端证书和客户端私钥需要同时提供");
  EXPECT_EQ(tls::check_client_pair(pem("server.pem"), key).error().message(), "客户端私钥与客户端证书不匹配");
  EXPECT_TRUE(tls::check_client_pair(cert, key));
}
