// The built-in drivers' factories (registered under "sqlite", "mysql" and
// "postgres" by the pool) and the helpers they share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/driver.hpp"

namespace lumio::sql::drivers {

Result<std::unique_ptr<Connector>> open_sqlite(std::string_view dsn);
Result<std::unique_ptr<Connector>> open_mysql(std::string_view dsn);
Result<std::unique_ptr<Connector>> open_postgres(std::string_view dsn);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), polling in short
// slices so that a cancellation from another thread is seen promptly.
// Returns the revents; the context's error when it is done first; kind Io on
// a poll failure. A `limit` (e.g. libmariadb's own timeout) ends the wait
// with 0 revents.
Result<short> wait_fd(int fd, short events, const Context& ctx,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs `task` on a helper thread and waits for it at most `cap`. When it
// takes longer it keeps running detached (it must own everything it touches).
// Used for cancel requests that open a connection of their own, so that a
// caller whose deadline passed is not held up by a slow or dead server.
void run_bounded(std::function<void()> task, std::chrono::milliseconds cap);

}  // namespace lumio::sql::drivers
