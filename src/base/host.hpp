// Host and port as dialled and shown: IPv6 literals are bracketed exactly
// once in "host:port" text, whether the host was typed with brackets or not.
#pragma once

#include <string>
#include <string_view>

namespace lumio::net {

// The host without the brackets of an IPv6 literal ("[::1]" gives "::1");
// anything else unchanged.
std::string_view bare_host(std::string_view host);

// True for a host that must be bracketed in "host:port" (it contains ':').
bool is_ipv6_literal(std::string_view host);

// "host:port", with "[host]:port" for IPv6 literals: "::1" and "[::1]"
// both give "[::1]:5432".
std::string join_host_port(std::string_view host, int port);

}  // namespace lumio::net
