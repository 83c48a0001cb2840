// The SSH tunnel settings of a saved connection (its "ssh" group): the
// bastion to reach the server through, how to log in there, and the pinned
// host key. The secrets (password, private key, passphrase) only travel
// inward: SshView carries has_* flags instead.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"

namespace lumio::model {

// How the tunnel logs in to the bastion.
inline constexpr const char* kSshAuthPassword = "password";
inline constexpr const char* kSshAuthKey = "key";

struct SshTunnel {
  bool enabled = false;
  std::string host;
  int port = 22;
  std::string user;
  std::string auth = kSshAuthPassword;  // kSshAuthPassword or kSshAuthKey
  std::string password;     // secret
  std::string private_key;  // secret: OpenSSH or PEM text
  std::string passphrase;   // secret: of the private key
  // "SHA256:<base64>" of the bastion's host key, pinned when the connection
  // is saved after a successful test; empty until then.
  std::string host_key;

  // Trims and checks an enabled group (ErrorKind::Invalid with the
  // user-facing text): host required, port 1-65535 (0 becomes 22), user
  // required, auth one of the two, a host key of the SHA256 form or empty.
  // A disabled group is left as sent. Secrets are never trimmed.
  Status normalize();
};

struct SshView {
  bool enabled = false;
  std::string host;
  int port = 22;
  std::string user;
  std::string auth;
  bool has_password = false;
  bool has_private_key = false;
  bool has_passphrase = false;
  std::string host_key;
};

SshView view_of(const SshTunnel& ssh);
void to_json(nlohmann::json& j, const SshView& v);
void to_json(nlohmann::ordered_json& j, const SshView& v);

// The "ssh" member of a request body: absent or null is a disabled group;
// unknown members are ignored; a member of the wrong type fails like a
// typed JSON decoder (ErrorKind::Invalid).
Result<SshTunnel> ssh_from_json(const nlohmann::json& body);

// Keeps the stored secrets that an edit form sent back blank ("unchanged"),
// and drops those the chosen way of logging in no longer uses. A new private
// key comes with its own passphrase (blank: none).
void merge_ssh_secrets(SshTunnel& incoming, const SshTunnel& stored);

}  // namespace lumio::model
