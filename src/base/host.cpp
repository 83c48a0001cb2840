#include "base/host.hpp"

namespace lumio::net {

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ipv6_literal(std::string_view host) { return bare_host(host).find(':') != std::string_view::npos; }

std::string join_host_port(std::string_view host, int port) {
  const std::string_view bare = bare_host(host);
  std::string out;
  if (is_ipv6_literal(bare)) {
    out.append("[").append(bare).append("]");
  } else {
    out.append(bare);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace lumio::net
