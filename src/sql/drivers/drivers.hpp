// The built-in drivers' factories (registered under "sqlite", "mysql" and
// "postgres" by the pool) and the helpers they share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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

}  // namespace lumio::sql::drivers

namespace lumio::sql::drivers {

// A date or date-time as servers print them: "YYYY-MM-DD", optionally
// followed by " HH:MM:SS" (or "T"), a fraction of up to 9 digits and an
// offset "+HH", "+HH:MM" or "+HH:MM:SS". Years 1..9999 only; anything else
// (zero dates, BC, infinity) is not a time and yields nullopt.
struct ParsedDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::optional<std::int32_t> offset_seconds;
};
std::optional<ParsedDateTime> parse_datetime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS[.fraction]" of the wall clock in the value's own
// offset, followed by "+HH:MM" when with_offset; `digits` caps the fraction
// (trailing zeros are removed).
std::string format_datetime(const Time& t, bool with_offset, int digits = 9);

}  // namespace lumio::sql::drivers
