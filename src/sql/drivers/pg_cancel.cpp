#include "sql/drivers/pg_cancel.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.hpp"
#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers {

namespace {

// The leading fields of libpq's PGcancel (struct pg_cancel and SockAddr in
// the internal headers libpq-int.h and libpq/pqcomm.h that libpq-dev installs;
// the same from PostgreSQL 9.x to 17): the server's address, the backend's
// process id and its cancel key. They are read only after they check out
// against what the public API says (the process id, the address family and
// length), and only for library versions known to have this layout.
struct PgCancelHead {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;
  int be_pid;
  int be_key;
};

constexpr std::int32_t kCancelRequestCode = 80877102;  // 1234 << 16 | 5678

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void put_be32(unsigned char* at, std::int32_t v) {
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
  std::memcpy(at, &n, sizeof n);
}

}  // namespace

std::optional<PgCancelKey> pg_cancel_key(PGconn* conn) {
  const int version = PQlibVersion();
  if (version < 90000 || version >= 180000) return std::nullopt;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return std::nullopt;
  PgCancelHead head{};
  std::memcpy(&head, cancel, sizeof head);
  PQfreeCancel(cancel);
  if (head.be_pid != PQbackendPID(conn) || head.raddr.salen != peer_len ||
      head.raddr.addr.ss_family != peer.ss_family)
    return std::nullopt;
  PgCancelKey key;
  key.addr = head.raddr.addr;
  key.addr_len = head.raddr.salen;
  key.pid = head.be_pid;
  key.secret = head.be_key;
  return key;
}

bool send_pg_cancel(const PgCancelKey& key, std::chrono::milliseconds limit) {
  const Context ctx = Context::background().with_timeout(limit);
  Socket s(::socket(key.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&key.addr), key.addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    auto w = wait_fd(s.fd(), POLLOUT, ctx);
    if (!w) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  unsigned char packet[16];
  put_be32(packet, sizeof packet);
  put_be32(packet + 4, kCancelRequestCode);
  put_be32(packet + 8, key.pid);
  put_be32(packet + 12, key.secret);
  std::size_t sent = 0;
  while (sent < sizeof packet) {
    const ssize_t n = ::send(s.fd(), packet + sent, sizeof packet - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(s.fd(), POLLOUT, ctx)) return false;
      continue;
    }
    return false;
  }
  // The server answers nothing; it closes the connection once the request
  // is handled, so the statement has been told to stop when this returns.
  for (;;) {
    if (!wait_fd(s.fd(), POLLIN, ctx)) return false;
    char buf[64];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET;
  }
}

}  // namespace lumio::sql::drivers
