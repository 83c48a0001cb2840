// TLS to database servers: the modes a saved connection can ask for, checks
// of the PEM texts an operator pastes, the messages that say why a server
// was refused, and a client session over a non-blocking socket for the
// clients lumio speaks itself (Redis, and the PostgreSQL certificate probe).
//
// Certificates and keys only ever arrive as PEM text (never file names an
// operator could point at other files of this host); nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lumio::tls {

// off: plain TCP. required: encrypted, the server's certificate not checked.
// verify-ca: the certificate must chain to the CA (the system's trusted CAs
// when none is given). verify-full: that, and it must name the host dialled.
enum class Mode { Off, Required, VerifyCa, VerifyFull };

// "off", "required", "verify-ca", "verify-full".
std::string_view mode_name(Mode mode);
// Those names, ignoring blanks around and ASCII case; a blank text is Off.
std::optional<Mode> parse_mode(std::string_view text);
inline bool verifies(Mode mode) { return mode == Mode::VerifyCa || mode == Mode::VerifyFull; }

// Longest PEM text accepted for any one of the three fields.
inline constexpr std::size_t kMaxPemBytes = 64 * 1024;

// Checks of pasted PEM texts; kind Invalid with the text shown to the user.
// A blank text passes (nothing given).
Status check_ca_certificates(std::string_view pem);     // one or more certificates
Status check_client_certificate(std::string_view pem);  // a certificate, maybe followed by its chain
Status check_client_key(std::string_view pem);          // an unencrypted private key
// Both or neither, and the key must belong to the certificate.
Status check_client_pair(std::string_view cert, std::string_view key);

// What a client needs to set up TLS to one server.
struct Settings {
  Mode mode = Mode::Off;
  std::string ca_cert;      // PEM; blank: the system's trusted CAs
  std::string client_cert;  // PEM; blank: no client certificate
  std::string client_key;   // PEM; secret
};

// The protocol and cipher a session agreed on ("TLSv1.3",
// "TLS_AES_256_GCM_SHA384").
struct SessionInfo {
  std::string version;
  std::string cipher;
};

// Why a server's certificate was refused, as the error fields "tls" name it.
enum class Refusal { UnknownCa, NameMismatch, Expired, NotYetValid, Other };

// Field "tls" of every error made below: "unknown_ca", "name_mismatch",
// "expired", "not_yet_valid", "verify_failed", "not_offered" (the server
// answered in the clear, or not at all), "handshake", "client_cert_required",
// "session" (a session that failed after its handshake).
inline constexpr const char* kField = "tls";

// The refusal of an OpenSSL verification result (X509_V_ERR_*).
Refusal refusal_of(long verify_result);
// "TLS 证书校验失败: ..." naming the refusal; kind Io, field "tls".
Error verify_error(Refusal refusal, std::string_view host, std::string_view detail = {});
// The server answered that it does not speak TLS; kind Io, field "tls".
Error not_offered_error();
// Any other failed handshake, with OpenSSL's reason; kind Io, field "tls".
Error handshake_error(std::string_view reason);
// The server demands a client certificate and none was given; field
// "client_cert_required".
Error client_certificate_required_error();

// A client library's failure to connect, said in the terms above when its
// text names a refused certificate (libmariadb and libpq repeat OpenSSL's
// verification texts, or their own for a host-name mismatch) or a server
// without TLS; the library's error stays reachable as the cause. Any other
// error comes back unchanged. `host` is the host dialled.
Error explain_failure(Error original, std::string_view host);

// One client TLS session on a connected non-blocking socket that the caller
// keeps owning. Not thread-safe: used by one thread at a time, like the
// socket under it.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs the handshake before `deadline` (and within ctx). `host` is the
  // name or address dialled: sent as SNI when it is a name, and what
  // verify-full compares the certificate with. Verification failures are
  // verify_error()s; a closed or refused handshake a handshake_error().
  static Result<std::unique_ptr<Session>> handshake(int fd, const Settings& settings, const std::string& host,
                                                    const Context& ctx, Clock::time_point deadline);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Outcome of one non-blocking read or write: bytes moved (> 0), or a
  // wait for the socket to become readable / writable, or the peer's
  // orderly close (reads only).
  enum class Want { None, Read, Write, Closed };
  struct Io {
    std::size_t bytes = 0;
    Want want = Want::None;
  };
  Result<Io> read(char* buf, std::size_t size);
  Result<Io> write(const char* buf, std::size_t size);
  // True when the session is unfit for a next request: bytes the server
  // sent unasked are waiting, or it closed the connection. A socket that is
  // readable only for TLS housekeeping (session tickets) is fit. Does not
  // block.
  bool unfit();

  SessionInfo info() const;

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumio::tls
