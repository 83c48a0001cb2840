// The single user's password and HS256 login tokens.
//
// Tokens are signed and checked here with OpenSSL's HMAC and the base64url of
// base/random rather than with libjwt: the format is three short segments, and
// writing the checks ourselves keeps every rule of a login token in one place (the
// algorithm pinned to HS256, iss/exp/nbf enforced without leeway) instead of
// working around a library that accepts HS384 under an HS256 key and never
// checks exp.
//
// Every token carries a random `jti`, so each login is a token of its own
// and a logout can end exactly that one: revoked tokens are kept by their
// signature until they would have expired anyway.
#include "auth/authenticator.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/random.hpp"
#include "base/text.hpp"

namespace lumio::auth {
namespace {

// bcrypt cost 10 (2^10 rounds, about 55 ms per hash or check on these
// machines): the common default, slow enough that the hash in a leaked
// configuration file resists guessing, fast enough that a login stays
// instant and a burst of login attempts cannot tie up the two cores.
constexpr unsigned long kBcryptCost = 10;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTokenIdBytes = 16;
constexpr const char* kIssuer = "lumio";
constexpr const char* kSubject = "admin";
constexpr const char* kInvalidToken = "登录状态已失效，请重新登录";

Result<std::string> new_key() {
  auto key = rnd::bytes(kKeyBytes);
  if (!key) return fail_wrap("生成令牌签名密钥失败", key.error());
  return key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

Error invalid_token() { return Error(ErrorKind::Invalid, kInvalidToken); }

// A segment of a compact JWT: unpadded base64url only.
std::optional<std::string> decode_segment(std::string_view seg) {
  if (seg.find('=') != std::string_view::npos) return std::nullopt;
  auto raw = rnd::base64url_decode(seg);
  if (!raw) return std::nullopt;
  return *raw;
}

std::optional<nlohmann::json> decode_object(std::string_view seg) {
  auto raw = decode_segment(seg);
  // The header is read before the signature is checked: its nesting is
  // bounded like any other JSON from outside.
  if (!raw || text::json_depth_exceeds(*raw)) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A NumericDate claim in whole seconds (fractions dropped, as the token
// libraries do). nullopt: absent or null; an error: present but not a number.
Result<std::optional<std::int64_t>> numeric_date(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::optional<std::int64_t>(INT64_MAX);
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  if (it->is_number_float()) {
    double v = std::floor(it->get<double>());
    if (!std::isfinite(v)) return fail(invalid_token());
    if (v >= 9.2e18) return std::optional<std::int64_t>(INT64_MAX);
    if (v <= -9.2e18) return std::optional<std::int64_t>(INT64_MIN);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  return fail(invalid_token());
}

bool optional_string(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() || it->is_null() || it->is_string();
}

}  // namespace

Result<std::unique_ptr<Authenticator>> Authenticator::create(std::string password, std::string secret,
                                                             std::chrono::seconds ttl) {
  std::unique_ptr<Authenticator> a(new Authenticator());
  if (!secret.empty()) {
    auto key = token_key(secret, password);
    if (!key) return fail(key.error());
    a->secret_ = std::move(*key);
    a->generated_ = false;
  } else {
    auto key = new_key();
    if (!key) return fail(key.error());
    a->secret_ = std::move(*key);
    a->generated_ = true;
  }
  a->configured_secret_ = std::move(secret);
  a->password_ = std::move(password);
  a->ttl_ = ttl > std::chrono::seconds::zero() ? ttl : std::chrono::hours(24);
  return a;
}

bool Authenticator::password_set() const {
  std::shared_lock lock(mu_);
  return !password_.empty();
}

bool Authenticator::secret_generated() const {
  std::shared_lock lock(mu_);
  return generated_;
}

std::chrono::seconds Authenticator::ttl() const {
  std::shared_lock lock(mu_);
  return ttl_;
}

bool Authenticator::authenticate(const std::string& candidate) const {
  std::string stored;
  {
    std::shared_lock lock(mu_);
    stored = password_;
  }
  if (stored.empty() || candidate.empty()) return false;
  if (!is_bcrypt_hash(stored)) return constant_time_equal(candidate, stored);

  // crypt_rn reads a C string: a candidate with a zero byte would be checked
  // as its prefix, so it can never match.
  if (candidate.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();  // 32 KiB: never on the stack
  const char* out = crypt_rn(candidate.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr && constant_time_equal(out, stored);
}

Status Authenticator::set_password(const std::string& stored) {
  if (stored.empty()) return fail(ErrorKind::Invalid, "登录密码不能为空");
  // With a configured secret the key follows the stored form, which a
  // password change always alters (a fresh salt): the tokens of the old
  // password stay invalid after a restart, those issued from now on do not.
  auto key = configured_secret_.empty() ? new_key() : token_key(configured_secret_, stored);
  if (!key) return fail(key.error());
  std::unique_lock lock(mu_);
  password_ = stored;
  secret_ = std::move(*key);
  generated_ = configured_secret_.empty();
  revoked_.clear();  // signed with the old key: dead already
  sweep_at_ = 64;
  return {};
}

Result<Session> Authenticator::issue(std::chrono::system_clock::time_point now) const {
  std::string key;
  std::chrono::seconds ttl;
  {
    std::shared_lock lock(mu_);
    key = secret_;
    ttl = ttl_;
  }
  const std::int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t exp = t + ttl.count();
  auto id = rnd::bytes(kTokenIdBytes);
  if (!id) return fail_wrap("生成登录令牌失败", id.error());

  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string claims = std::string(R"({"iss":")") + kIssuer + R"(","sub":")" + kSubject +
                       R"(","exp":)" + std::to_string(exp) + R"(,"nbf":)" + std::to_string(t) +
                       R"(,"iat":)" + std::to_string(t) + R"(,"jti":")" + rnd::base64url(*id) + R"("})";
  std::string signing_input = rnd::base64url(header) + "." + rnd::base64url(claims);
  auto sig = hmac_sha256(key, signing_input);
  if (!sig) return fail_wrap("生成登录令牌失败", Error(ErrorKind::Internal, "HMAC-SHA256 failed"));

  Session s;
  s.token = signing_input + "." + rnd::base64url(*sig);
  s.expires_at = fmtx::to_local(exp, 0);
  s.expires_in = ttl.count();
  return s;
}

Result<std::int64_t> Authenticator::verify(const std::string& token) const {
  if (token.empty()) return fail(invalid_token());
  std::string key;
  {
    std::shared_lock lock(mu_);
    key = secret_;
  }
  if (key.empty()) return fail(invalid_token());

  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string::npos) return fail(invalid_token());
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return fail(invalid_token());
  std::string_view tv(token);

  auto header = decode_object(tv.substr(0, dot1));
  if (!header) return fail(invalid_token());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") return fail(invalid_token());

  auto sig = decode_segment(tv.substr(dot2 + 1));
  auto want = hmac_sha256(key, tv.substr(0, dot2));
  if (!sig || !want || !constant_time_equal(*sig, *want)) return fail(invalid_token());

  auto claims = decode_object(tv.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return fail(invalid_token());
  // The registered claims must have their registered types even where they
  // are not checked (a token library would fail to decode them otherwise).
  if (!optional_string(*claims, "sub") || !optional_string(*claims, "jti")) return fail(invalid_token());
  if (auto aud = claims->find("aud"); aud != claims->end() && !aud->is_null() && !aud->is_string()) {
    if (!aud->is_array()) return fail(invalid_token());
    for (const auto& el : *aud)
      if (!el.is_string()) return fail(invalid_token());
  }
  auto iss = claims->find("iss");
  if (iss == claims->end() || !iss->is_string() || iss->get<std::string>() != kIssuer) return fail(invalid_token());
  auto exp = numeric_date(*claims, "exp");
  auto nbf = numeric_date(*claims, "nbf");
  auto iat = numeric_date(*claims, "iat");
  if (!exp || !nbf || !iat || !*exp) return fail(invalid_token());

  // No leeway: valid while now < exp, and not before nbf.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now).count();
  if (now_s >= **exp) return fail(invalid_token());
  if (*nbf && now_s < **nbf) return fail(invalid_token());

  std::shared_lock lock(mu_);
  // The key may have been replaced while the signature was checked.
  if (secret_ != key || revoked_.contains(*want)) return fail(invalid_token());
  return **exp;
}

Status Authenticator::revoke(const std::string& token) {
  auto exp = verify(token);
  if (!exp) return {};
  // verify accepted it, so the decoded signature is the one the key makes,
  // whatever spelling of the last base64url character was presented.
  auto sig = decode_segment(std::string_view(token).substr(token.rfind('.') + 1));
  if (!sig) return {};

  std::unique_lock lock(mu_);
  if (revoked_.size() >= sweep_at_) {
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::erase_if(revoked_, [now_s](const auto& entry) { return entry.second <= now_s; });
    sweep_at_ = std::max<std::size_t>(64, 2 * revoked_.size());
  }
  if (revoked_.size() < revocation_cap_) {
    revoked_.emplace(std::move(*sig), *exp);
    return {};
  }
  // Too many live revocations to keep: a new key ends every session at once,
  // the revoked ones included, and the list starts over.
  auto key = new_key();
  if (!key) return fail(key.error());
  secret_ = std::move(*key);
  generated_ = true;
  revoked_.clear();
  sweep_at_ = 64;
  return {};
}

void Authenticator::set_revocation_cap(std::size_t cap) {
  std::unique_lock lock(mu_);
  revocation_cap_ = cap;
}

Result<std::string> token_key(std::string_view secret, std::string_view stored_password) {
  std::string data = "lumio token signing key\n";
  data += stored_password;
  auto key = hmac_sha256(secret, data);
  if (!key) return fail_wrap("生成令牌签名密钥失败", Error(ErrorKind::Internal, "HMAC-SHA256 failed"));
  return *key;
}

bool password_too_long(std::string_view password) { return password.size() > kMaxPasswordBytes; }

Result<std::string> hash_password(const std::string& password) {
  if (password_too_long(password)) return fail(ErrorKind::Client, std::string(kPasswordTooLongMessage));
  if (password.find('\0') != std::string::npos) return fail(ErrorKind::Client, "密码不能包含空字符");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return fail(os_error(errno, "bcrypt: crypt_gensalt_rn"));
  auto data = std::make_unique<crypt_data>();  // 32 KiB: never on the stack
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr) return fail(os_error(errno, "bcrypt: crypt_rn"));
  std::string hash(out);
  if (!is_bcrypt_hash(hash)) return fail(ErrorKind::Internal, "bcrypt: unexpected hash form");
  return hash;
}

bool is_bcrypt_hash(std::string_view s) {
  if (s.size() != 60 || s[0] != '$' || s[1] != '2') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (s[3] != '$' || s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9' || s[6] != '$') return false;
  for (std::size_t i = 7; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace lumio::auth
