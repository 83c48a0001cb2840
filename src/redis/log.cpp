// Process-wide log hook of the Redis client.
#include "redis/log.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace lumio::redis {

namespace {

std::mutex hook_mu;
std::shared_ptr<const LogHook> hook;  // guarded by hook_mu

}  // namespace

void set_log_hook(LogHook h) {
  auto next = h ? std::make_shared<const LogHook>(std::move(h)) : nullptr;
  std::lock_guard lock(hook_mu);
  hook = std::move(next);
}

std::string format_log_line(std::string_view format, std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next_arg < args.size()) {
        out += args[next_arg++];
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

void log_line(std::string_view format, std::initializer_list<std::string> args) {
  std::shared_ptr<const LogHook> h;
  {
    std::lock_guard lock(hook_mu);
    h = hook;
  }
  // Called outside the lock so a slow sink never blocks set_log_hook.
  if (h) (*h)(format, std::span<const std::string>(args.begin(), args.size()));
}

}  // namespace lumio::redis
