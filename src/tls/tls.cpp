/*
 * Checks PEM certificates and keys, turns TLS failures into errors tagged with the "tls" field,
 * and runs a client TLS session through OpenSSL on a non-blocking socket. Session::handshake
 * builds a context from the Settings, attaches the caller's socket and repeats SSL_connect,
 * waiting in short polls between attempts; only a completed handshake yields a Session. After
 * that, read and write make one attempt each and hand any waiting back to the caller as a Want.
 * OpenSSL's error queue is shared by all its calls on a thread, so the code empties it around
 * calls to keep an old entry from being taken for the reason of a new failure. Connections made by
 * other client libraries enter through explain_failure, which recognises failures by their message
 * text.
 */
#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"

namespace lumio::tls {

namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

// Longest single poll(); bounds how late a cancellation is seen.
constexpr auto kSlice = 20ms;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the stack together with its entries, so anything taken out of it must hold a reference of
// its own.
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
// SSL_free also releases the socket BIO made by SSL_set_fd, but that BIO does not own the
// descriptor, so the caller's socket stays open.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

// Never prompt on a terminal for a key's passphrase: keys must come
// unencrypted, and a server process has nobody to ask.
int no_passphrase(char*, int, int, void*) { return 0; }

// The BIO reads the caller's bytes in place without copying them, so the text behind pem must
// outlive it.
Bio memory_bio(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Every certificate of a PEM text, in order; empty when there is none or
// the text is damaged anywhere.
std::vector<Cert> read_certificates(std::string_view pem) {
  std::vector<Cert> out;
  Bio bio = memory_bio(pem);
  if (!bio) return out;
  // The parser returns null when a block cannot be decoded, which rejects the whole text instead
  // of keeping the certificates before the damage.
  InfoStack infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  if (!infos) return out;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // An entry may hold only a key or a revocation list; it is passed over.
    if (info->x509 == nullptr) continue;
    // The stack keeps its own reference and drops it on return. Without this extra one, the Cert
    // in out would point at a freed certificate.
    X509_up_ref(info->x509);
    out.emplace_back(info->x509);
  }
  return out;
}

// Gives null when no private key can be read. The queue is emptied in either case, so callers word
// the failure themselves.
Key read_key(std::string_view pem) {
  Bio bio = memory_bio(pem);
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  return key;
}

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// The limit itself is accepted: with 64 * 1024, a text of 65536 bytes passes and one of 65537 is
// refused.
Status check_size(std::string_view pem, std::string_view what) {
  if (pem.size() <= kMaxPemBytes) return {};
  return fail(ErrorKind::Invalid, std::string(what) + "超过 " + std::to_string(kMaxPemBytes) + " 字节");
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first queued OpenSSL reason, or a fallback; clears the queue.
std::string openssl_reason(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, so a caller must have emptied the queue before the call
  // that failed. Some codes have no text, and then the fallback is used as well.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

// Returns success once poll reports any event, including an error or hang-up, which the next
// OpenSSL call then meets and explains. Cancellation is tested before the deadline, so it wins
// when both apply.
Status wait_socket(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  for (;;) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    auto now = Clock::now();
    if (now >= deadline) return fail(handshake_error("i/o timeout"));
    // The shortest of the slice, the time to the deadline and the context's remaining time decides
    // the wait. It is rounded up to whole milliseconds: with 7.3 ms left, poll gets 8. Rounding
    // down would turn a last 0.3 ms into a busy loop of zero-length polls.
    auto slice = std::min<Clock::duration>({kSlice, deadline - now, ctx.remaining(kSlice)});
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd, events, 0};
    // A negative timeout would make poll wait without limit, hence the floor of 0.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
    if (rc < 0) {
      // A signal only interrupted the wait; the loop tests the context and deadline again before
      // polling anew.
      if (errno == EINTR) continue;
      return fail(os_error(errno, "tls: poll"));
    }
    if (rc > 0) return {};
  }
}

// True when the wait ended for the caller's own reason (it was cancelled),
// not because the server kept silent.
bool parent_gone(const Context& ctx) {
  auto e = ctx.err();
  return e && e->is(ErrorKind::Cancelled);
}

// The client side of `settings` as an OpenSSL context.
Result<std::unique_ptr<SSL_CTX, CtxFree>> client_context(const Settings& s) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(handshake_error(openssl_reason("out of memory")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (verifies(s.mode)) {
    // A pasted CA replaces the system's trusted CAs and is not added to them: the default paths
    // are loaded only when the field is blank.
    if (blank(s.ca_cert)) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail(handshake_error(openssl_reason("no CA")));
    } else {
      auto cas = read_certificates(s.ca_cert);
      if (cas.empty()) return fail(ErrorKind::Invalid, "CA 证书不是有效的 PEM 格式");
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      // The store takes its own reference to each certificate, so cas can release its references
      // at the end of the block.
      for (auto& ca : cas) X509_STORE_add_cert(store, ca.get());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // The handshake goes on whatever the server's certificate looks like; the traffic is encrypted
    // but the server's identity is not established.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!blank(s.client_cert)) {
    auto chain = read_certificates(s.client_cert);
    Key key = read_key(s.client_key);
    if (chain.empty() || !key) return fail(ErrorKind::Invalid, "客户端证书或私钥不是有效的 PEM 格式");
    // The first certificate in the text must be the client's own, since the key is matched against
    // that one. A text that starts with an intermediate certificate fails here even if the right
    // certificate follows.
    if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return fail(ErrorKind::Invalid, "客户端私钥与客户端证书不匹配");
    }
    // Starts at 1 because the first certificate is already installed. A certificate is released
    // from chain only when the add succeeded; otherwise chain still owns it and frees it.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // The context takes ownership of extra chain certificates.
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), chain[i].get()) == 1) (void)chain[i].release();
    }
  }
  return ctx;
}

}  // namespace

// These spellings are also what parse_mode compares with, so changing one changes which texts are
// accepted.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Off: return "off";
    case Mode::Required: return "required";
    case Mode::VerifyCa: return "verify-ca";
    case Mode::VerifyFull: return "verify-full";
  }
  return "off";
}

// " Verify-CA " is trimmed and lowered to "verify-ca" and gives VerifyCa. An unknown word such as
// "tls" gives nullopt and not Off, so a misspelling cannot silently turn encryption off.
std::optional<Mode> parse_mode(std::string_view text) {
  const std::string lowered = text::to_lower_ascii(text::trim_space(text));
  if (lowered.empty()) return Mode::Off;
  for (Mode m : {Mode::Off, Mode::Required, Mode::VerifyCa, Mode::VerifyFull}) {
    if (lowered == mode_name(m)) return m;
  }
  return std::nullopt;
}

Status check_ca_certificates(std::string_view pem) {
  if (blank(pem)) return {};
  // The size is tested first, so an oversized text is refused without being parsed.
  if (auto st = check_size(pem, "CA 证书"); !st) return st;
  if (read_certificates(pem).empty()) return fail(ErrorKind::Invalid, "CA 证书不是有效的 PEM 格式");
  return {};
}

Status check_client_certificate(std::string_view pem) {
  if (blank(pem)) return {};
  if (auto st = check_size(pem, "客户端证书"); !st) return st;
  if (read_certificates(pem).empty()) return fail(ErrorKind::Invalid, "客户端证书不是有效的 PEM 格式");
  return {};
}

Status check_client_key(std::string_view pem) {
  if (blank(pem)) return {};
  if (auto st = check_size(pem, "客户端私钥"); !st) return st;
  // The word stands in both common forms of an encrypted key, the "BEGIN ENCRYPTED PRIVATE KEY"
  // line and the "Proc-Type: 4,ENCRYPTED" header. Testing it before read_key lets the user hear
  // about the passphrase and not about a bad format.
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return fail(ErrorKind::Invalid, "客户端私钥带有口令，请提供未加密的私钥");
  }
  if (!read_key(pem)) return fail(ErrorKind::Invalid, "客户端私钥不是有效的 PEM 格式");
  return {};
}

Status check_client_pair(std::string_view cert, std::string_view key) {
  if (blank(cert) && blank(key)) return {};
  if (blank(cert) || blank(key)) return fail(ErrorKind::Invalid, "客户端证书和客户端私钥需要同时提供");
  auto chain = read_certificates(cert);
  Key k = read_key(key);
  if (chain.empty() || !k) return fail(ErrorKind::Invalid, "客户端证书或私钥不是有效的 PEM 格式");
  // Compares the key with the public key of the first certificate only, as client_context does;
  // the rest of the chain plays no part.
  const int same = X509_check_private_key(chain.front().get(), k.get());
  ERR_clear_error();
  if (same != 1) return fail(ErrorKind::Invalid, "客户端私钥与客户端证书不匹配");
  return {};
}

// Meant for failed results: X509_V_OK has no case of its own and would come out as Other. The
// codes for a missing, self-signed or untrusted issuer all become UnknownCa, because the user's
// remedy is the same.
Refusal refusal_of(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Refusal::UnknownCa;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Refusal::NameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Refusal::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Refusal::NotYetValid;
    default:
      return Refusal::Other;
  }
}

// host is used only for NameMismatch and detail only for Other, which also keeps the initial field
// value "verify_failed".
Error verify_error(Refusal refusal, std::string_view host, std::string_view detail) {
  constexpr std::string_view prefix = "TLS 证书校验失败: ";
  std::string message(prefix);
  const char* field = "verify_failed";
  switch (refusal) {
    case Refusal::UnknownCa:
      message += "服务器证书的签发者不在信任的 CA 之中（未知 CA）";
      field = "unknown_ca";
      break;
    case Refusal::NameMismatch:
      message += "服务器证书与主机 " + std::string(host) + " 不符（主机名不匹配）";
      field = "name_mismatch";
      break;
    case Refusal::Expired:
      message += "服务器证书已过期";
      field = "expired";
      break;
    case Refusal::NotYetValid:
      message += "服务器证书尚未生效";
      field = "not_yet_valid";
      break;
    case Refusal::Other:
      message += detail.empty() ? std::string("服务器证书不受信任") : std::string(detail);
      break;
  }
  return std::move(Error(ErrorKind::Io, std::move(message)).with(kField, field));
}

Error not_offered_error() {
  return std::move(Error(ErrorKind::Io, "服务器未启用 TLS，无法建立加密连接").with(kField, "not_offered"));
}

Error client_certificate_required_error() {
  return std::move(Error(ErrorKind::Io, "TLS 握手失败: 服务器要求客户端证书（双向 TLS），请提供客户端证书和私钥")
                       .with(kField, "client_cert_required"));
}

// A session that failed after the handshake, said in the user's terms when
// the reason is one they can act on.
Error session_error(std::string_view op, const std::string& reason) {
  // OpenSSL puts the protocol name before the alert's text, so the reason is searched for the
  // phrase and not compared whole.
  if (reason.find("certificate required") != std::string::npos) return client_certificate_required_error();
  return std::move(Error(ErrorKind::Io, "tls: " + std::string(op) + ": " + reason).with(kField, "session"));
}

Error handshake_error(std::string_view reason) {
  return std::move(Error(ErrorKind::Io, "TLS 握手失败: " + std::string(reason)).with(kField, "handshake"));
}

Error explain_failure(Error original, std::string_view host) {
  // This refers into original, so the matching must be finished before original is moved into a
  // new error.
  const std::string& text = original.message();
  auto says = [&text](std::string_view what) { return text.find(what) != std::string::npos; };
  static constexpr long kNamed[] = {
      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
      X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,   X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
      X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,         X509_V_ERR_CERT_UNTRUSTED,
      X509_V_ERR_HOSTNAME_MISMATCH,                 X509_V_ERR_IP_ADDRESS_MISMATCH,
      X509_V_ERR_CERT_HAS_EXPIRED,                  X509_V_ERR_CERT_NOT_YET_VALID,
  };
  // The first match wins. One text can contain another, as "self-signed certificate" is part of
  // "self-signed certificate in certificate chain", but both lead to UnknownCa, so their order
  // does not change the result.
  for (long code : kNamed) {
    if (says(X509_verify_cert_error_string(code))) {
      Error e = verify_error(refusal_of(code), host);
      // The error is built anew so that original can become its cause, and the "tls" field has to
      // be set again on the new object.
      return Error(e.kind(), e.message(), std::move(original)).with(kField, *e.field(kField));
    }
  }
  // libmariadb's own host-name check, and libpq's.
  if (says("Validation of SSL server certificate failed") || says("does not match host name")) {
    Error e = verify_error(Refusal::NameMismatch, host);
    return Error(e.kind(), e.message(), std::move(original)).with(kField, *e.field(kField));
  }
  if (says("SSL is required, but the server does not support it") || says("server does not support SSL")) {
    Error e = not_offered_error();
    return Error(e.kind(), e.message(), std::move(original)).with(kField, *e.field(kField));
  }
  return original;
}

// fd is borrowed: it is kept for the poll in unfit and not closed here. ssl is declared after ctx
// and is therefore destroyed before it.
struct Session::State {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  int fd = -1;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete; the header only declares State, and unique_ptr needs the
// full type to delete it.
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::handshake(int fd, const Settings& settings, const std::string& host,
                                                    const Context& ctx, Clock::time_point deadline) {
  auto context = client_context(settings);
  if (!context) return fail(context.error());
  auto state = std::make_unique<State>();
  state->ctx = std::move(*context);
  state->fd = fd;
  state->ssl.reset(SSL_new(state->ctx.get()));
  SSL* ssl = state->ssl.get();
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return fail(handshake_error(openssl_reason("out of memory")));
  const bool ip = is_ip_literal(host);
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  // Set before SSL_connect, so that the comparison is part of certificate verification and a
  // mismatch fails the handshake. Addresses and names are compared with different certificate
  // entries and need different calls. VerifyCa skips this, so there a certificate for another host
  // passes if its chain is trusted.
  if (settings.mode == Mode::VerifyFull) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (set != 1) return fail(handshake_error(openssl_reason("bad host name")));
  }
  // Each SSL_connect continues where the previous one stopped. The queue is emptied before each
  // attempt because SSL_get_error looks at it as well as at rc.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = wait_socket(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx, deadline); !st) {
        // A server speaking its plain protocol may wait for more of what
        // it takes for a command and never answer the greeting at all.
        const bool silent = BIO_number_read(SSL_get_rbio(ssl)) == 0;
        if (silent && !st.error().is(ErrorKind::Cancelled) && !parent_gone(ctx)) {
          return fail(std::move(Error(ErrorKind::Io, "服务器没有应答 TLS 握手，可能未启用 TLS")
                                    .with(kField, "not_offered")));
        }
        return fail(st.error());
      }
      continue;
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return fail(verify_error(refusal_of(verified), host, X509_verify_cert_error_string(verified)));
    }
    // When the connection simply ended, the queue is often empty and the first fallback supplies
    // the reason.
    const std::string reason = openssl_reason(
        err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ? "connection closed by server" : "handshake refused");
    // What a server that answers in its plain protocol looks like to a
    // TLS client: its bytes are no TLS record.
    if (reason == "wrong version number" || reason == "packet length too long" ||
        reason == "record layer failure") {
      return fail(not_offered_error());
    }
    return fail(handshake_error(reason));
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

// Want::Write can come back from a read, because the TLS layer may have to send something of its
// own first. The caller then waits for that event and calls read again.
Result<Session::Io> Session::read(char* buf, std::size_t size) {
  ERR_clear_error();
  std::size_t got = 0;
  if (SSL_read_ex(state_->ssl.get(), buf, size, &got) == 1) return Io{got, Want::None};
  // The _ex calls report failure as 0, which is the value SSL_get_error expects here.
  const int err = SSL_get_error(state_->ssl.get(), 0);
  if (err == SSL_ERROR_WANT_READ) return Io{0, Want::Read};
  if (err == SSL_ERROR_WANT_WRITE) return Io{0, Want::Write};
  if (err == SSL_ERROR_ZERO_RETURN) return Io{0, Want::Closed};
  if (err == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN) return fail(os_error(errno, "tls: read"));
  // The connection ended without TLS's closing message; it is reported as a close, like the
  // orderly one above.
  if (err == SSL_ERROR_SYSCALL) return Io{0, Want::Closed};
  return fail(session_error("read", openssl_reason("protocol error")));
}

// Partial writes are not enabled on the context, so success means that all size bytes were taken.
// After Want::Read or Want::Write the caller must repeat the call with the same buffer and size,
// since OpenSSL has already begun a record from them.
Result<Session::Io> Session::write(const char* buf, std::size_t size) {
  ERR_clear_error();
  std::size_t put = 0;
  if (SSL_write_ex(state_->ssl.get(), buf, size, &put) == 1) return Io{put, Want::None};
  const int err = SSL_get_error(state_->ssl.get(), 0);
  if (err == SSL_ERROR_WANT_READ) return Io{0, Want::Read};
  if (err == SSL_ERROR_WANT_WRITE) return Io{0, Want::Write};
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    // Saved at once, because the OpenSSL calls below can overwrite errno.
    const int write_errno = errno;
    // A server that refuses the client once the handshake is over (TLS 1.3
    // without the client certificate it demands) sends an alert and closes;
    // the first write can meet the closed socket before that alert was read.
    // The alert is still queued, so read it for the reason it gives.
    ERR_clear_error();
    char c = 0;
    std::size_t got = 0;
    // Only a protocol error can carry the alert. Any other outcome, even a byte that was read,
    // falls through to the errno of the write.
    if (SSL_read_ex(state_->ssl.get(), &c, 1, &got) != 1 && SSL_get_error(state_->ssl.get(), 0) == SSL_ERROR_SSL) {
      const std::string reason = openssl_reason("");
      if (reason.find("certificate required") != std::string::npos) return fail(client_certificate_required_error());
    }
    ERR_clear_error();
    return fail(os_error(write_errno, "tls: write"));
  }
  return fail(session_error("write", openssl_reason("connection closed")));
}

bool Session::unfit() {
  SSL* ssl = state_->ssl.get();
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so the poll below would
  // not show them.
  if (SSL_pending(ssl) > 0) return true;
  pollfd p{state_->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return false;
  // Readable: either housekeeping records (consumed by the peek, which then
  // wants more) or something real.
  ERR_clear_error();
  char c = 0;
  std::size_t got = 0;
  // A peek leaves application data in place while still processing TLS records on the way. If only
  // session tickets arrived, poll reports the socket readable, the peek uses them up and ends in
  // SSL_ERROR_WANT_READ, and the session counts as fit. A close gives a different error and makes
  // it unfit.
  if (SSL_peek_ex(ssl, &c, 1, &got) == 1) return true;
  const bool fit = SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return !fit;
}

// The texts are copied into strings, so the result may outlive the session.
SessionInfo Session::info() const {
  const SSL* ssl = state_->ssl.get();
  const char* cipher = SSL_get_cipher_name(ssl);
  return SessionInfo{SSL_get_version(ssl), cipher != nullptr ? cipher : ""};
}

}  // namespace lumio::tls
