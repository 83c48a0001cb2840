#include "sql/drivers/pg_tls_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers {

namespace {

using namespace std::chrono_literals;

// Length 8, then the SSLRequest code 80877103 (1234 << 16 | 5679).
constexpr unsigned char kSslRequest[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
// The probe only explains a failure already reported; it never waits long.
constexpr auto kProbeLimit = 5s;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected non-blocking socket to the first address that answers.
bool dial(Fd& out, const std::string& host, const std::string& port, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      auto ready = wait_fd(fd.fd, POLLOUT, ctx);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (!ready || ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) continue;
    }
    std::swap(out.fd, fd.fd);
    return true;
  }
  return false;
}

}  // namespace

std::optional<Error> probe_pg_certificate(const std::string& host, const std::string& port,
                                          const tls::Settings& settings, const Context& parent) {
  const Context ctx = parent.with_timeout(kProbeLimit);
  Fd fd;
  if (!dial(fd, host, port, ctx)) return std::nullopt;
  if (::send(fd.fd, kSslRequest, sizeof kSslRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSslRequest)) {
    return std::nullopt;
  }
  if (!wait_fd(fd.fd, POLLIN, ctx)) return std::nullopt;
  char answer = 0;
  if (::recv(fd.fd, &answer, 1, 0) != 1 || answer != 'S') return std::nullopt;
  auto session = tls::Session::handshake(fd.fd, settings, host, ctx, tls::Session::Clock::now() + kProbeLimit);
  if (session || session.error().field(tls::kField) == nullptr) return std::nullopt;
  const std::string& why = *session.error().field(tls::kField);
  if (why == "handshake" || why == "not_offered") return std::nullopt;
  return session.error();
}

}  // namespace lumio::sql::drivers
