// A TCP relay between this process and a test server, on a port of its own,
// that can be told to stop answering: the way the suites make a server go
// silent (a dead network path, a frozen host) without touching the shared
// test servers. One thread; its own descriptors are counted by descriptors()
// so that tests can tell them from the process's other ones.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumio::testing {

class TcpProxy {
 public:
  // Listens on `listen_host` ("127.0.0.1" or "::1") at a free port and relays
  // every connection to target_host:target_port.
  TcpProxy(const std::string& listen_host, const std::string& target_host, int target_port)
      : target_(resolve(target_host, target_port)) {
    const sockaddr_storage local = resolve(listen_host, 0);
    listener_ = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t len = local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&local), len) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("tcp proxy: cannot listen on " + listen_host + ": " + std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~TcpProxy() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listener_);
    ::close(wake_);
  }

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // From now on nothing moves: bytes in either direction stay where they
  // are, and new connections wait in the listen queue, never accepted (the
  // kernel completes their handshake, so a client meets a server that never
  // speaks). Returns once the relay has stopped.
  void go_silent() {
    std::unique_lock lock(mu_);
    silent_ = true;
    const std::uint64_t asked = ++asked_;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [&] { return seen_ >= asked; });
  }

  // Relays the next bytes a client sends, then goes silent: the server gets
  // the statement and runs it, but its answer never arrives.
  void go_silent_after_next_request() {
    std::lock_guard lock(mu_);
    silence_after_request_ = true;
  }

  // Descriptors the relay holds right now (constant while it is silent).
  int descriptors() const {
    std::lock_guard lock(mu_);
    return 2 + 2 * static_cast<int>(pairs_.size());
  }

 private:
  static sockaddr_storage resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
      throw std::runtime_error("tcp proxy: bad address " + host);
    sockaddr_storage out{};
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return out;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t len = target_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target_), len) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    std::lock_guard lock(mu_);
    pairs_.emplace_back(client, server);
  }

  void run() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        seen_ = asked_;
        cv_.notify_all();
        if (!silent_) {
          fds.push_back({listener_, POLLIN, 0});
          for (const auto& [client, server] : pairs_) {
            fds.push_back({client, POLLIN, 0});
            fds.push_back({server, POLLIN, 0});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
        continue;
      }
      if (fds[1].revents != 0) accept_one();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::lock_guard lock(mu_);
        if (silent_) break;
        const std::size_t pair = (i - 2) / 2;
        const bool from_client = (i - 2) % 2 == 0;
        auto [client, server] = pairs_[pair];
        const int from = from_client ? client : server;
        const int to = from_client ? server : client;
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(n))) {
          ::close(client);
          ::close(server);
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(pair));
          break;  // the poll list no longer matches the pairs
        }
        if (from_client && silence_after_request_) silent_ = true;
      }
    }
  }

  const sockaddr_storage target_;
  int listener_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<std::pair<int, int>> pairs_;  // client side, server side
  bool silent_ = false;
  bool silence_after_request_ = false;
  bool stop_ = false;
  std::uint64_t asked_ = 0;
  std::uint64_t seen_ = 0;
};

}  // namespace lumio::testing
