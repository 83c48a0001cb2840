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
  // secret empty → 32 random bytes ("生成令牌签名密钥失败: %w" on failure);
  // ttl of zero or less → 24 hours.
  static Result<std::unique_ptr<Authenticator>> create(std::string password, std::string secret,
                                                       std::chrono::seconds ttl);

  bool password_set() const;
  bool secret_generated() const;
  std::chrono::seconds ttl() const;

  // bcrypt verification for a modular-crypt hash, else a constant-time compare.
  bool authenticate(const std::string& candidate) const;
  // Replaces the stored form and rotates the signing key: every earlier token
  // stops working. Empty → "登录密码不能为空".
  Status set_password(const std::string& stored);
  // A token issued at `now` (truncated to whole seconds).
  Result<Session> issue(std::chrono::system_clock::time_point now) const;
  // The expiry of a valid token; every rejection is the same error,
  // "登录状态已失效，请重新登录".
  Result<std::int64_t> verify(const std::string& token) const;

 private:
  Authenticator() = default;
  mutable std::shared_mutex mu_;
  std::string password_;  // guarded by mu_
  std::string secret_;    // guarded by mu_
  std::chrono::seconds ttl_{};  // guarded by mu_
  bool generated_ = false;      // guarded by mu_
};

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
