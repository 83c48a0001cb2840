/*
 * Seals short texts with AES-256-GCM and opens them again. Sealer::load_or_create() must come
 * first: it obtains the key, and the Sealer it returns uses that one key for both directions.
 * seal() produces a text prefix followed by the base64url form of nonce, ciphertext and
 * authentication tag, and open() cuts the same layout apart. The methods share no other state, so
 * a value opens in any process that holds the same key file.
 */
#include "store/secret.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/random.hpp"

namespace lumio::store {

namespace {

constexpr std::size_t kKeySize = 32;
// This is OpenSSL's default nonce length for GCM, so neither direction sets a length; another size
// would need an extra ctrl call in both.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kTag = "lumio-gcm1:";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> read_key(int fd, const std::string& path) {
  // The buffer has one byte to spare so that an overlong file shows: a 33-byte file gives got ==
  // 33 and is refused, not cut to 32.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno, "读取密钥文件 " + path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return fail(ErrorKind::Invalid, "密钥文件 " + path + " 长度不正确");
  key.resize(kKeySize);
  return key;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The key must reach the disk before anything is sealed under it, or a crash could leave sealed
  // values without their key.
  if (::fsync(fd) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<Sealer> Sealer::load_or_create(const std::string& path) {
  // O_EXCL lets just one process create the file; the others get EEXIST and go on to the reading
  // loop.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    auto key = rnd::bytes(kKeySize);
    Status st = key ? write_all(fd, *key) : fail(key.error());
    ::close(fd);
    // A partly written key is removed, since later starts would find a file of the wrong length
    // and fail.
    if (!st) {
      ::unlink(path.c_str());
      return fail(Error::wrap(ErrorKind::Io, "写入密钥文件 " + path + " 失败", st.error()));
    }
    return Sealer(std::move(*key));
  }
  if (errno != EEXIST) return fail(Error::wrap(ErrorKind::Io, "创建密钥文件 " + path + " 失败", os_error(errno)));

  // Another process may have created it a moment ago and still be writing.
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::wrap(ErrorKind::Io, "打开密钥文件 " + path + " 失败", os_error(errno)));
    auto key = read_key(fd, path);
    ::close(fd);
    if (key) return Sealer(std::move(*key));
    // Only a wrong length is worth waiting for. With 20 pauses of 50 ms, the 21st short read,
    // after about one second, gives up.
    if (attempt >= 20 || !key.error().is(ErrorKind::Invalid)) return fail(key.error());
    ::usleep(50'000);
  }
}

Result<std::string> Sealer::seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  auto nonce = rnd::bytes(kNonceSize);
  if (!nonce) return fail(nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(*nonce);
  // An 8-byte password gives 12 + 8 + 16 = 36 bytes, which is 48 base64url characters after the
  // 11-character prefix.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key_), u8(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) {
    return fail(ErrorKind::Internal, "加密连接密码失败");
  }
  return std::string(kTag) + rnd::base64url(out);
}

Result<std::string> Sealer::open(std::string_view stored) const {
  if (stored.substr(0, kTag.size()) != kTag) return std::string(stored);
  auto raw = rnd::base64url_decode(stored.substr(kTag.size()));
  // The size check also keeps the subtraction below from wrapping; exactly 28 bytes leaves an
  // empty ciphertext.
  if (!raw || raw->size() < kNonceSize + kTagSize) return fail(ErrorKind::Invalid, "连接密码无法解密");
  const std::string_view all(*raw);
  const auto nonce = all.substr(0, kNonceSize);
  const auto ct = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which compares it. Until that succeeds `plain` is
  // unverified, so a wrong key or a changed byte returns the error and none of the text.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key_), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, u8(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) {
    return fail(ErrorKind::Invalid, "连接密码无法解密");
  }
  return plain;
}

}  // namespace lumio::store
