// Saved connections with an SSH tunnel through the API, against the test
// bastion: secrets go in and never come out (answers, logs, the metadata
// file), blank secrets mean "unchanged", the test reports the host key that
// saving pins, and stored secrets never travel to another bastion.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/tunnel.hpp"
#include "integration/api/api_fixture.hpp"

using namespace lumio;
using namespace lumio::testing;

namespace {

// Drives saved connections through create, test, edit and validate calls, and opens them through
// the store and manager to see whether a tunnel is really usable. The first test is one sequence
// whose steps depend on each other: an unpinned connection is refused, tested, pinned by an edit,
// reused with blank secrets and then switched to password login. The other two check refusals, of
// a host key that differs from the pinned one and of invalid settings. Bastion address,
// credentials and keys come from environment variables, and whole files are read as bytes both to
// load the private key and to search the stored data for leaks.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SshConnections : public ApiFixture {
 protected:
  // Leaves out host_key, so a connection made from this starts unpinned. The secrets stay readable
  // in the returned JSON, which lets the leak check search for them later. The key variable holds
  // a file path, not the key itself.
  json tunnel_input() {
    json in = server_input("postgres", unique_name("ssh"));
    in["ssh"] = json{{"enabled", true},
                     {"host", server_env("LUMIO_TEST_SSH_HOST")},
                     {"port", std::atoi(server_env("LUMIO_TEST_SSH_PORT").c_str())},
                     {"user", server_env("LUMIO_TEST_SSH_USER")},
                     {"auth", "key"},
                     {"private_key", file_text(server_env("LUMIO_TEST_SSH_KEY_SECRET"))},
                     {"passphrase", server_env("LUMIO_TEST_SSH_KEY_PASSPHRASE")}};
    return in;
  }
  // Loads the stored record and asks the manager for an SQL handle, bypassing the HTTP layer.
  // Errors are passed on so that the caller can inspect the message; a default Status means
  // success.
  Status use(std::int64_t id) {
    auto conn = store_->get_connection(Context::background(), id);
    if (!conn) return fail(conn.error());
    auto s = manager_->sql(Context::background(), "", *conn);
    if (!s) return fail(s.error());
    return {};
  }
  // No answer, log line or byte of the metadata file may carry a secret.
  void expect_secrets_hidden(const json& input, const std::string& answer) {
    // Searching for the whole key would prove little, because JSON escapes its line breaks and the
    // text would never match. A 40-character piece after the header line contains no break and is
    // found in any form that shows the key.
    const std::string key = input["ssh"]["private_key"].get<std::string>();
    // A line from the middle of the key's body.
    const std::string key_line = key.substr(key.find('\n') + 1, 40);
    // The passphrase must not be empty: find reports an empty string at position 0, and every
    // check below would then fail.
    for (const std::string& secret : {key_line, input["ssh"]["passphrase"].get<std::string>()}) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << "an answer shows a secret";
      EXPECT_EQ(log_.text().find(secret), std::string::npos) << "the log shows a secret";
      EXPECT_EQ(file_text(dir_ + "/data/lumio.db").find(secret), std::string::npos) << "stored in the clear";
      // SQLite may keep recent writes in the write-ahead log before they reach the main file, so
      // both are searched. If the log file is absent it reads as empty and the check passes.
      EXPECT_EQ(file_text(dir_ + "/data/lumio.db-wal").find(secret), std::string::npos) << "stored in the clear";
    }
  }
};

}  // namespace

TEST_F(SshConnections, SecretsStayInsideAndTheTestPinsTheHostKey) {
  const json input = tunnel_input();
  auto created = call("POST", "/connections", input);
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  const json view = created.data()["ssh"];
  // Comparing the whole object means an additional field, such as the key itself, fails the test
  // too. Secrets appear only as has_ flags.
  EXPECT_EQ(view, (json{{"enabled", true},
                        {"host", input["ssh"]["host"]},
                        {"port", input["ssh"]["port"]},
                        {"user", input["ssh"]["user"]},
                        {"auth", "key"},
                        {"has_password", false},
                        {"has_private_key", true},
                        {"has_passphrase", true},
                        {"host_key", ""}}));
  const std::string path = "/connections/" + std::to_string(id);

  // Unpinned: the pages refuse, the test takes the key and reports it.
  auto unpinned = use(id);
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().message().find(std::string(db::kHostKeyUnconfirmed)), std::string::npos);
  // Testing is allowed without a pin, since this is how the user gets a fingerprint to confirm.
  auto tested = call("POST", path + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body.dump();
  const std::string host_key = server_env("LUMIO_TEST_SSH_HOST_KEY");
  EXPECT_EQ(tested.data()["ssh_host_key"], host_key);

  // Saving the edit form: blank secrets are "unchanged", the key is pinned.
  json edit = input;
  // The database password is blanked as well, so the later use() depends on all three secrets
  // having been kept.
  edit["password"] = "";
  edit["ssh"]["private_key"] = "";
  edit["ssh"]["passphrase"] = "";
  edit["ssh"]["host_key"] = host_key;
  auto saved = call("PUT", path, edit);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // The flags show that blank fields did not erase the stored secrets; the successful use() below
  // shows that those still work.
  EXPECT_TRUE(saved.data()["ssh"]["has_private_key"].get<bool>());
  EXPECT_TRUE(saved.data()["ssh"]["has_passphrase"].get<bool>());
  EXPECT_EQ(saved.data()["ssh"]["host_key"], host_key);
  auto used = use(id);
  EXPECT_TRUE(used) << used.error().message();

  // The edit form's test with blank secrets borrows the stored ones...
  json check = edit;
  // Validation receives a form, not a saved record, so the id tells it whose stored secrets may
  // fill the blanks.
  check["id"] = id;
  auto validated = call("POST", "/connections/validate", check);
  EXPECT_EQ(validated.status, 200) << validated.body.dump();
  // ...but never toward another bastion: "localhost" is not the saved host.
  check["ssh"]["host"] = "localhost";
  // Clearing the pin rules out a fingerprint mismatch as the cause. The expected message says no
  // private key is saved, so the refusal comes from the withheld key and not from a failed
  // connection.
  check["ssh"]["host_key"] = "";
  auto elsewhere = call("POST", "/connections/validate", check);
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_NE(elsewhere.message().find("没有保存私钥"), std::string::npos) << elsewhere.message();

  // Switching to a password drops the key and its passphrase.
  json by_password = edit;
  // The key fields are still blank in this copy, which would normally keep them. The change of
  // auth is what discards them, and the has_ flags below confirm it.
  by_password["ssh"]["auth"] = "password";
  by_password["ssh"]["password"] = server_env("LUMIO_TEST_SSH_PASSWORD");
  auto switched = call("PUT", path, by_password);
  ASSERT_EQ(switched.status, 200) << switched.body.dump();
  EXPECT_EQ(switched.data()["ssh"]["has_private_key"], false);
  EXPECT_EQ(switched.data()["ssh"]["has_passphrase"], false);
  EXPECT_EQ(switched.data()["ssh"]["has_password"], true);
  // Logs in with the password just stored, so the switch is shown to work and not merely to be
  // recorded.
  EXPECT_EQ(call("POST", path + "/test").status, 200);

  // The two GET calls run after the switch, when a password is stored too. The helper only knows
  // the key and passphrase, so the SSH password gets its own checks below.
  std::string answers = created.body.dump() + tested.body.dump() + saved.body.dump() + validated.body.dump() +
                        call("GET", path).body.dump() + call("GET", "/connections").body.dump();
  expect_secrets_hidden(input, answers);
  EXPECT_EQ(answers.find(server_env("LUMIO_TEST_SSH_PASSWORD")), std::string::npos);
  EXPECT_EQ(call("GET", path).body.dump().find(server_env("LUMIO_TEST_SSH_PASSWORD")), std::string::npos);
}

TEST_F(SshConnections, AChangedHostKeyIsRefusedWithItsFingerprints) {
  json input = tunnel_input();
  // Pins a well-formed fingerprint that belongs to a different key, so the mismatch appears only
  // once the bastion presents its own.
  input["ssh"]["host_key"] = server_env("LUMIO_TEST_SSH_OTHER_HOST_KEY");
  auto a = call("POST", "/connections/validate", input);
  EXPECT_EQ(a.status, 400);
  // Both fingerprints have to appear in the right roles, saved first and presented second, so that
  // a user can compare them.
  EXPECT_NE(a.message().find("SSH 主机密钥与已保存的指纹不一致（已保存 " + server_env("LUMIO_TEST_SSH_OTHER_HOST_KEY") +
                             "，服务器出示 " + server_env("LUMIO_TEST_SSH_HOST_KEY") + "）"),
            std::string::npos)
      << a.message();
}

TEST_F(SshConnections, BadTunnelSettingsAreRefusedBeforeAnythingIsStored) {
  struct Case {
    json ssh;
    std::string message;
  };
  // Each entry breaks one rule and keeps the fields checked before it valid, so the message
  // identifies the rule. A host of one space counts as empty, and 70000 lies above the highest
  // port, 65535. The last entry fails earlier, while the JSON is decoded, and its message names
  // the field path.
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"host", " "}, {"user", "u"}}, "SSH 主机不能为空"},
      {{{"enabled", true}, {"host", "h"}, {"user", ""}}, "SSH 用户名不能为空"},
      {{{"enabled", true}, {"host", "h"}, {"user", "u"}, {"port", 70000}}, "SSH 端口 70000 超出有效范围 1-65535"},
      {{{"enabled", true}, {"host", "h"}, {"user", "u"}, {"auth", "agent"}}, "SSH 认证方式只能是 password 或 key"},
      {{{"enabled", true}, {"host", "h"}, {"user", "u"}, {"host_key", "MD5:aa"}}, "SSH 主机指纹格式无效（应为 SHA256:… 形式）"},
      {{{"enabled", "yes"}}, "请求体解析失败: json: cannot unmarshal string into field ssh.enabled of type bool"},
  };
  for (const auto& tc : cases) {
    // The rest of the input is a normal MySQL connection, which leaves the ssh block as the only
    // reason to refuse.
    json input = server_input("mysql", unique_name("bad"));
    input["ssh"] = tc.ssh;
    auto a = call("POST", "/connections", input);
    EXPECT_EQ(a.status, 400) << tc.ssh.dump();
    EXPECT_EQ(a.message(), tc.message) << tc.ssh.dump();
  }
  // An empty list after all the attempts shows that no refused connection was saved. This relies
  // on the fixture starting without connections.
  EXPECT_EQ(call("GET", "/connections").data(), json::array());
}
