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

// One argument of an exported command line, in double quotes as redis-cli
// reads it back byte for byte: \\ \" \n \r \t escaped, every other control
// byte, C1 control and byte that is not part of a UTF-8 character as \xHH;
// other UTF-8 characters as they are.
std::string quote_redis_arg(std::string_view s);

}  // namespace lumio::db
