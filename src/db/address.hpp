// The network address a saved connection is dialled at.
#pragma once

#include <string>

#include "model/connection.hpp"

namespace lumio::db {

// The host to dial: trimmed, without the brackets of an IPv6 literal typed
// as "[::1]", "127.0.0.1" when blank.
std::string dial_host(const model::Connection& conn);
// The saved port, or the engine's default when 0 or less.
int dial_port(const model::Connection& conn);

// "host:port" for dialling and for messages: dial_host and dial_port, IPv6
// literals in brackets exactly once ("[::1]:6379").
std::string host_port(const model::Connection& conn);

}  // namespace lumio::db
