/*
 * Reads, checks, shows and merges the SSH group of a connection. ssh_from_json checks types only,
 * and SshTunnel::normalize then settles defaults and validates. merge_ssh_secrets relies on a
 * settled auth to decide which secrets to drop. view_of and to_json produce the outward form, in
 * which secrets appear only as flags.
 */
#include "model/ssh.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace lumio::model {

namespace {

Error ssh_type_error(const nlohmann::json& got, const std::string& field, const char* want) {
  return Error(ErrorKind::Invalid, std::string("json: cannot unmarshal ") + got.type_name() + " into field ssh." +
                                       field + " of type " + want);
}

template <class J>
void ssh_view_to_json(J& j, const SshView& v) {
  j = J::object();
  j["enabled"] = v.enabled;
  j["host"] = v.host;
  j["port"] = v.port;
  j["user"] = v.user;
  j["auth"] = v.auth;
  j["has_password"] = v.has_password;
  j["has_private_key"] = v.has_private_key;
  j["has_passphrase"] = v.has_passphrase;
  j["host_key"] = v.host_key;
}

// "SHA256:" and 43 characters of unpadded base64, as OpenSSH prints it.
bool is_sha256_fingerprint(const std::string& s) {
  constexpr std::string_view kPrefix = "SHA256:";
  // A SHA-256 digest has 256 bits at 6 per base64 character, which rounds up to 43, so the whole
  // text is 50 long. A form padded with "=" is 51 long and fails.
  if (!s.starts_with(kPrefix) || s.size() != kPrefix.size() + 43) return false;
  for (char c : std::string_view(s).substr(kPrefix.size())) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!b64) return false;
  }
  return true;
}

}  // namespace

Status SshTunnel::normalize() {
  host = text::trimmed(host);
  user = text::trimmed(user);
  auth = text::trimmed(auth);
  host_key = text::trimmed(host_key);
  // The trims above apply to a disabled group too, but it is neither checked nor given defaults,
  // so a half-filled form can be saved while the tunnel is off.
  if (!enabled) return {};
  // Reached only when auth was sent blank, since an absent one keeps the struct's default
  // "password". A private key in the group then selects key login.
  if (auth.empty()) auth = private_key.empty() ? kSshAuthPassword : kSshAuthKey;
  if (host.empty()) return fail(ErrorKind::Invalid, "SSH 主机不能为空");
  if (port < 0 || port > 65535) {
    return fail(ErrorKind::Invalid, "SSH 端口 " + std::to_string(port) + " 超出有效范围 1-65535");
  }
  if (port == 0) port = 22;
  if (user.empty()) return fail(ErrorKind::Invalid, "SSH 用户名不能为空");
  if (auth != kSshAuthPassword && auth != kSshAuthKey) {
    return fail(ErrorKind::Invalid, "SSH 认证方式只能是 password 或 key");
  }
  if (!host_key.empty() && !is_sha256_fingerprint(host_key)) {
    return fail(ErrorKind::Invalid, "SSH 主机指纹格式无效（应为 SHA256:… 形式）");
  }
  return {};
}

SshView view_of(const SshTunnel& ssh) {
  SshView v;
  v.enabled = ssh.enabled;
  v.host = ssh.host;
  // A disabled group may still hold port 0, because normalize fills in 22 only for an enabled one;
  // the view shows 22 either way.
  v.port = ssh.port > 0 ? ssh.port : 22;
  v.user = ssh.user;
  v.auth = ssh.auth.empty() ? kSshAuthPassword : ssh.auth;
  v.has_password = !ssh.password.empty();
  v.has_private_key = !ssh.private_key.empty();
  v.has_passphrase = !ssh.passphrase.empty();
  v.host_key = ssh.host_key;
  return v;
}

void to_json(nlohmann::json& j, const SshView& v) { ssh_view_to_json(j, v); }
void to_json(nlohmann::ordered_json& j, const SshView& v) { ssh_view_to_json(j, v); }

Result<SshTunnel> ssh_from_json(const nlohmann::json& body) {
  SshTunnel ssh;
  auto it = body.find("ssh");
  if (it == body.end() || it->is_null()) return ssh;
  const nlohmann::json& j = *it;
  if (!j.is_object()) return fail(ssh_type_error(j, "", "object"));
  if (auto e = j.find("enabled"); e != j.end() && !e->is_null()) {
    if (!e->is_boolean()) return fail(ssh_type_error(*e, "enabled", "bool"));
    ssh.enabled = e->get<bool>();
  }
  if (auto p = j.find("port"); p != j.end() && !p->is_null()) {
    // The wide bound only makes the cast to int fit. A port of 70000 passes here, and normalize
    // refuses it with the user-facing range message if the group is enabled.
    if (!p->is_number_integer() || p->get<std::int64_t>() < -1'000'000 || p->get<std::int64_t>() > 1'000'000) {
      return fail(ssh_type_error(*p, "port", "int"));
    }
    ssh.port = static_cast<int>(p->get<std::int64_t>());
  } else {
    // Replaces the struct's default of 22 with 0, the mark for "not given" that normalize and
    // view_of turn back into 22.
    ssh.port = 0;
  }
  for (auto [key, field] : {std::pair{"host", &ssh.host}, {"user", &ssh.user}, {"auth", &ssh.auth},
                            {"password", &ssh.password}, {"private_key", &ssh.private_key},
                            {"passphrase", &ssh.passphrase}, {"host_key", &ssh.host_key}}) {
    auto m = j.find(key);
    if (m == j.end() || m->is_null()) continue;
    if (!m->is_string()) return fail(ssh_type_error(*m, key, "string"));
    *field = m->get<std::string>();
  }
  return ssh;
}

void merge_ssh_secrets(SshTunnel& incoming, const SshTunnel& stored) {
  if (incoming.password.empty()) incoming.password = stored.password;
  // The stored passphrase is taken over only together with the stored key. A new key sent with a
  // blank passphrase therefore stays without one and is not paired with the old key's passphrase.
  if (incoming.private_key.empty()) {
    incoming.private_key = stored.private_key;
    if (incoming.passphrase.empty()) incoming.passphrase = stored.passphrase;
  }
  // Dropping comes after the copying, so secrets just taken from the stored record go as well.
  // Switching from key to password login clears the old key and its passphrase. With a blank auth
  // neither branch runs and everything is kept.
  if (incoming.auth == kSshAuthPassword) {
    incoming.private_key.clear();
    incoming.passphrase.clear();
  } else if (incoming.auth == kSshAuthKey) {
    incoming.password.clear();
  }
}

}  // namespace lumio::model
