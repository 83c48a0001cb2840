/*
 * Forwards the Redis client's log lines to the application logger: the installed hook owns an
 * adapter whose shared pointer keeps the logger alive for as long as the hook is held.
 */
#include "db/redis_logger.hpp"

#include "log/logger.hpp"
#include "redis/log.hpp"

namespace lumio::db {

void RedisLogger::printf(std::string_view format, std::span<const std::string> args) const {
  if (!logger_) return;
  logger_->debug("redis: " + redis::format_log_line(format, args));
}

void install_redis_logger(std::shared_ptr<log::Logger> logger) {
  if (!logger) {
    redis::set_log_hook({});
    return;
  }
  redis::set_log_hook([adapter = RedisLogger(std::move(logger))](std::string_view format,
                                                                 std::span<const std::string> args) {
    adapter.printf(format, args);
  });
}

}  // namespace lumio::db
