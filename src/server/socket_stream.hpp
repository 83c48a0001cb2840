// The socket under the HTTP transport: a non-blocking descriptor shown to
// Beast as a blocking stream with read deadlines and a stall limit, and the
// shared handle that closes it once. Included by transport.cpp only (Beast
// costs seconds per translation unit).
#pragma once

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace lumio::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(), -1 for none.
inline int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// Milliseconds for one wait on the socket: until the deadline, and no longer
// than the stall limit (each wait starts after the last byte that moved).
inline int wait_timeout(std::optional<Clock::time_point> deadline, std::chrono::milliseconds stall) {
  if (stall.count() > 0) {
    auto until = Clock::now() + stall;
    if (!deadline || until < *deadline) deadline = until;
  }
  return poll_timeout(deadline);
}

// A non-blocking socket shown to Beast as a blocking stream whose reads give
// up at a deadline. Beast loops over read_some internally, so the deadline
// must live here rather than in a poll() before each Beast call. Every wait,
// read or write, also gives up after the stall limit without progress;
// body reads follow a byte-rate rule instead (set_read_rate).
class PollStream {
 public:
  // `waiting`, when given, is true exactly while a read waits for the
  // client's next bytes (others look at it to tell a client that keeps a
  // request hanging from one whose bytes are merely not read yet).
  PollStream(int fd, std::chrono::milliseconds stall, std::atomic<bool>* waiting = nullptr)
      : fd_(fd), stall_(stall), waiting_(waiting) {}

  void set_read_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // From now on reads must bring at least `min_bytes` in every `window` of
  // time spent waiting on the client (in place of the stall limit); the count
  // starts afresh. A window of zero or less ends the rule.
  void set_read_rate(std::chrono::milliseconds window, std::size_t min_bytes) {
    rate_window_ = window;
    rate_min_ = min_bytes;
    rate_bytes_ = 0;
    rate_waited_ = Clock::duration::zero();
  }
  // Whether a write gave up because the client accepted nothing.
  bool write_stalled() const { return write_stalled_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          count_received(static_cast<std::size_t>(n));
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        const bool rated = rate_window_.count() > 0;
        int timeout;
        if (rated) {
          // Only time spent here counts: the handler's work between two
          // reads is not the client's delay.
          const Clock::duration left = rate_window_ - rate_waited_;
          if (left <= Clock::duration::zero()) {
            ec = beast::error::timeout;
            return 0;
          }
          const Clock::time_point until = Clock::now() + left;
          timeout = poll_timeout(deadline_ && *deadline_ < until ? *deadline_ : until);
        } else {
          timeout = wait_timeout(deadline_, stall_);
        }
        pollfd p{fd_, POLLIN, 0};
        const Clock::time_point waited_from = Clock::now();
        if (waiting_) waiting_->store(true);
        int r = ::poll(&p, 1, timeout);
        if (waiting_) waiting_->store(false);
        if (rated) rate_waited_ += Clock::now() - waited_from;
        if (r == 0) {
          ec = beast::error::timeout;
          return 0;
        }
        if (r < 0 && errno != EINTR) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Writes have no total time limit (downloads and event streams run long),
  // only the stall limit between two accepted bytes.
  //
  // The buffers go out in one call (a gathering write): a response's header
  // and body, or a chunk's size line, data and end, would otherwise cost one
  // system call and, with TCP_NODELAY, one packet each.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxGather];
    std::size_t count = 0;
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end && count < kMaxGather; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      while (true) {
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
          sent_ += static_cast<std::uint64_t>(n);
          return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        if (stall_.count() <= 0) {
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            ec = beast::error_code(errno, beast::system_category());
            return 0;
          }
          continue;
        }
        // The stall clock runs from the last byte the client acknowledged,
        // not from the last wake-up: the kernel also reports room when the
        // send buffer merely grows, and reports it only once much of the
        // buffer is free, so a slow reader may drain it for longer than the
        // limit without waking us, and a dead one may wake us without any.
        // Hence short waits, each followed by a fresh look at the count.
        const std::uint64_t acked = acknowledged();
        const auto now = Clock::now();
        if (!stall_since_ || acked != acked_at_stall_) {
          stall_since_ = now;
          acked_at_stall_ = acked;
        }
        const auto deadline = *stall_since_ + stall_;
        if (now >= deadline) {
          write_stalled_ = true;
          ec = beast::error::timeout;
          return 0;
        }
        const auto slice = std::max<std::chrono::milliseconds>(stall_ / 10, std::chrono::milliseconds(10));
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, poll_timeout(std::min(deadline, now + slice)));
        if (r < 0 && errno != EINTR) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // A window that has seen its bytes starts over.
  void count_received(std::size_t n) {
    if (rate_window_.count() <= 0) return;
    rate_bytes_ += n;
    if (rate_bytes_ >= rate_min_) {
      rate_bytes_ = 0;
      rate_waited_ = Clock::duration::zero();
    }
  }

  // Bytes of this connection the client has acknowledged: all that was
  // handed to the kernel less what its send queue still holds (when the
  // kernel does not say, every byte handed over counts).
  std::uint64_t acknowledged() const {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return sent_;
    return sent_ - std::min<std::uint64_t>(sent_, static_cast<std::uint64_t>(queued));
  }

  static constexpr std::size_t kMaxGather = 16;

  int fd_;
  std::chrono::milliseconds stall_;
  std::atomic<bool>* waiting_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t sent_ = 0;
  // Since when, and at which acknowledged count, writes wait on the client.
  std::optional<Clock::time_point> stall_since_;
  std::uint64_t acked_at_stall_ = 0;
  bool write_stalled_ = false;
  // The byte-rate rule of body reads: bytes received and time spent waiting
  // in the current window.
  std::chrono::milliseconds rate_window_{0};
  std::size_t rate_min_ = 0;
  std::size_t rate_bytes_ = 0;
  Clock::duration rate_waited_{};
};

// The socket, shared with request contexts so that a probe never looks at
// a descriptor that was closed (and perhaps reused) meanwhile.
struct Socket {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once closed

  explicit Socket(int f) : fd(f) {}
  ~Socket() { close(); }
  void close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes at once with a reset, dropping whatever the client never took
  // (the kernel would otherwise keep retrying to deliver it).
  void reset() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
  // Whether bytes from the client wait unread.
  bool has_pending_bytes() {
    std::lock_guard lock(mu);
    char c;
    return fd >= 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Wakes the connection's thread from any wait on the socket (another
  // thread calls this; the descriptor stays open until its owner closes it).
  void interrupt() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Whether the client hung up or the connection broke.
  bool gone() {
    std::lock_guard lock(mu);
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (p.revents & POLLRDHUP) {
      // A half-close with pipelined bytes still unread is not a departure.
      char c;
      return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return false;
  }
};

}  // namespace lumio::server
