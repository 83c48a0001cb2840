// The TLS session a pool's connections run on, as the server reports it.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/engine.hpp"
#include "sql/pool.hpp"
#include "tls/tls.hpp"

namespace lumio::db {

// Asks the server of a MySQL or PostgreSQL pool for the protocol and cipher
// of the session it runs the question on; nullopt when that session is not
// encrypted. A failed question is the pool's error.
Result<std::optional<tls::SessionInfo>> sql_tls_session(const Context& ctx, const model::Engine& engine,
                                                        sql::Pool& pool);

}  // namespace lumio::db
