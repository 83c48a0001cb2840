// The Redis side of the export engine: the key list (CSV or JSON through the
// shared row writers) and key contents (JSON records, or Redis commands
// that recreate the keys when fed to redis-cli). Reads only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/export_request.hpp"
#include "db/export_writers.hpp"
#include "db/manager.hpp"
#include "db/redis_service.hpp"
#include "model/connection.hpp"

namespace lumio::db {

// Writes the normalised Redis request into the buffer and flushes it.
Status export_redis(const Context& ctx, Manager& manager, ExportBuffer& buf, const model::Connection& conn,
                    const ExportRequest& request);

// The command lines that recreate the key (SET, RPUSH, SADD, HSET, ZADD,
// XADD), a note when the value was cut by the detail's read limit, and
// EXPIRE when it has a TTL.
std::vector<std::string> redis_commands_for(const RedisValue& v);
// "text" with \\ \" \n \r \t escaped, as redis-cli reads it back.
std::string quote_redis_arg(std::string_view s);

}  // namespace lumio::db
