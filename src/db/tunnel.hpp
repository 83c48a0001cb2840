// A saved connection's way to its server: directly, or through the SSH
// tunnel of its "ssh" group. Pools and Redis clients dial the connection
// this returns; the tunnel lives as long as the pool or client that keeps it.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/connection.hpp"
#include "ssh/tunnel.hpp"

namespace lumio::db {

// Whether a bastion whose host key was never pinned may be used.
enum class HostKeyTrust {
  // Only a pinned key is accepted; without a pin the tunnel is not opened
  // ("SSH 主机指纹尚未确认…"). Every pool and client the pages use.
  Pinned,
  // A pinned key must still match, but with no pin any key is taken and
  // reported: the connection test, whose answer shows the key for pinning.
  ReportUnpinned,
};

inline constexpr std::string_view kHostKeyUnconfirmed =
    "SSH 主机指纹尚未确认：请先在连接设置中测试连接，核对指纹后保存";

struct Route {
  model::Connection conn;               // what the drivers dial (via_socket set through a tunnel)
  std::shared_ptr<ssh::Tunnel> tunnel;  // null without one
};

// Without a tunnel: the connection as it is. With one: opens it within ctx
// (and the tunnel's own 10 s) to the connection's host and port as the
// bastion sees them. Failures are the tunnel's (kind Connect), unwrapped.
Result<Route> route_to(const Context& ctx, const model::Connection& conn, HostKeyTrust trust);

}  // namespace lumio::db
