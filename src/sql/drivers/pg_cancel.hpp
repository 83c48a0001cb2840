// PostgreSQL's cancel request with a deadline. libpq 15's PQcancel opens its
// own connection and then waits for the server without any time limit, so a
// server that stops answering would hold the caller, or a helper thread and
// two descriptors, for good. The request is small (the backend's process id
// and secret key on a fresh connection to the same address), so it is sent
// here, non-blocking, and the whole exchange ends by its deadline.
#pragma once

#include <libpq-fe.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumio::sql::drivers {

struct PgCancelKey {
  sockaddr_storage addr{};  // the server's address, as the connection reached it
  socklen_t addr_len = 0;
  std::int32_t pid = 0;     // the backend's process id
  std::int32_t secret = 0;  // the backend's cancel key
};

// The key of an established connection, or nullopt when this libpq does not
// let it be read (then no cancel request can be sent; the connection is
// simply closed).
std::optional<PgCancelKey> pg_cancel_key(PGconn* conn);

// Connects to the server, sends the request and waits for the server to
// close that connection (it does once it has acted on it), all within
// `limit`. Never blocks longer; false when the exchange did not complete.
bool send_pg_cancel(const PgCancelKey& key, std::chrono::milliseconds limit);

}  // namespace lumio::sql::drivers
