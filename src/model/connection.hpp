// The saved connection in its three forms: as stored (Connection), as sent by
// the browser (ConnectionInput) and as shown to it (ConnectionView). Plain
// values; no I/O. The password only ever travels inward: ConnectionView has
// no password member.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "model/engine.hpp"
#include "tls/tls.hpp"
#include "model/ssh.hpp"

namespace lumio::model {

using Params = std::map<std::string, std::string>;
// An unset time (a record that was never stored) is nullopt.
using Time = std::optional<fmtx::Timestamp>;

struct ConnectionView;

// TLS to the server, as the browser sends it: the mode by name and PEM
// texts. A blank client key on an update keeps the stored one.
struct TlsInput {
  std::string mode;  // a tls::parse_mode name; blank is "off"
  std::string ca_cert;
  std::string client_cert;
  std::string client_key;

  // Checks the mode and each PEM text, in that order (ErrorKind::Invalid
  // with the user-facing text), trimming blanks around the PEM texts. The
  // pairing of certificate and key is checked by the caller once a stored
  // key may have been taken over (tls::check_client_pair).
  Result<tls::Settings> normalize() const;
};

// TLS as shown to the browser: everything but the client key, which is
// only ever reported as present.
struct TlsView {
  std::string mode;
  std::string ca_cert;
  std::string client_cert;
  bool has_client_key = false;
};

struct Connection {
  std::int64_t id = 0;  // 0 for a record that was never stored
  std::string name;
  Engine engine;
  std::string host;      // IPv6 literals without brackets
  int port = 0;          // 0 means the engine's default port
  std::string username;
  std::string password;  // replayed to the server exactly as sent
  std::string database;
  Params params;
  std::string description;
  tls::Settings tls;     // client_key replayed like the password, never shown
  SshTunnel ssh;
  Time created_at;
  Time updated_at;
  // Set only on the copy the pool manager dials through an SSH tunnel: the
  // Unix socket (for PostgreSQL its directory) that stands for host:port.
  // Never stored, never shown, never read from a request.
  std::string via_socket;

  // "host:port", the host as stored ("[host]:port" for an IPv6 literal,
  // typed with brackets or without), the engine's default port when port is
  // 0 or less.
  std::string addr() const;
  // The database with surrounding white space removed.
  std::string effective_database() const;
  ConnectionView view() const;
};

// The body of the create, update and validate requests; absent members are
// empty or 0.
struct ConnectionInput {
  std::string name;
  std::string engine;  // any alias parse_engine accepts
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string database;
  Params params;
  std::string description;
  TlsInput tls;
  SshTunnel ssh;

  // Trims and validates in place, in a fixed order, stopping at the first
  // failure (ErrorKind::Invalid with the user-facing text): name, engine,
  // host (blank becomes 127.0.0.1), port range (0 becomes the engine's
  // default), trims the other texts (never the password), rebuilds params,
  // then checks the ssh group (SshTunnel::normalize). The TLS settings are
  // checked after it, by TlsInput::normalize.
  Result<Engine> normalize();
};

struct ConnectionView {
  std::int64_t id = 0;
  std::string name;
  std::string engine;
  std::string host;
  int port = 0;
  std::string username;
  std::string database;
  Params params;
  std::string description;
  bool has_password = false;
  TlsView tls;
  SshView ssh;
  Time created_at;
  Time updated_at;
};

// {id, name, engine, host, port, username, database, params (always an
// object), description, has_password, tls {mode, ca_cert, client_cert,
// has_client_key}, created_at, updated_at}; times in
// object), description, has_password, ssh, created_at, updated_at}; times in
// RFC 3339 with their offset, fraction digits only when present.
void to_json(nlohmann::ordered_json& j, const ConnectionView& v);
void to_json(nlohmann::json& j, const ConnectionView& v);

// Reads a decoded request body into an input the way a lenient JSON decoder
// does: unknown members are ignored, null members stay empty, a member of
// the wrong type fails (ErrorKind::Invalid, decoder-style message) and so
// does a body that is not an object.
Result<ConnectionInput> connection_input_from_json(const nlohmann::json& j);

// "2006-01-02T15:04:05.999999999Z07:00" form of a stored time; an unset time
// prints as the zero instant "0001-01-01T00:00:00Z".
std::string format_time(const Time& t);

}  // namespace lumio::model
