#include "db/address.hpp"

#include "base/text.hpp"

namespace lumio::db {

std::string host_port(const model::Connection& conn) {
  std::string host(text::trim_space(conn.host));
  if (host.empty()) host = "127.0.0.1";
  const int port = conn.port > 0 ? conn.port : conn.engine.default_port();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace lumio::db
