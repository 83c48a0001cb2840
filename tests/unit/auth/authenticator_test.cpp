#include "auth/authenticator.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/random.hpp"

using namespace lumio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string kSecret = "configured-secret";
constexpr const char* kInvalid = "登录状态已失效，请重新登录";

std::unique_ptr<auth::Authenticator> make(std::string password = "", std::string secret = kSecret,
                                          std::chrono::seconds ttl = 24h) {
  auto a = auth::Authenticator::create(std::move(password), std::move(secret), ttl);
  EXPECT_TRUE(a);
  return std::move(*a);
}

std::string mac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The signing key of an authenticator made with kSecret and this password.
std::string key_of(const std::string& password) {
  auto key = auth::token_key(kSecret, password);
  EXPECT_TRUE(key);
  return key.value_or("");
}

// A compact token with the given header and claims, signed with HMAC over md
// (by default with the key of make("pw")).
std::string sign(const Json& header, const Json& claims, const EVP_MD* md = EVP_sha256(),
                 const std::string& key = key_of("pw")) {
  std::string input = rnd::base64url(header.dump()) + "." + rnd::base64url(claims.dump());
  return input + "." + rnd::base64url(mac(md, key, input));
}

// The same over header and claims given as text.
std::string sign_text(const std::string& header, const std::string& claims) {
  std::string input = rnd::base64url(header) + "." + rnd::base64url(claims);
  return input + "." + rnd::base64url(mac(EVP_sha256(), kSecret, input));
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json good_claims() {
  std::int64_t t = now_s();
  return {{"iss", "lumio"}, {"sub", "admin"}, {"iat", t}, {"nbf", t}, {"exp", t + 3600}};
}

Json decode_part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::size_t end = token.find('.', start);
  return Json::parse(*rnd::base64url_decode(token.substr(start, end - start)));
}

}  // namespace

TEST(Authenticator, NewKeysAndLifetime) {
  auto configured = make("", kSecret, 0s);
  EXPECT_FALSE(configured->secret_generated());
  EXPECT_EQ(configured->ttl(), 24h);
  EXPECT_FALSE(configured->password_set());

  auto generated = make(" ", "", 2h);
  EXPECT_TRUE(generated->secret_generated());
  EXPECT_EQ(generated->ttl(), 2h);
  EXPECT_TRUE(generated->password_set());  // exactly as written: a blank is a password

  EXPECT_EQ(make("", "", -5s)->ttl(), 24h);
}

TEST(Authenticator, PlainPasswordComparedExactly) {
  auto a = make("secret ");
  EXPECT_TRUE(a->authenticate("secret "));
  EXPECT_FALSE(a->authenticate("secret"));
  EXPECT_FALSE(a->authenticate("secret  "));
  EXPECT_FALSE(a->authenticate("Secret "));
  EXPECT_FALSE(a->authenticate(""));
  EXPECT_FALSE(make("")->authenticate(""));
  EXPECT_FALSE(make("")->authenticate("anything"));
}

TEST(Authenticator, BcryptHashes) {
  auto hash = auth::hash_password("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(auth::is_bcrypt_hash(*hash));
  EXPECT_NE(*auth::hash_password("correct horse"), *hash);  // fresh salt

  auto a = make(*hash);
  EXPECT_TRUE(a->authenticate("correct horse"));
  EXPECT_FALSE(a->authenticate("correct horse "));
  EXPECT_FALSE(a->authenticate(*hash));  // the hash itself is not the password
  EXPECT_FALSE(a->authenticate(std::string("correct horse\0x", 15)));

  // The other scheme versions verify as well.
  for (const char* v : {"$2a$", "$2y$"}) {
    std::string other = v + hash->substr(4);
    EXPECT_TRUE(make(other)->authenticate("correct horse")) << other;
  }
}

TEST(Authenticator, BcryptFormRecognition) {
  const std::string h = "$2b$10$abcdefghijklmnopqrstuu5SsZ1LrNvwt8tJ5ZFQ9y.ndh0Kq3aJ2";
  EXPECT_TRUE(auth::is_bcrypt_hash(h));
  EXPECT_FALSE(auth::is_bcrypt_hash(h.substr(0, 59)));
  EXPECT_FALSE(auth::is_bcrypt_hash("$2x$" + h.substr(4)));
  EXPECT_FALSE(auth::is_bcrypt_hash("$2b$1a$" + h.substr(7)));
  EXPECT_FALSE(auth::is_bcrypt_hash(h.substr(0, 59) + "!"));
  // A plain password that merely looks similar is compared as text.
  EXPECT_TRUE(make("$2b$short")->authenticate("$2b$short"));
}

TEST(Authenticator, OverlongPasswordsAreRefused) {
  EXPECT_FALSE(auth::password_too_long(std::string(72, 'a')));
  EXPECT_TRUE(auth::password_too_long(std::string(73, 'a')));
  auto refused = auth::hash_password(std::string(73, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Client));
  EXPECT_EQ(refused.error().message(), "密码不能超过 72 字节");
  auto nul = auth::hash_password(std::string("abcdef\0g", 8));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(ErrorKind::Client));
  EXPECT_TRUE(auth::hash_password(std::string(72, 'a')));
}

TEST(Authenticator, IssueHasExactlyTheClaims) {
  auto a = make("pw", kSecret, 24h);
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(now_s())) + 750ms;
  auto s = a->issue(at);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expires_in, 86400);
  const std::int64_t t = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  EXPECT_EQ(s->expires_at.unix_seconds, t + 86400);
  EXPECT_EQ(s->expires_at.nanos, 0);

  Json header = decode_part(s->token, 0);
  EXPECT_EQ(header, (Json{{"alg", "HS256"}, {"typ", "JWT"}}));
  Json claims = decode_part(s->token, 1);
  EXPECT_EQ(claims.size(), 6u);
  EXPECT_EQ(claims["iss"], "lumio");
  EXPECT_TRUE(claims["sub"].is_string());
  EXPECT_EQ(claims["iat"], t);
  EXPECT_EQ(claims["nbf"], t);
  EXPECT_EQ(claims["exp"], t + 86400);
  // 128 random bits: two tokens of the same second are still two tokens.
  ASSERT_TRUE(claims["jti"].is_string());
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
  auto twin = a->issue(at);
  ASSERT_TRUE(twin);
  EXPECT_NE(twin->token, s->token);
  EXPECT_NE(decode_part(twin->token, 1)["jti"], claims["jti"]);

  auto exp = a->verify(s->token);
  ASSERT_TRUE(exp) << exp.error().message();
  EXPECT_EQ(*exp, t + 86400);
}

TEST(Authenticator, VerificationTable) {
  auto a = make("pw");
  const Json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  const std::int64_t t = now_s();
  auto with = [](Json c, const char* key, Json v) {
    c[key] = std::move(v);
    return c;
  };
  auto without = [](Json c, const char* key) {
    c.erase(key);
    return c;
  };
  std::string good = sign(hs256, good_claims());
  // Built as text: a tree this deep would overflow the test's own stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first character of the signature carries six of its bits; the last
  // one carries padding bits too, so changing it may leave the bytes as they were.
  std::string flipped = good;
  char& first_sig = flipped[flipped.rfind('.') + 1];
  first_sig = first_sig == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"valid without nbf", sign(hs256, without(good_claims(), "nbf")), true},
      {"valid without typ", sign({{"alg", "HS256"}}, good_claims()), true},
      {"alg none, empty signature",
       rnd::base64url(Json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + rnd::base64url(good_claims().dump()) + ".",
       false},
      {"alg none with an HS256 signature", sign({{"alg", "none"}}, good_claims()), false},
      {"HS384 under the same key", sign({{"alg", "HS384"}, {"typ", "JWT"}}, good_claims(), EVP_sha384()), false},
      {"HS384 header, HS256 signature", sign({{"alg", "HS384"}}, good_claims()), false},
      {"alg missing", sign({{"typ", "JWT"}}, good_claims()), false},
      {"wrong iss", sign(hs256, with(good_claims(), "iss", "other")), false},
      {"no iss", sign(hs256, without(good_claims(), "iss")), false},
      {"iss not a text", sign(hs256, with(good_claims(), "iss", Json::array({"lumio"}))), false},
      {"no exp", sign(hs256, without(good_claims(), "exp")), false},
      {"exp null", sign(hs256, with(good_claims(), "exp", nullptr)), false},
      {"exp as text", sign(hs256, with(good_claims(), "exp", std::to_string(t + 3600))), false},
      {"expired", sign(hs256, with(good_claims(), "exp", t - 1)), false},
      {"expiring now", sign(hs256, with(good_claims(), "exp", t)), false},
      {"nbf in the future", sign(hs256, with(good_claims(), "nbf", t + 60)), false},
      {"nbf as text", sign(hs256, with(good_claims(), "nbf", "0")), false},
      {"sub not a text", sign(hs256, with(good_claims(), "sub", 1)), false},
      {"bad signature", flipped, false},
      {"other key", sign(hs256, good_claims(), EVP_sha256(), "another-secret"), false},
      {"the configured secret itself as key", sign(hs256, good_claims(), EVP_sha256(), kSecret), false},
      {"the key of another password", sign(hs256, good_claims(), EVP_sha256(), key_of("pw2")), false},
      {"empty", "", false},
      {"garbage", "garbage", false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"four segments", good + ".x", false},
      {"padded segment", rnd::base64url(hs256.dump()) + "=." + good.substr(good.find('.') + 1), false},
      {"claims not an object", sign(hs256, Json::array({1, 2})), false},
      // A member nested past the depth the service decodes, under a valid signature.
      {"header nested too deep", sign_text(R"({"alg":"HS256","x":)" + deep + "}", good_claims().dump()), false},
      {"claims nested too deep", sign_text(hs256.dump(), R"({"x":)" + deep + good_claims().dump().replace(0, 1, ",")),
       false},
      {"header not JSON",
       rnd::base64url("{alg") + "." + rnd::base64url(good_claims().dump()) + "." + rnd::base64url("sig"), false},
  };
  for (const auto& c : cases) {
    auto got = a->verify(c.token);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(got ? std::string() : got.error().message(), c.ok ? "" : kInvalid) << c.name;
  }
}

TEST(Authenticator, SetPasswordRotatesTheKey) {
  for (const std::string& secret : {kSecret, std::string()}) {
    SCOPED_TRACE(secret.empty() ? "random key" : "configured secret");
    auto a = make("", secret);
    auto before = a->issue(std::chrono::system_clock::now());
    ASSERT_TRUE(before);
    ASSERT_TRUE(a->verify(before->token));

    auto empty = a->set_password("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "登录密码不能为空");
    EXPECT_TRUE(a->verify(before->token));  // nothing changed

    auto hash = auth::hash_password("sesame1");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(a->set_password(*hash));
    EXPECT_TRUE(a->password_set());
    EXPECT_EQ(a->secret_generated(), secret.empty());
    EXPECT_TRUE(a->authenticate("sesame1"));
    EXPECT_FALSE(a->verify(before->token));
    auto after = a->issue(std::chrono::system_clock::now());
    ASSERT_TRUE(after);
    EXPECT_TRUE(a->verify(after->token));
  }
}

// A restart is a new Authenticator made from the configuration file.
TEST(Authenticator, TokensAcrossARestart) {
  auto first = make("pw", "");
  auto token = first->issue(std::chrono::system_clock::now());
  ASSERT_TRUE(token);
  EXPECT_TRUE(first->verify(token->token));
  EXPECT_FALSE(make("pw", "")->verify(token->token));  // a random key per start

  // With a configured secret tokens survive a restart with the same stored
  // password, and only then.
  auto old_hash = auth::hash_password("sesame1");
  ASSERT_TRUE(old_hash);
  auto running = make(*old_hash, kSecret);
  auto s = running->issue(std::chrono::system_clock::now());
  ASSERT_TRUE(s);
  EXPECT_TRUE(make(*old_hash, kSecret)->verify(s->token));
  EXPECT_FALSE(make(*old_hash, "another secret")->verify(s->token));

  // The password changes: the file now holds a new hash.
  auto new_hash = auth::hash_password("sesame2");
  ASSERT_TRUE(new_hash);
  ASSERT_TRUE(running->set_password(*new_hash));
  auto fresh = running->issue(std::chrono::system_clock::now());
  ASSERT_TRUE(fresh);
  auto restarted = make(*new_hash, kSecret);
  EXPECT_FALSE(restarted->verify(s->token));
  EXPECT_TRUE(restarted->verify(fresh->token));
  // Even the same password hashed again (a fresh salt) is another key.
  auto same_again = auth::hash_password("sesame1");
  ASSERT_TRUE(same_again);
  EXPECT_FALSE(make(*same_again, kSecret)->verify(s->token));
}

TEST(Authenticator, RevokedTokensAreRefusedInEverySpelling) {
  auto a = make("pw");
  auto mine = a->issue(std::chrono::system_clock::now());
  auto other = a->issue(std::chrono::system_clock::now());
  ASSERT_TRUE(mine && other);

  ASSERT_TRUE(a->revoke(mine->token));
  auto refused = a->verify(mine->token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kInvalid);
  EXPECT_TRUE(a->verify(other->token));

  // The signature's last base64url character carries 2 unused bits: the
  // other spellings of the same signature must not bring the token back.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t last = kAlphabet.find(mine->token.back());
  for (std::size_t low = 0; low < 4; ++low) {
    std::string spelled = mine->token;
    spelled.back() = kAlphabet[(last & ~std::size_t{3}) | low];
    EXPECT_FALSE(a->verify(spelled)) << spelled;
  }

  // Revoking what is not a valid token changes nothing.
  EXPECT_TRUE(a->revoke("garbage"));
  EXPECT_TRUE(a->revoke(""));
  EXPECT_TRUE(a->verify(other->token));
}

TEST(Authenticator, TooManyRevocationsEndEverySession) {
  auto a = make("pw");
  a->set_revocation_cap(3);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(a->issue(std::chrono::system_clock::now())->token);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->revoke(tokens[i]));
  EXPECT_TRUE(a->verify(tokens[3]));
  EXPECT_TRUE(a->verify(tokens[4]));

  // No room for a fourth: a new key ends every session instead, so the
  // revoked tokens cannot come back however the list is trimmed.
  ASSERT_TRUE(a->revoke(tokens[3]));
  for (const auto& t : tokens) EXPECT_FALSE(a->verify(t));
  auto fresh = a->issue(std::chrono::system_clock::now());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(a->verify(fresh->token));
  ASSERT_TRUE(a->revoke(fresh->token));  // the list started over
  EXPECT_FALSE(a->verify(fresh->token));
}

TEST(Authenticator, ConcurrentVerifyAndRotate) {
  auto a = make("", kSecret);
  // Failures are counted on both threads and checked after the join: an
  // assertion that returned from one thread would leave the other running
  // (a hang, or std::terminate for a joinable thread).
  std::atomic<bool> done{false};
  std::atomic<int> rotate_failures{0};
  std::thread rotator([&] {
    for (int i = 0; i < 50; ++i)
      if (!a->set_password("plain" + std::to_string(i))) ++rotate_failures;
    done = true;
  });
  int issue_failures = 0;
  while (!done) {
    auto s = a->issue(std::chrono::system_clock::now());
    if (!s) {
      ++issue_failures;
      continue;
    }
    (void)a->verify(s->token);
    (void)a->authenticate("plain1");
  }
  rotator.join();
  EXPECT_EQ(rotate_failures.load(), 0);
  EXPECT_EQ(issue_failures, 0);
  EXPECT_TRUE(a->authenticate("plain49"));
}
