// SSH tunnels: one SSH session to a bastion host, whose direct-tcpip
// channels carry the connections of one database pool to a server that only
// the bastion can reach.
//
// The drivers see a Unix domain socket inside a private directory (0700,
// made with mkdtemp), never a TCP port: no other local user can reach the
// bastion's far side through it. Every connection accepted on that socket
// becomes one channel to the target.
//
// Threads: open() blocks on the network for at most the options' timeout or
// what is left of the Context's deadline, whichever is shorter (libssh's own
// time-out; a cancellation is seen only before the dial starts). Afterwards one thread of the tunnel owns the SSH session
// (libssh sessions are not thread-safe): it accepts, opens channels, copies
// bytes both ways, sends keep-alives and, when the session has died, dials
// it again for the next connection that arrives. The Tunnel object itself
// is safe to share; its destructor stops the thread, closes every channel
// and the session and removes the socket and its directory.
//
// Secrets: the password, key and passphrase stay in memory only; no error
// or log line repeats them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lumio::ssh {

struct TunnelOptions {
  std::string host;  // the bastion
  int port = 22;
  std::string user;
  // One of the two ways in: a private key (OpenSSH or PEM text, encrypted
  // with `passphrase` or not) when present, else the password.
  std::string password;
  std::string private_key;
  std::string passphrase;
  // "SHA256:<base64>" of the host key the bastion must show. Empty: any key
  // is taken (a connection test that reports the key for pinning); the
  // caller decides when that is allowed.
  std::string host_key;
  // Where the channels lead, as the bastion resolves it.
  std::string target_host;
  int target_port = 0;
  // The file name of the local socket in its private directory (libpq
  // derives it from the port: ".s.PGSQL.<port>").
  std::string socket_name = "tunnel.sock";
  std::chrono::seconds connect_timeout{10};
  // An SSH_MSG_IGNORE this often on an idle session keeps firewalls and NAT
  // tables from dropping it; TCP keep-alive notices a peer that vanished.
  std::chrono::seconds keepalive{30};
};

class Tunnel {
 public:
  // Dials and authenticates the session, checks the host key, opens (and
  // closes) one channel to the target so that a bastion that refuses
  // forwarding is known at once, then starts listening. Errors are
  // ErrorKind::Connect with a Chinese message that says which step failed:
  // host-key change, authentication, key format or passphrase, forwarding.
  static Result<std::shared_ptr<Tunnel>> open(const Context& ctx, TunnelOptions options);

  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The private directory and the socket inside it.
  const std::string& socket_dir() const noexcept;
  const std::string& socket_path() const noexcept;
  // The SHA256 fingerprint of the host key the bastion showed.
  const std::string& host_key() const noexcept;
  // The last failure of the background thread (a redial, a channel the
  // bastion refused), empty when none; for messages only.
  std::string last_error() const;

  struct State;

 private:
  explicit Tunnel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a private key's text is, judged from its armour alone (no passphrase
// is tried): the errors above name the format problem before libssh is asked.
enum class KeyFormat { OpenSsh, Pem, Unknown };
struct KeyShape {
  KeyFormat format = KeyFormat::Unknown;
  bool encrypted = false;
};
KeyShape inspect_private_key(std::string_view text);

// The user-facing messages of the refusals, shared with tests.
inline constexpr std::string_view kHostKeyChanged = "SSH 主机密钥与已保存的指纹不一致";
inline constexpr std::string_view kKeyNeedsPassphrase = "私钥已加密，请填写私钥密码";
inline constexpr std::string_view kUnknownKeyFormat = "无法识别的私钥格式（支持 OpenSSH 与 PEM 格式）";

}  // namespace lumio::ssh
