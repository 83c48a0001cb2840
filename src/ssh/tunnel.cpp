// The tunnel's session set-up (dial, host key, authentication, a probe
// channel) and its pump thread, which bridges each accepted Unix socket to
// a direct-tcpip channel.
#include "ssh/tunnel.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.hpp"

namespace lumio::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 32 * 1024;
// How long the pump sleeps when nothing happens; bounds how late it notices
// data libssh buffered without the socket becoming readable again.
constexpr int kIdlePollMs = 100;

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

Error refusal(std::string message) { return Error(ErrorKind::Connect, std::move(message)); }

std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e != nullptr && *e != '\0' ? std::string(e) : std::string("未知错误");
}

std::string between(std::string_view text, std::string_view begin, std::string_view end) {
  auto b = text.find(begin);
  if (b == std::string_view::npos) return {};
  b += begin.size();
  auto e = text.find(end, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : text.substr(b, e - b)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  return body;
}

// Base64 without line breaks; empty on malformed input.
std::string decode_base64(const std::string& b64) {
  if (b64.empty() || b64.size() % 4 != 0) return {};
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (b64.ends_with("==")) {
    pad = 2;
  } else if (b64.ends_with("=")) {
    pad = 1;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Keep-alive probes on the session's TCP socket: a bastion that vanished
// without a reset is noticed within about a minute.
void tcp_keepalive(int fd) {
  int on = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The numeric reason a bastion gave for refusing a channel (RFC 4254 5.1),
// as libssh words it: "... error (1) administratively prohibited".
int refusal_code(std::string_view message) {
  auto at = message.find("error (");
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(message.substr(at + 7, 3)).c_str());
}

Result<KeyPtr> import_key(const TunnelOptions& o) {
  const KeyShape shape = inspect_private_key(o.private_key);
  if (shape.format == KeyFormat::Unknown) return fail(refusal(std::string(kUnknownKeyFormat)));
  if (shape.encrypted && o.passphrase.empty()) return fail(refusal(std::string(kKeyNeedsPassphrase)));
  ssh_key key = nullptr;
  const std::string text = o.private_key;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), o.passphrase.empty() ? nullptr : o.passphrase.c_str(),
                                         nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (shape.encrypted) return fail(refusal("私钥密码错误，无法解开私钥"));
    return fail(refusal("私钥内容无效，无法读取"));
  }
  return KeyPtr(key);
}

// Dials, checks the host key against the pin (any key when none is pinned)
// and authenticates. The fingerprint seen is written to `seen`.
Result<SessionPtr> dial(const TunnelOptions& o, std::chrono::seconds timeout, std::string& seen) {
  SessionPtr s(ssh_new());
  if (!s) return fail(refusal("SSH: 内存不足"));
  const std::string where = o.host + ":" + std::to_string(o.port);
  long secs = std::max<long>(1, static_cast<long>(timeout.count()));
  int port = o.port;
  bool no = false;
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, o.host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, o.user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &secs);
  // Only what the saved connection says counts: no ~/.ssh/config, no
  // known_hosts of the service account, no agent.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s.get()) != SSH_OK) {
    return fail(refusal("SSH 连接 " + where + " 失败: " + session_error(s.get())));
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s.get(), &server_key) != SSH_OK) {
    return fail(refusal("SSH 无法读取 " + where + " 的主机密钥: " + session_error(s.get())));
  }
  KeyPtr host_key(server_key);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(host_key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) {
    return fail(refusal("SSH 无法计算 " + where + " 的主机密钥指纹"));
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return fail(refusal("SSH 无法计算 " + where + " 的主机密钥指纹"));
  seen = fp;
  ssh_string_free_char(fp);
  // Checked before any secret is sent: a stranger in the middle never sees
  // the password or a signature.
  if (!o.host_key.empty() && o.host_key != seen) {
    return fail(refusal(std::string(kHostKeyChanged) + "（已保存 " + o.host_key + "，服务器出示 " + seen +
                        "），可能遭到中间人攻击，已拒绝连接；如确认跳板机更换了密钥，请在连接设置中清除指纹后重新测试"));
  }

  int rc = SSH_AUTH_DENIED;
  if (!o.private_key.empty()) {
    auto key = import_key(o);
    if (!key) return fail(key.error());
    rc = ssh_userauth_publickey(s.get(), nullptr, key->get());
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return fail(refusal("SSH 认证失败: 跳板机不接受用户 " + o.user + " 的这个私钥"));
    }
  } else {
    rc = ssh_userauth_password(s.get(), nullptr, o.password.c_str());
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return fail(refusal("SSH 认证失败: 用户 " + o.user + " 的密码错误或跳板机不允许密码登录"));
    }
  }
  if (rc != SSH_AUTH_SUCCESS) return fail(refusal("SSH 认证失败: " + session_error(s.get())));
  return s;
}

// A channel to the target; null with `error` set when the bastion refused.
ssh_channel open_channel(ssh_session s, const TunnelOptions& o, std::string& error) {
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) {
    error = "SSH: 无法新建通道: " + session_error(s);
    return nullptr;
  }
  if (ssh_channel_open_forward(ch, o.target_host.c_str(), o.target_port, "127.0.0.1", 0) != SSH_OK) {
    const std::string why = session_error(s);
    const std::string target = o.target_host + ":" + std::to_string(o.target_port);
    switch (refusal_code(why)) {
      case 1:
        error = "SSH 跳板机拒绝端口转发到 " + target + "（服务器禁止了 TCP 转发）: " + why;
        break;
      case 2:
        error = "SSH 跳板机无法连接目标 " + target + ": " + why;
        break;
      default:
        error = "SSH 通道打开失败（目标 " + target + "）: " + why;
    }
    ssh_channel_free(ch);
    return nullptr;
  }
  return ch;
}

// One accepted local connection and its channel. Bytes from the channel
// that the local side cannot take yet wait in `to_local`; nothing more is
// read from the channel until they are gone, so the channel's window (and
// the memory used) stays bounded however slow the reader.
struct Bridge {
  int fd = -1;
  ssh_channel channel = nullptr;
  std::string to_local;
  bool local_eof = false;   // the driver shut its side: EOF sent on the channel
  bool remote_eof = false;  // the channel ended: the local side is shut for writing
};

}  // namespace

KeyShape inspect_private_key(std::string_view text) {
  KeyShape shape;
  constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  if (text.find(kOpenSshBegin) != std::string_view::npos) {
    const std::string blob = decode_base64(between(text, kOpenSshBegin, "-----END OPENSSH PRIVATE KEY-----"));
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (!std::string_view(blob).starts_with(kMagic) || blob.size() < kMagic.size() + 4) return shape;
    shape.format = KeyFormat::OpenSsh;
    // The cipher name follows the magic as an SSH string; "none" when the
    // key is stored in the clear.
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + kMagic.size();
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (len > blob.size() - kMagic.size() - 4) return KeyShape{};
    shape.encrypted = std::string_view(blob).substr(kMagic.size() + 4, len) != "none";
    return shape;
  }
  for (std::string_view kind : {"RSA", "DSA", "EC"}) {
    const std::string begin = "-----BEGIN " + std::string(kind) + " PRIVATE KEY-----";
    if (text.find(begin) != std::string_view::npos) {
      shape.format = KeyFormat::Pem;
      shape.encrypted = text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
      return shape;
    }
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return {KeyFormat::Pem, true};
  if (text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos) return {KeyFormat::Pem, false};
  return shape;
}

struct Tunnel::State {
  TunnelOptions options;
  std::string dir, path, host_key;
  int listener = -1;
  int wake = -1;  // eventfd: the destructor's stop signal
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::string last_error;  // guarded by mu
  SessionPtr session;      // the pump thread's alone once it runs
  std::list<Bridge> bridges;
  Clock::time_point last_traffic = Clock::now();
  std::thread pump;

  ~State() {
    for (auto& b : bridges) drop(b);
    session.reset();
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  void note(std::string e) {
    std::lock_guard lock(mu);
    last_error = std::move(e);
  }

  static void drop(Bridge& b) {
    if (b.channel != nullptr) {
      ssh_channel_close(b.channel);
      ssh_channel_free(b.channel);
      b.channel = nullptr;
    }
    if (b.fd >= 0) ::close(b.fd);
    b.fd = -1;
  }

  // Every bridge ends with the session: the drivers see their connection
  // closed at once (a query in flight fails), and the next connection they
  // open dials a fresh session.
  void lose_session(const std::string& why) {
    note("SSH 会话已断开: " + why);
    for (auto& b : bridges) drop(b);
    bridges.clear();
    session.reset();
  }

  void accept_one() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!session) {
      std::string seen;
      // A redial keeps the pin of the first session: a key that changed
      // since is refused like at open.
      TunnelOptions again = options;
      again.host_key = host_key;
      auto s = dial(again, options.connect_timeout, seen);
      if (!s) {
        note(s.error().message());
        ::close(fd);
        return;
      }
      session = std::move(*s);
      tcp_keepalive(ssh_get_fd(session.get()));
    }
    std::string error;
    ssh_channel ch = open_channel(session.get(), options, error);
    if (ch == nullptr) {
      note(error);
      ::close(fd);
      if (!ssh_is_connected(session.get())) lose_session(error);
      return;
    }
    bridges.push_back(Bridge{fd, ch, {}, false, false});
  }

  // Moves what is ready in both directions; false when the bridge is done.
  bool pump_bridge(Bridge& b, bool& moved) {
    char buf[kChunk];
    if (!b.local_eof) {
      ssize_t n = ::read(b.fd, buf, sizeof buf);
      if (n > 0) {
        if (ssh_channel_write(b.channel, buf, static_cast<uint32_t>(n)) != n) return false;
        moved = true;
      } else if (n == 0) {
        b.local_eof = true;
        ssh_channel_send_eof(b.channel);
        moved = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    if (!b.to_local.empty()) {
      ssize_t n = ::send(b.fd, b.to_local.data(), b.to_local.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (n > 0) {
        b.to_local.erase(0, static_cast<std::size_t>(n));
        moved = true;
      }
    }
    if (b.to_local.empty() && !b.remote_eof) {
      int n = ssh_channel_read_nonblocking(b.channel, buf, sizeof buf, 0);
      if (n == SSH_ERROR) return false;
      if (n > 0) {
        moved = true;
        ssize_t w = ::send(b.fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (w < n) b.to_local.assign(buf + std::max<ssize_t>(w, 0), buf + n);
      } else if (ssh_channel_is_eof(b.channel) || ssh_channel_is_closed(b.channel)) {
        b.remote_eof = true;
        ::shutdown(b.fd, SHUT_WR);
        moved = true;
      }
    }
    return !(b.remote_eof && b.to_local.empty() && (b.local_eof || ssh_channel_is_closed(b.channel)));
  }

  void run() {
    std::vector<pollfd> fds;
    bool busy = false;
    while (!stopping.load()) {
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      if (session) {
        // Readable SSH data is only waited for when some bridge will take
        // it; otherwise only a hang-up counts (the poll would spin).
        const bool reader = std::any_of(bridges.begin(), bridges.end(),
                                        [](const Bridge& b) { return b.to_local.empty() && !b.remote_eof; });
        fds.push_back({ssh_get_fd(session.get()), static_cast<short>(reader ? POLLIN : POLLRDHUP), 0});
      }
      for (const auto& b : bridges) {
        short ev = b.local_eof ? 0 : POLLIN;
        if (!b.to_local.empty()) ev |= POLLOUT;
        fds.push_back({b.fd, ev, 0});
      }
      if (::poll(fds.data(), fds.size(), busy ? 0 : kIdlePollMs) < 0 && errno != EINTR) break;
      if (stopping.load()) break;
      if (session && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) && fds[2].events == POLLRDHUP) {
        lose_session("跳板机关闭了连接");
        continue;
      }
      if (fds[1].revents & POLLIN) accept_one();

      busy = false;
      for (auto it = bridges.begin(); it != bridges.end();) {
        bool moved = false;
        if (!pump_bridge(*it, moved)) {
          drop(*it);
          it = bridges.erase(it);
          busy = true;
          continue;
        }
        busy = busy || moved;
        ++it;
      }
      if (busy) last_traffic = Clock::now();
      if (session && !ssh_is_connected(session.get())) {
        lose_session(session_error(session.get()));
        continue;
      }
      if (session && Clock::now() - last_traffic >= options.keepalive) {
        last_traffic = Clock::now();
        if (ssh_send_ignore(session.get(), "") != SSH_OK) lose_session(session_error(session.get()));
      }
    }
  }
};

Result<std::shared_ptr<Tunnel>> Tunnel::open(const Context& ctx, TunnelOptions options) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  if (options.target_port <= 0 || options.target_port > 65535 || options.target_host.empty()) {
    return fail(refusal("SSH 隧道的目标地址无效"));
  }
  auto state = std::make_unique<State>();
  const auto budget = std::chrono::duration_cast<std::chrono::seconds>(ctx.remaining(options.connect_timeout));
  std::string seen;
  auto session = dial(options, std::max(budget, std::chrono::seconds(1)), seen);
  if (!session) return fail(session.error());
  std::string error;
  ssh_channel probe = open_channel(session->get(), options, error);
  if (probe == nullptr) return fail(refusal(error));
  ssh_channel_close(probe);
  ssh_channel_free(probe);

  // The private directory: mkdtemp makes it 0700, so only this user can
  // reach the socket inside, whatever the socket's own mode.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/lumio-ssh-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(os_error(errno, "SSH 隧道: 创建私有目录"));
  state->dir = tmpl;
  state->path = state->dir + "/" + options.socket_name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (state->path.size() >= sizeof addr.sun_path) return fail(refusal("SSH 隧道: 本地套接字路径过长"));
  std::memcpy(addr.sun_path, state->path.c_str(), state->path.size() + 1);
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return fail(os_error(errno, "SSH 隧道: socket"));
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener, 64) != 0) {
    int err = errno;
    state->path.clear();  // nothing of ours to unlink when bind failed
    return fail(os_error(err, "SSH 隧道: 监听本地套接字"));
  }
  ::chmod(state->path.c_str(), 0600);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return fail(os_error(errno, "SSH 隧道: eventfd"));

  state->options = std::move(options);
  state->host_key = seen;
  state->session = std::move(*session);
  tcp_keepalive(ssh_get_fd(state->session.get()));
  State* raw = state.get();
  state->pump = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(state)));
}

Tunnel::Tunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tunnel::~Tunnel() {
  state_->stopping.store(true);
  std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (state_->pump.joinable()) state_->pump.join();
}

const std::string& Tunnel::socket_dir() const noexcept { return state_->dir; }
const std::string& Tunnel::socket_path() const noexcept { return state_->path; }
const std::string& Tunnel::host_key() const noexcept { return state_->host_key; }

std::string Tunnel::last_error() const {
  std::lock_guard lock(state_->mu);
  return state_->last_error;
}

}  // namespace lumio::ssh
