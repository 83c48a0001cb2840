// The HTTP/1.1 transport: a listener whose connections are each served on a
// thread of their own, synchronously. It knows nothing of the API: it turns
// the wire into api::Request values, hands them to one handler function and
// writes the api::Response back (streamed when the response asks for it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace lumio::server {

struct TransportOptions {
  // Time allowed for a request's header, from its first byte (and for the
  // first request, from the connection's start).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Responses have no total time limit (long downloads and event streams),
  // but a connection whose client accepts no response byte for this long is
  // closed: a stalled reader must not hold a thread forever. Zero or less: no
  // limit.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // Bodies have no total time limit either (long uploads), but they must keep
  // moving: at least `body_min_bytes` must arrive in every `body_window` of
  // time spent waiting on the client, else the read fails and the connection
  // closes. Counting bytes rather than single bytes means a client dripping
  // one byte now and then cannot hold a slot; time the handler spends between
  // two reads is not counted. A window of zero or less: no limit.
  std::chrono::milliseconds body_window{std::chrono::seconds(10)};
  std::size_t body_min_bytes = 4096;
  // At most this many connections open at once. At the cap a new connection
  // takes the slot of the one that has waited longest on its client without
  // a complete request head (waiting for its next request, or for the rest
  // of a head sent slowly); that one is closed. When every slot is busy with a request, the new one
  // is answered 503 and closed, so a flood cannot exhaust threads.
  std::size_t max_connections = 512;
  // At most this many connections from one client address (the socket's
  // peer); past it, the address's own connection that has waited longest for
  // a head makes room, else the new one is answered 503. Zero: no limit.
  std::size_t max_client_connections = 128;
  // At most this many unfinished requests (head or body still arriving) from
  // one client address; a request that would pass it pushes out the
  // address's oldest head that waits for more of itself from the client and
  // has been arriving for `head_grace`. When no head is that (a busy
  // machine's heads, not a slow client's), the request goes in over the
  // limit; with only bodies in progress it is answered 503. Zero: no limit.
  std::size_t max_client_pending = 32;
  std::chrono::milliseconds head_grace{std::chrono::seconds(1)};
};

// Called on the connection's thread for every request. The context is done
// when the client has gone away (so long work can stop); the request stays
// alive until a streamed body has been written.
using RequestHandler = std::function<api::Response(api::Request&, const Context&)>;

class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, TransportOptions opts = {});
  // Closes the listener; connections still running finish on their own.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" (an empty host means every interface,
  // port 0 an ephemeral port). Errors read like "listen tcp ADDR: bind: ...".
  Status listen(const std::string& address);
  // The bound port (after listen).
  std::uint16_t port() const;
  // Accepts until shutdown() (then returns without error) or until accepting
  // fails. Blocks the calling thread.
  Status serve();
  // Stops accepting, closes idle connections and waits up to `grace` for the
  // requests in progress; an error of kind DeadlineExceeded when they outlast
  // it (they are not interrupted). Thread-safe; later calls only wait.
  Status shutdown(std::chrono::milliseconds grace);
  // Connections currently holding a slot (tests, diagnostics).
  std::size_t open_connections() const;
  // Request heads whose connection waits for more of them from the client:
  // the ones that may be closed to make room (tests, diagnostics).
  std::size_t waiting_heads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumio::server
