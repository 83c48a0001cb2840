// Saved connections through an SSH tunnel, against the test bastion (the
// OpenSSH server scripts/testdb.sh starts) and the real database servers
// behind it: each engine, each way of logging in, each refusal, and a
// session killed under a running query.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "db/manager.hpp"
#include "db/tunnel.hpp"
#include "integration/db/saved_connections.hpp"
#include "redis/client.hpp"
#include "sql/pool.hpp"
#include "ssh/tunnel.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace std::chrono_literals;
using lumio::db::testing::env;
using lumio::db::testing::saved;

namespace {

// The 30 seconds start anew at each call, so every request gets its own limit.
Context ctx() { return Context::background().with_timeout(30s); }

// A path that cannot be opened gives "" and no error of its own. Reading the stream to its end
// also suits /proc files, whose reported size is 0.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The connection to a test server through the bastion, with the plain key
// and the bastion's real host key pinned.
model::Connection tunnelled(std::int64_t id, const std::string& engine) {
  model::Connection c = saved(id, engine);
  c.ssh.enabled = true;
  c.ssh.host = env("LUMIO_TEST_SSH_HOST");
  c.ssh.port = std::atoi(env("LUMIO_TEST_SSH_PORT").c_str());
  c.ssh.user = env("LUMIO_TEST_SSH_USER");
  c.ssh.auth = model::kSshAuthKey;
  // The connection carries the text of the key, not its path, so the file is read here.
  c.ssh.private_key = file_text(env("LUMIO_TEST_SSH_KEY"));
  c.ssh.host_key = env("LUMIO_TEST_SSH_HOST_KEY");
  return c;
}

// Makes one round trip on a connection taken from the manager: PING for Redis, SELECT 1 for the
// SQL engines. The first step that fails supplies the returned error. Unlike m.test, it goes
// through the manager's pools, so tests use it to check what stays open, what is refused and what
// reconnects.
Status probe(Manager& m, const model::Connection& c) {
  if (c.engine.is_redis()) {
    auto r = m.redis(ctx(), 0, c);
    if (!r) return fail(r.error());
    auto pong = r->client().ping(ctx());
    if (!pong) return fail(pong.error());
    return {};
  }
  auto s = m.sql(ctx(), "", c);
  if (!s) return fail(s.error());
  std::int64_t v = 0;
  return s->handle().query_row(ctx(), "SELECT 1").scan(v);
}

// /proc/net/tcp rows as (local port, remote port, socket inode).
struct TcpRow {
  unsigned local = 0, remote = 0;
  std::string inode;
};
// Lists the IPv4 sockets of this network namespace. Both ends of a local connection appear as
// separate rows with the ports swapped, which our_session_processes relies on.
std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::istringstream in(file_text("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // The inode is the tenth column, so the nine before it must be read even where they are not
    // used. The queue and timer pairs are joined by colons without blanks, so each reads as one
    // word.
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Addresses look like 0100007F:0016, with the port in hex after the colon: 0016 is port 22.
    auto port = [](const std::string& a) { return static_cast<unsigned>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16)); };
    rows.push_back({port(local), port(remote), inode});
  }
  return rows;
}

// Collects the socket inodes behind a process's open descriptors. A directory that cannot be
// opened, because the process has ended or belongs to another user, gives an empty set through ec
// instead of an exception.
std::set<std::string> socket_inodes(const std::filesystem::path& fd_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    // A link reads socket:[12345]. The prefix takes 8 characters and the closing bracket one more,
    // so for this length of 14 substr(8, 5) leaves 12345. A link that vanished meanwhile reads as
    // empty and is passed over.
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The bastion's processes that serve this test process's SSH sessions (and
// no one else's, so suites running beside this one keep theirs): the owners
// of the far ends of our TCP connections to the bastion's port.
std::vector<pid_t> our_session_processes() {
  const unsigned ssh_port = static_cast<unsigned>(std::atoi(env("LUMIO_TEST_SSH_PORT").c_str()));
  const auto ours = socket_inodes("/proc/self/fd");
  const auto rows = tcp_rows();
  std::set<unsigned> our_ports;
  for (const auto& r : rows) {
    // The port alone would also match other processes connected to the bastion; the inode limits
    // the rows to sockets this process holds.
    if (r.remote == ssh_port && ours.count(r.inode)) our_ports.insert(r.local);
  }
  std::set<std::string> far;
  for (const auto& r : rows) {
    // The same connection seen from the bastion has the ports swapped. If our row is local 50000,
    // remote 2222, the far row is local 2222, remote 50000. This works only while the bastion
    // shares our network namespace.
    if (r.local == ssh_port && our_ports.count(r.remote)) far.insert(r.inode);
  }
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& inode : socket_inodes(e.path() / "fd")) {
      if (far.count(inode)) {
        out.push_back(std::atoi(name.c_str()));
        // One matching socket is enough, and stopping here lists a process once however many it
        // holds. Several processes may hold the same socket, and each of them is listed.
        break;
      }
    }
  }
  return out;
}

// Fails when it finds no process, since a test that killed nothing would prove nothing. SIGKILL
// cannot be caught, so the bastion's process gets no chance to end the SSH session in an orderly
// way. The caller must have opened a tunnel first.
void kill_our_sessions() {
  const auto pids = our_session_processes();
  ASSERT_FALSE(pids.empty()) << "no bastion process serves this test";
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

class Tunnelled : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(Tunnelled, EachEngineWorksThroughTheBastion) {
  Manager m(nullptr, 0);
  auto c = tunnelled(41, GetParam());
  // The second probe runs only when the first failed, to fetch a message: gtest evaluates the
  // streamed part on failure alone.
  ASSERT_TRUE(probe(m, c)) << probe(m, c).error().message();
  // A second request shares the pool and its tunnel.
  EXPECT_TRUE(probe(m, c));

  auto report = m.test(ctx(), c);
  ASSERT_TRUE(report) << report.error().message();
  // The report must carry the key the bastion really presented, which here equals the pinned one.
  EXPECT_EQ(report->ssh_host_key, env("LUMIO_TEST_SSH_HOST_KEY"));
  // True shows that the manager still held something for id 41, the id given to tunnelled above.
  EXPECT_TRUE(m.close_connection(41));
}

INSTANTIATE_TEST_SUITE_P(Engines, Tunnelled, ::testing::Values("mysql", "postgres", "redis"));

TEST(SshTunnel, EveryWayOfLoggingInWorks) {
  struct Case {
    const char* name;
    // Changes only the SSH part of a fresh connection that would otherwise log in with the plain
    // key, so each case lists just its differences.
    std::function<void(model::SshTunnel&)> set;
  };
  const std::string passphrase = env("LUMIO_TEST_SSH_KEY_PASSPHRASE");
  const std::vector<Case> cases = {
      {"password",
       [](model::SshTunnel& s) {
         s.auth = model::kSshAuthPassword;
         // Without the key, the password is the only credential left to log in with.
         s.private_key.clear();
         s.password = env("LUMIO_TEST_SSH_PASSWORD");
       }},
      {"OpenSSH key with passphrase",
       [&](model::SshTunnel& s) {
         // The auth kind stays at key, as tunnelled set it; only the key text and its passphrase
         // change.
         s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_SECRET"));
         s.passphrase = passphrase;
       }},
      {"PEM RSA key with passphrase",
       [&](model::SshTunnel& s) {
         s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_PEM"));
         s.passphrase = passphrase;
       }},
  };
  Manager m(nullptr, 0);
  for (const auto& tc : cases) {
    auto c = tunnelled(42, "postgres");
    tc.set(c.ssh);
    auto report = m.test(ctx(), c);
    EXPECT_TRUE(report) << tc.name << ": " << report.error().message();
  }
}

TEST(SshTunnel, BadInputGetsAClearAnswerAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void(model::SshTunnel&)> set;
    std::string expected;  // part of the message
  };
  // The cases fail at different stages: reading the key, checking the host key, logging in, and
  // forwarding after a login that worked. Each expected text is specific enough to tell its stage
  // from the others. The changed host key message must name the saved key first and the presented
  // one second.
  const std::vector<Case> cases = {
      {"wrong password",
       [](model::SshTunnel& s) {
         s.auth = model::kSshAuthPassword;
         // The prefix makes the password differ from the real one whatever that is.
         s.password = "not-" + env("LUMIO_TEST_SSH_PASSWORD");
       },
       "SSH 认证失败: 用户 lumio-ssh 的密码错误"},
      {"encrypted key without passphrase",
       [](model::SshTunnel& s) { s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_SECRET")); },
       std::string(ssh::kKeyNeedsPassphrase)},
      {"encrypted PEM key without passphrase",
       [](model::SshTunnel& s) { s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_PEM")); },
       std::string(ssh::kKeyNeedsPassphrase)},
      {"wrong passphrase",
       [](model::SshTunnel& s) {
         s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_SECRET"));
         s.passphrase = "wrong";
       },
       "私钥密码错误"},
      {"unknown key format",
       [](model::SshTunnel& s) { s.private_key = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"; },
       std::string(ssh::kUnknownKeyFormat)},
      {"bastion refusing forwarding",
       [](model::SshTunnel& s) { s.private_key = file_text(env("LUMIO_TEST_SSH_KEY_RESTRICTED")); },
       "SSH 跳板机拒绝端口转发到"},
      {"changed host key",
       [](model::SshTunnel& s) { s.host_key = env("LUMIO_TEST_SSH_OTHER_HOST_KEY"); },
       std::string(ssh::kHostKeyChanged) + "（已保存 " + env("LUMIO_TEST_SSH_OTHER_HOST_KEY") + "，服务器出示 " +
           env("LUMIO_TEST_SSH_HOST_KEY") + "）"},
  };
  Manager m(nullptr, 0);
  for (const auto& tc : cases) {
    // One SQL engine and one Redis, because the manager serves them through separate calls and
    // keeps their keys apart.
    for (const std::string engine : {"postgres", "redis"}) {
      auto c = tunnelled(43, engine);
      tc.set(c.ssh);
      auto st = m.test(ctx(), c);
      ASSERT_FALSE(st) << tc.name;
      // Problems with the tunnel must count as connection errors whatever their stage, not as
      // errors of the database.
      EXPECT_TRUE(st.error().is(ErrorKind::Connect)) << tc.name;
      EXPECT_NE(st.error().message().find(tc.expected), std::string::npos) << tc.name << ": " << st.error().message();
      // The test call and the pooled path must both refuse. This probe is also what could leave a
      // broken entry behind, which the key lists after the loop rule out.
      EXPECT_FALSE(probe(m, c)) << tc.name;
    }
  }
  EXPECT_TRUE(m.sql_keys().empty());
  EXPECT_TRUE(m.redis_keys().empty());

  // A key of the right form that the bastion was never told about.
  auto c = tunnelled(44, "mysql");
  c.ssh.private_key = file_text(env("LUMIO_TEST_SSH_KEY"));
  // The key is the one other tests log in with, so the unknown user name is what causes the
  // refusal, and the message must repeat that name.
  c.ssh.user = "nobody-here";
  auto st = m.test(ctx(), c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("SSH 认证失败: 跳板机不接受用户 nobody-here 的这个私钥"), std::string::npos)
      << st.error().message();
}

// Through the tunnel libpq would drop TLS without a word (it never starts
// TLS on a local socket), so a tunnel with TLS is refused for every engine
// before anything is dialled.
TEST(SshTunnel, TlsThroughTheTunnelIsRefusedClearly) {
  Manager m(nullptr, 0);
  for (const std::string engine : {"mysql", "postgres", "redis"}) {
    auto c = tunnelled(46, engine);
    // Everything else in the connection is valid, so the TLS mode is the only ground for a
    // refusal.
    c.tls.mode = tls::Mode::Required;
    auto st = m.test(ctx(), c);
    ASSERT_FALSE(st) << engine;
    EXPECT_NE(st.error().message().find("SSH 隧道暂不能与 TLS 同时使用"), std::string::npos) << engine << ": " << st.error().message();
    EXPECT_FALSE(probe(m, c)) << engine;
  }
  EXPECT_TRUE(m.sql_keys().empty());
  EXPECT_TRUE(m.redis_keys().empty());
}

TEST(SshTunnel, PoolsNeedAPinnedHostKeyWhileTheTestReportsIt) {
  Manager m(nullptr, 0);
  auto c = tunnelled(45, "mysql");
  // With no host key saved, the two paths part: a pool refuses to open, while the test call goes
  // through and reports the key it saw, so that it can be saved.
  c.ssh.host_key.clear();
  auto used = m.sql(ctx(), "", c);
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().message().find(std::string(kHostKeyUnconfirmed)), std::string::npos)
      << used.error().message();
  auto report = m.test(ctx(), c);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->ssh_host_key, env("LUMIO_TEST_SSH_HOST_KEY"));
}

TEST(SshTunnel, TheSocketIsPrivateAndGoesWithItsPool) {
  auto c = tunnelled(46, "mysql");
  // Calls route_to directly, without a manager, so the test itself holds the tunnel and decides
  // when it ends.
  auto route = route_to(ctx(), c, HostKeyTrust::Pinned);
  ASSERT_TRUE(route) << route.error().message();
  // Copied into a string, because the path is still needed after the tunnel is gone.
  const std::string dir = route->tunnel->socket_dir();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Mode 0700 keeps other users out
  // of the directory and so away from the socket in it, whatever mode the socket has.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The rewritten connection must point at this tunnel's socket, or the driver would go past the
  // tunnel.
  EXPECT_EQ(route->conn.via_socket, route->tunnel->socket_path());
  // The directory must be gone as soon as reset returns, so the clean-up may not be left to a
  // later moment or to another owner.
  route->tunnel.reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the directory goes with the tunnel";
}

// The bastion's session dies under a running query: the query fails (it
// would otherwise return after 20 s), and the next request dials a new
// session and works.
class KilledSession : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledSession, FailsTheRunningQueryAndTheNextRequestReconnects) {
  const std::string engine = GetParam();
  Manager m(nullptr, 0);
  auto c = tunnelled(47, engine);
  // Proves the tunnel works before anything is killed, so a later failure comes from the kill.
  ASSERT_TRUE(probe(m, c));
  const bool mysql = engine == "mysql";
  const std::string sleep = mysql ? "SELECT SLEEP(20)" : "SELECT pg_sleep(20)";

  // Written by the query thread and read only after join, which orders the two accesses; no lock
  // is needed.
  Status slow;
  std::thread query([&] {
    // The 60 seconds exceed the 20-second sleep. If the kill went unnoticed, the query would end
    // in success and the check below would catch it, instead of a timeout passing for the expected
    // failure.
    auto s = m.sql(Context::background().with_timeout(60s), "", c);
    if (!s) {
      slow = fail(s.error());
      return;
    }
    auto r = s->handle().exec(Context::background().with_timeout(60s), sleep);
    slow = r ? Status{} : Status(fail(r.error()));
  });
  // The kill waits until the server runs the statement (seen directly,
  // not through the bastion).
  auto direct = m.sql(ctx(), "", saved(48, engine));
  ASSERT_TRUE(direct) << direct.error().message();
  // The comparison takes in the whole statement text, so this counting query, which merely
  // contains the sleep text, does not count itself.
  const std::string running =
      mysql ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(20)'"
            : "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(20)' AND state = 'active'";
  // scan overwrites n on each round, and the loop ends once the server shows the sleep running.
  // Killing earlier could hit the session before the query was sent.
  for (std::int64_t n = 0; n == 0;) {
    ASSERT_TRUE(direct->handle().query_row(ctx(), running).scan(n));
    if (n == 0) std::this_thread::sleep_for(50ms);
  }
  // The direct connection survives this, since its remote port is not the bastion's.
  kill_our_sessions();
  query.join();
  ASSERT_FALSE(slow) << "the query outlived its session";
  // Which kind is reported depends on the layer that notices the loss first, so several are
  // accepted.
  EXPECT_TRUE(slow.error().is(ErrorKind::Statement) || slow.error().is(ErrorKind::Io) ||
              slow.error().is(ErrorKind::Connect) || slow.error().is(ErrorKind::Server))
      << slow.error().message();
  auto again = probe(m, c);
  if (!again) again = probe(m, c);  // an idle pooled connection may be the first to notice
  EXPECT_TRUE(again) << again.error().message();
}

INSTANTIATE_TEST_SUITE_P(Engines, KilledSession, ::testing::Values("mysql", "postgres"));

TEST(SshTunnel, RedisReconnectsAfterTheSessionDied) {
  Manager m(nullptr, 0);
  auto c = tunnelled(49, "redis");
  ASSERT_TRUE(probe(m, c));
  // The probe above left a session open, so there is a process to kill. No command is running this
  // time: the loss hits an idle connection.
  kill_our_sessions();
  auto again = probe(m, c);
  // The first request may be the one that finds the old connection dead, so one failure is allowed
  // and the second request must succeed.
  if (!again) again = probe(m, c);
  EXPECT_TRUE(again) << again.error().message();
}
