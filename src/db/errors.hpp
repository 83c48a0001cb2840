// The three kinds of database failure that the response layer shows to the
// user with their own message, and the classification every database-backed
// endpoint passes its errors through.
#pragma once

#include <string>

#include "base/error.hpp"

namespace lumio::db {

// A server that could not be reached or did not answer the ping: kind
// Connect, fields "engine" (display name) and "address", message
// "连接 <name> (<engine>) 失败: <cause>"; the client library's error stays reachable.
Error connect_error(const std::string& engine_display_name, const std::string& address, Error cause);

// A statement the server rejected or did not finish: kind Statement, field
// "statement" (empty when the failure did not come from a statement), the
// cause's message alone (the statement is not part of it).
Error statement_error(std::string statement, Error cause);

// Connect, Statement and Redis errors (anywhere in the chain) come back
// unchanged; anything else becomes a statement error with an empty
// statement and the same message.
Error classify_error(Error err);
Status classify_error(Status st);

}  // namespace lumio::db
