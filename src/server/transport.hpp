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
  // Connections beyond this many open at once are answered 503 and closed,
  // so a flood cannot exhaust threads.
  std::size_t max_connections = 512;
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
  // Connections currently open (tests, diagnostics).
  std::size_t open_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumio::server
