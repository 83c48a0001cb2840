// libpq 15 reports a refused server certificate only as "certificate verify
// failed", without OpenSSL's reason. To tell the user whether the CA is
// unknown, the certificate expired or names another host, the driver then
// repeats the start of the handshake itself: a TCP connection, the
// SSLRequest packet, and a TLS handshake with the same CA, which fails the
// same way and says why. No credentials are sent on it.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tls/tls.hpp"

namespace lumio::sql::drivers {

// The verification error (tls::verify_error) a handshake with `settings`
// to host:port runs into; nullopt when the probe could not tell (the
// server was unreachable, answered without TLS, or accepted the handshake).
std::optional<Error> probe_pg_certificate(const std::string& host, const std::string& port,
                                          const tls::Settings& settings, const Context& ctx);

}  // namespace lumio::sql::drivers
