// One TCP connection to a Redis server: dialling, writing commands and
// reading replies, every wait bounded by a Context and an I/O deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "redis/resp.hpp"
#include "redis/value.hpp"
#include "tls/tls.hpp"

namespace lumio::redis {

// Owned by one thread at a time (the pool hands it out exclusively); not
// thread-safe. Any failed write or read leaves the stream in an unknown
// state: the owner must drop the connection.
//
// Failure kinds: DeadlineExceeded / Cancelled when the Context ends the wait;
// Io for network failures (with the field "timeout" when the I/O deadline,
// not the Context, ran out); Protocol for bytes that are not RESP.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to "host:port" or "[v6]:port" before `deadline` (and within
  // ctx). Blocks; host names are resolved with the system resolver, whose
  // own time-outs apply to that step.
  static Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& address, Clock::time_point deadline,
                                            const Limits& limits);

  // Turns the connection into a TLS session (before any command): the
  // handshake with `settings` before `deadline`, SNI and verify-full
  // checked against the host of the address. Failures as tls::Session
  // reports them. Afterwards every read and write goes through it.
  Status start_tls(const Context& ctx, const tls::Settings& settings, Clock::time_point deadline);
  // The session's protocol and cipher; nullopt on a plain connection.
  std::optional<tls::SessionInfo> tls_info() const;
  // Connects to the Unix socket at `path`; `address` names the server in
  // messages (the tunnel's far end).
  static Result<std::unique_ptr<Conn>> dial_unix(const Context& ctx, const std::string& path,
                                                 const std::string& address, Clock::time_point deadline,
                                                 const Limits& limits);

  // Writes all of `data`. Blocks until done, io_deadline or ctx. A failure
  // before the first byte was handed to the socket is marked not_sent.
  Status write_all(const Context& ctx, std::string_view data, Clock::time_point io_deadline);

  // Reads one complete reply. Top-level error replies come back as Values of
  // Kind::Error. With skip_push, RESP3 push messages (out-of-band) are
  // passed over rather than returned.
  Result<Value> read_reply(const Context& ctx, Clock::time_point io_deadline, bool skip_push);

  // True when the peer has not closed the connection and nothing unasked
  // for is waiting to be read: a pooled connection fit for the next command.
  // Does not block.
  bool reusable() const;

  const std::string& address() const noexcept { return address_; }
  // 3 after a successful HELLO 3, else 2.
  int protocol() const noexcept { return protocol_; }
  void set_protocol(int p) noexcept { protocol_ = p; }

 private:
  Conn(int fd, std::string address, const Limits& limits);
  Status wait(const Context& ctx, short events, Clock::time_point io_deadline, std::string_view op);
  Error io_error(std::string_view op, int errnum) const;

  // Both move bytes without blocking; a result with Want::Read/Write asks
  // the caller to wait for that readiness. Plain or through the session.
  Result<tls::Session::Io> send_some(const char* data, std::size_t size);
  Result<tls::Session::Io> recv_some(char* buf, std::size_t size);

  int fd_;
  std::unique_ptr<tls::Session> tls_;
  std::string address_;
  Parser parser_;
  int protocol_ = 2;
};

// Marks an error as one that happened before any byte of the commands at
// hand reached the socket: the server cannot have run them, so they may be
// sent again on another connection. is_not_sent looks along the whole chain.
Error not_sent(Error e);
bool is_not_sent(const Error& e);

// Splits "host:port" or "[v6]:port"; Invalid when the port is missing.
Result<std::pair<std::string, std::string>> split_address(const std::string& address);

}  // namespace lumio::redis
