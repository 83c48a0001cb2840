#include "db/address.hpp"

#include "base/host.hpp"
#include "base/text.hpp"

namespace lumio::db {

std::string dial_host(const model::Connection& conn) {
  std::string host(net::bare_host(text::trim_space(conn.host)));
  return host.empty() ? "127.0.0.1" : host;
}

int dial_port(const model::Connection& conn) { return conn.port > 0 ? conn.port : conn.engine.default_port(); }

std::string host_port(const model::Connection& conn) { return net::join_host_port(dial_host(conn), dial_port(conn)); }

}  // namespace lumio::db
