// The "mysql" driver's connection text, a URI whose parts are
// percent-encoded (so any user name or password survives):
//
//   mysql://USER:PASSWORD@HOST:PORT/DATABASE?timeout=10s&loc=Local&charset=utf8mb4&sql_mode=ANSI
//
// TCP, unless unix_socket is given. Parameters, in order of appearance:
//   unix_socket  a Unix socket to connect through instead of the address
//              (which still names the server in messages); set by the pool
//              manager for an SSH tunnel, never taken from saved parameters
//   timeout    dial (and handshake) time-out, a duration with unit suffixes ("10s",
//              "500ms"); default 10s
//   loc        "Local" (default) or "UTC": the zone DATE/DATETIME/TIMESTAMP
//              values are read in and time arguments are written in
//   charset    the connection character set (client default when absent)
//   collation  the connection collation (implies its character set)
//   parseTime  accepted for compatibility; times are always parsed
//   tls        "off" (default), "required", "verify-ca" or "verify-full"
//   tls-ca, tls-cert, tls-key
//              PEM texts: the CA to verify the server with (none: the
//              system's trusted CAs), a client certificate and its key
//   anything else: a session variable, set after connecting with
//              SET SESSION name = value. The name must be an identifier; the
//              value is sent as a number when it is one, else as a string
//              literal escaped by the client (surrounding single quotes in
//              the value are taken as the literal's own quotes). Variables
//              that change the connection's character set are refused:
//              arguments are escaped in the character set the client knows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tls/tls.hpp"

namespace lumio::sql::drivers {

struct MysqlConfig {
  std::string address;   // "host:port", "[v6]:port" or "host" (port 3306)
  std::string user;
  std::string password;  // exactly as given
  std::string database;  // empty: none selected
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  bool local_time = true;  // false: UTC
  std::string charset;
  std::string collation;
  std::string unix_socket;  // empty: TCP to address
  std::vector<std::pair<std::string, std::string>> variables;  // session variables, in order
  tls::Settings tls;
};

// The URI form; never fails. Parameters with an empty name are left out.
std::string format_mysql_dsn(const MysqlConfig& config);
// Kind Invalid with a message that never repeats the password.
Result<MysqlConfig> parse_mysql_dsn(std::string_view dsn);
// "host" and port of an address as MysqlConfig accepts it.
Result<std::pair<std::string, unsigned>> split_mysql_address(std::string_view address);

}  // namespace lumio::sql::drivers
