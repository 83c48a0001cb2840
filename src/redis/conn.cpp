// Non-blocking socket I/O with poll() in short slices, so a cancelled
// Context is noticed promptly even without a deadline.
#include "redis/conn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace lumio::redis {

namespace {

using Clock = Conn::Clock;
using namespace std::chrono_literals;

// Longest single poll(); bounds how late a cancellation is seen.
constexpr auto kSlice = 20ms;
// Size of the stack buffer in read_reply; a longer reply is gathered by the parser over several
// reads.
constexpr std::size_t kReadChunk = 64 * 1024;

Error timeout_error(std::string_view op, const std::string& address) {
  // The "timeout" field is what sets an expired I/O deadline apart from other failures of kind Io.
  return Error(ErrorKind::Io, "redis: " + std::string(op) + " " + address + ": i/o timeout").with("timeout", "1");
}

// Waits for `events` on fd until io_deadline or ctx ends. ctx errors win, so
// a caller's deadline reads as DeadlineExceeded rather than an I/O time-out.
Status wait_fd(int fd, const Context& ctx, short events, Clock::time_point io_deadline, std::string_view op,
               const std::string& address) {
  for (;;) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    auto now = Clock::now();
    if (now >= io_deadline) return fail(timeout_error(op, address));
    // Sleeps until the nearest limit: with 7 ms left before io_deadline, poll waits at most 7 ms
    // instead of 20. When a slice passes without an event, the loop goes round and checks ctx and
    // the deadline again.
    auto slice = std::min<Clock::duration>({kSlice, io_deadline - now, ctx.remaining(kSlice)});
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin without sleeping until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd, events, 0};
    // A negative time-out would make poll wait forever, so it is held at 0 or above.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "redis: poll"));
    }
    // Error and hang-up events also end the wait as ready; the caller's next send, recv or
    // SO_ERROR query then reports the actual cause.
    if (rc > 0) return {};
  }
}

std::string lowered_strerror(int errnum) {
  Error e = os_error(errnum);
  return e.message();
}

}  // namespace

Error not_sent(Error e) { return std::move(e.with("not_sent", "1")); }

bool is_not_sent(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    // Only the presence of the field counts, not its value.
    if (at->field("not_sent") != nullptr) return true;
  }
  return false;
}

Result<std::pair<std::string, std::string>> split_address(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    // For "[::1]:6379" the bracket is found at 4, giving host "::1" and port "6379". The brackets
    // are dropped because the resolver expects the bare literal.
    auto close = address.find("]:");
    if (close == std::string::npos || close + 2 >= address.size())
      return fail(ErrorKind::Invalid, "redis: bad address " + text::quote(address));
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  // The second test rejects "host:", whose port is empty. Whether the port is a number is left to
  // the resolver.
  if (colon == std::string::npos || colon + 1 >= address.size())
    return fail(ErrorKind::Invalid, "redis: address " + text::quote(address) + ": missing port");
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

Conn::Conn(int fd, std::string address, const Limits& limits)
    : fd_(fd), address_(std::move(address)), parser_(limits) {}

Conn::~Conn() {
  tls_.reset();  // before the socket under it
  if (fd_ >= 0) ::close(fd_);
}

Status Conn::start_tls(const Context& ctx, const tls::Settings& settings, Clock::time_point deadline) {
  // The name to verify comes from address_, so over a Unix socket it is still the server's host
  // and not the socket path.
  auto parts = split_address(address_);
  if (!parts) return fail(parts.error());
  auto session = tls::Session::handshake(fd_, settings, parts->first, ctx, deadline);
  if (!session) return fail(session.error());
  // Set only after a successful handshake; from here on send_some, recv_some and reusable take
  // their TLS branch.
  tls_ = std::move(*session);
  return {};
}

std::optional<tls::SessionInfo> Conn::tls_info() const {
  if (!tls_) return std::nullopt;
  return tls_->info();
}

Result<tls::Session::Io> Conn::send_some(const char* data, std::size_t size) {
  using Io = tls::Session::Io;
  using Want = tls::Session::Want;
  // A session may ask for either readiness, since TLS can need to read before it can write;
  // write_all waits for whichever it names.
  if (tls_) return tls_->write(data, size);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return Io{static_cast<std::size_t>(n), Want::None};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io{0, Want::Write};
    // A return of 0 does not set errno, so EPIPE stands in for it.
    return fail(io_error("write", n < 0 ? errno : EPIPE));
  }
}

Result<tls::Session::Io> Conn::recv_some(char* buf, std::size_t size) {
  using Io = tls::Session::Io;
  using Want = tls::Session::Want;
  if (tls_) return tls_->read(buf, size);
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n > 0) return Io{static_cast<std::size_t>(n), Want::None};
    // The peer's orderly end of stream is reported as a state, not an error; read_reply turns it
    // into a failure.
    if (n == 0) return Io{0, Want::Closed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io{0, Want::Read};
    return fail(io_error("read", errno));
  }
}

Error Conn::io_error(std::string_view op, int errnum) const {
  return Error(ErrorKind::Io, "redis: " + std::string(op) + " " + address_ + ": " + lowered_strerror(errnum))
      .with("errno", std::to_string(errnum));
}

Status Conn::wait(const Context& ctx, short events, Clock::time_point io_deadline, std::string_view op) {
  return wait_fd(fd_, ctx, events, io_deadline, op, address_);
}

Result<std::unique_ptr<Conn>> Conn::dial(const Context& ctx, const std::string& address, Clock::time_point deadline,
                                         const Limits& limits) {
  // Checked before the lookup because getaddrinfo blocks and does not notice ctx.
  if (auto e = ctx.err()) return fail(std::move(*e));
  auto parts = split_address(address);
  if (!parts) return fail(parts.error());
  const auto& [host, port] = *parts;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be numeric; a service name fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    return fail(ErrorKind::Io, "redis: dial tcp " + address + ": lookup " + host + ": " + ::gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  // Each address that fails replaces this, so the caller sees the failure of the last one tried.
  Error last(ErrorKind::Io, "redis: dial tcp " + address + ": no address");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = os_error(errno, "redis: socket");
      continue;
    }
    // The Conn owns fd from here, so each continue or return below closes it through the
    // destructor.
    std::unique_ptr<Conn> conn(new Conn(fd, address, limits));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = conn->io_error("dial tcp", errno);
      continue;
    }
    if (rc != 0) {
      auto ready = wait_fd(fd, ctx, POLLOUT, deadline, "dial tcp", address);
      if (!ready) {
        // A failure from ctx ends the whole dial, while an I/O failure moves on to the next
        // address. The deadline is shared by all addresses and does not start afresh for each.
        if (!ready.error().is(ErrorKind::Io)) return fail(ready.error());
        last = ready.error();
        continue;
      }
      // Writable only means that the connection attempt has finished. SO_ERROR tells how: 0 is
      // connected, anything else is the errno of the refusal.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = conn->io_error("dial tcp", soerr);
        continue;
      }
    }
    // Without TCP_NODELAY a small command could be held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return conn;
  }
  return fail(std::move(last));
}

Result<std::unique_ptr<Conn>> Conn::dial_unix(const Context& ctx, const std::string& path, const std::string& address,
                                              Clock::time_point deadline, const Limits& limits) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes: with the 108
  // bytes of sun_path on Linux, 107 is the longest accepted.
  if (path.size() >= sizeof sa.sun_path) return fail(ErrorKind::Invalid, "redis: socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno, "redis: socket"));
  std::unique_ptr<Conn> conn(new Conn(fd, address, limits));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(conn->io_error("dial", errno));
    auto ready = wait_fd(fd, ctx, POLLOUT, deadline, "dial", address);
    if (!ready) return fail(ready.error());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(conn->io_error("dial", soerr));
  }
  return conn;
}

Status Conn::write_all(const Context& ctx, std::string_view data, Clock::time_point io_deadline) {
  using Want = tls::Session::Want;
  // A TLS record may leave the socket in part before a write reports that
  // it must wait: on a session, any attempt counts as sent.
  bool sent_any = false;
  // Marks a failure not_sent only while nothing has gone out. On a plain socket, a time-out before
  // the first byte is marked; after 40 of 100 bytes it is not, since the server may already hold
  // complete commands from a pipeline.
  auto failed = [&](Error e) { return fail(sent_any ? std::move(e) : not_sent(std::move(e))); };
  while (!data.empty()) {
    auto io = send_some(data.data(), data.size());
    if (tls_) sent_any = true;
    if (!io) return failed(std::move(io.error()));
    if (io->bytes > 0) {
      sent_any = true;
      data.remove_prefix(io->bytes);
      continue;
    }
    // Waits with the same io_deadline on each round, so the limit covers the whole write and not
    // each piece.
    auto ready = wait(ctx, io->want == Want::Read ? POLLIN : POLLOUT, io_deadline, "write");
    if (!ready) return failed(std::move(ready.error()));
  }
  return {};
}

Result<Value> Conn::read_reply(const Context& ctx, Clock::time_point io_deadline, bool skip_push) {
  using Want = tls::Session::Want;
  char chunk[kReadChunk];
  for (;;) {
    // The parser is asked before the socket: one read may have brought several pipeline replies,
    // and waiting for more bytes while a complete reply is buffered could block until the
    // deadline.
    auto parsed = parser_.next();
    if (!parsed) return fail(parsed.error());
    if (*parsed) {
      // Goes back to the parser rather than the socket, as the real reply may already be buffered
      // behind the push message.
      if (skip_push && (*parsed)->kind() == Kind::Push) continue;
      return std::move(**parsed);
    }
    auto io = recv_some(chunk, sizeof chunk);
    if (!io) return fail(io.error());
    if (io->bytes > 0) {
      parser_.feed(std::string_view(chunk, io->bytes));
      // A long reply keeps the socket readable, so the waits below may never
      // run: the caller's deadline and a cancellation are checked here too.
      if (auto e = ctx.err()) return fail(std::move(*e));
      continue;
    }
    if (io->want == Want::Closed) return fail(ErrorKind::Io, "redis: read " + address_ + ": connection closed by server");
    // A session may need to write before it can go on reading. The io_deadline is looked at only
    // in this wait, so it limits silence and not a reply that keeps arriving.
    auto ready = wait(ctx, io->want == Want::Write ? POLLOUT : POLLIN, io_deadline, "read");
    if (!ready) return fail(ready.error());
  }
}

bool Conn::reusable() const {
  // Bytes left in the parser would be taken as the answer to the next command, putting each later
  // reply one off.
  if (!parser_.idle()) return false;
  // Raw readability proves nothing under TLS, where a server may send records such as session
  // tickets unasked, so the session judges for itself.
  if (tls_) return !tls_->unfit();
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out makes this a pure check. A poll error gives -1 and so counts as unfit too.
  int rc = ::poll(&p, 1, 0);
  // Readable with nothing asked means EOF, a reset or stray bytes: all unfit.
  return rc == 0;
}

}  // namespace lumio::redis
