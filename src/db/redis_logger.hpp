// Routes the Redis client's internal log lines into the application logger.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace lumio::log {
class Logger;
}

namespace lumio::db {

class RedisLogger {
 public:
  explicit RedisLogger(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}

  // Fills the client's format text, prefixes "redis: " and logs the line at
  // debug level without attributes. Does nothing without a logger.
  // Thread-safe (the logger is).
  void printf(std::string_view format, std::span<const std::string> args) const;

 private:
  std::shared_ptr<log::Logger> logger_;
};

// Makes `logger` the Redis client library's process-wide log sink (null:
// lines are dropped). Meant for start-up.
void install_redis_logger(std::shared_ptr<log::Logger> logger);

}  // namespace lumio::db
