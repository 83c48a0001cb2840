#include "db/tunnel.hpp"

#include "db/address.hpp"

namespace lumio::db {

Result<Route> route_to(const Context& ctx, const model::Connection& conn, HostKeyTrust trust) {
  Route route{conn, nullptr};
  if (!conn.ssh.enabled) return route;
  // Through the tunnel the drivers reach a local socket, where libpq never
  // starts TLS: the mode asked for would be dropped without a word, so the
  // combination is refused (for every engine until each is proven).
  if (conn.tls.mode != tls::Mode::Off) {
    return fail(ErrorKind::Invalid, "SSH 隧道暂不能与 TLS 同时使用，请关闭其中一项后再试");
  }
  if (trust == HostKeyTrust::Pinned && conn.ssh.host_key.empty()) {
    return fail(ErrorKind::Connect, std::string(kHostKeyUnconfirmed));
  }
  ssh::TunnelOptions o;
  o.host = conn.ssh.host;
  o.port = conn.ssh.port > 0 ? conn.ssh.port : 22;
  o.user = conn.ssh.user;
  if (conn.ssh.auth == model::kSshAuthKey) {
    o.private_key = conn.ssh.private_key;
    o.passphrase = conn.ssh.passphrase;
    if (o.private_key.empty()) return fail(ErrorKind::Connect, "SSH 认证方式为私钥，但没有保存私钥");
  } else {
    o.password = conn.ssh.password;
  }
  o.host_key = conn.ssh.host_key;
  o.target_host = dial_host(conn);
  o.target_port = dial_port(conn);
  // libpq finds a server's socket by its port inside the directory it is
  // given as the host.
  const bool postgres = conn.engine.value() == model::Engine::postgres().value();
  o.socket_name = postgres ? ".s.PGSQL." + std::to_string(o.target_port) : "tunnel.sock";
  auto tunnel = ssh::Tunnel::open(ctx, std::move(o));
  if (!tunnel) return fail(tunnel.error());
  route.conn.via_socket = postgres ? (*tunnel)->socket_dir() : (*tunnel)->socket_path();
  route.tunnel = std::move(*tunnel);
  return route;
}

}  // namespace lumio::db
