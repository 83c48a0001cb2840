// The single user's password and the login tokens (HS256 JWT) that stand for it.
// Thread-safe: readers copy fields under a shared lock; set_password swaps
// password, key and flag together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"

namespace lumio::auth {

struct Session {
  std::string token;
  fmtx::Timestamp expires_at;   // whole seconds, local offset
  std::int64_t expires_in = 0;  // the lifetime in seconds
};

class Authenticator {
 public:
  // The signing key: with a configured secret it is derived from the secret
  // and the stored password (token_key), so tokens survive a restart but not
  // a change of the password; without one, 32 random bytes ("生成令牌签名密钥失败:
  // <cause>" on failure), so tokens end with the process. ttl of zero or less → 24 hours.
  static Result<std::unique_ptr<Authenticator>> create(std::string password, std::string secret,
                                                       std::chrono::seconds ttl);

  bool password_set() const;
  bool secret_generated() const;
  std::chrono::seconds ttl() const;

  // bcrypt verification for a modular-crypt hash, else a constant-time compare.
  bool authenticate(const std::string& candidate) const;
  // Replaces the stored form and makes a new signing key (derived from the
  // configured secret and the new form, else random): every earlier token
  // stops working, now and after a restart. Empty → "登录密码不能为空".
  Status set_password(const std::string& stored);
  // A token issued at `now` (truncated to whole seconds), with a random `jti`
  // so that no two logins share a token.
  Result<Session> issue(std::chrono::system_clock::time_point now) const;
  // The expiry of a valid, unrevoked token; every rejection is the same
  // error, "登录状态已失效，请重新登录".
  Result<std::int64_t> verify(const std::string& token) const;
  // Ends a valid token before its expiry (logout); an invalid one is left
  // alone. Revocations live in memory until the token would have expired.
  // Should kMaxRevoked tokens be revoked at once, the signing key is replaced
  // by a random one instead, which ends every session.
  // A failure to make that random key is "生成令牌签名密钥失败: <cause>".
  Status revoke(const std::string& token);

  // How many revocations are kept at most (kMaxRevoked; lower in tests).
  void set_revocation_cap(std::size_t cap);
  static constexpr std::size_t kMaxRevoked = 100000;

 private:
  Authenticator() = default;

  mutable std::shared_mutex mu_;
  std::string configured_secret_;  // immutable after create
  std::string password_;  // guarded by mu_
  std::string secret_;    // guarded by mu_
  std::chrono::seconds ttl_{};  // guarded by mu_
  bool generated_ = false;      // guarded by mu_
  // Revoked tokens by their signature (unique per token), with their expiry
  // in seconds since the epoch; guarded by mu_.
  std::unordered_map<std::string, std::int64_t> revoked_;
  std::size_t sweep_at_ = 64;  // guarded by mu_: sweep expired revocations at this size
  std::size_t revocation_cap_ = kMaxRevoked;  // guarded by mu_
};

// The signing key for a configured secret and a stored password form:
// HMAC-SHA256 keyed with the secret over a fixed label and the stored form.
// Fails only when HMAC fails ("生成令牌签名密钥失败: <cause>").
Result<std::string> token_key(std::string_view secret, std::string_view stored_password);

// bcrypt reads at most 72 bytes of a password and ignores the rest, so a
// longer new password is refused rather than silently shortened.
inline constexpr std::size_t kMaxPasswordBytes = 72;
// The refusal text for such a password (answered with 400 by the endpoints).
inline constexpr std::string_view kPasswordTooLongMessage = "密码不能超过 72 字节";
bool password_too_long(std::string_view password);

// A fresh bcrypt ($2b$) hash of the password in modular-crypt form, with a
// random salt. A password that bcrypt cannot take whole (longer than 72
// bytes, or holding a zero byte) is refused with an error of kind Client
// whose message is meant for the user.
Result<std::string> hash_password(const std::string& password);
// Whether the text is a bcrypt hash in modular-crypt form ($2a$/$2b$/$2y$, 60 chars).
bool is_bcrypt_hash(std::string_view stored);

}  // namespace lumio::auth
