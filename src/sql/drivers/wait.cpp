#include <poll.h>

#include <cerrno>

#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers {

namespace {
// Short enough that a cancel is noticed at once by a person, long enough
// that an idle wait costs nothing measurable.
constexpr auto kSlice = std::chrono::milliseconds(50);
}  // namespace

Result<short> wait_fd(int fd, short events, const Context& ctx, std::optional<std::chrono::milliseconds> limit) {
  auto start = Context::Clock::now();
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining(kSlice));
    if (limit) {
      auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - start);
      if (left <= std::chrono::milliseconds::zero()) return short{0};
      if (left < slice) slice = left;
    }
    // Round up so a sub-millisecond remainder does not spin.
    int timeout = static_cast<int>(slice.count()) + 1;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "poll"));
    }
    if (n > 0) return p.revents;
  }
}

}  // namespace lumio::sql::drivers
