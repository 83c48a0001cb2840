// The network address a saved connection is dialled at.
#pragma once

#include <string>

#include "model/connection.hpp"

namespace lumio::db {

// "host:port" for dialling: the host trimmed ("127.0.0.1" when blank), the
// port or the engine's default when 0 or less, IPv6 literals in brackets.
std::string host_port(const model::Connection& conn);

}  // namespace lumio::db
