// Saved connections pointing at the test servers that scripts/testdb.sh
// starts. A missing variable is a failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"

#include <cstdlib>
#include <string>

#include "model/connection.hpp"

namespace lumio::db::testing {

// The named variable, or "" after recording a failure that says how to fix it.
inline std::string env(const char* name) { return lumio::testing::server_env(name); }

// engine: "mysql", "postgres", "redis" or "redis2" (the RESP2-only server).
inline model::Connection saved(std::int64_t id, const std::string& engine) {
  const std::string prefix = engine == "mysql" ? "LUMIO_TEST_MYSQL_" : engine == "postgres" ? "LUMIO_TEST_PG_"
                                                                                              : "LUMIO_TEST_REDIS_";
  model::Connection c;
  c.id = id;
  c.name = engine + "-" + std::to_string(id);
  c.engine = model::Engine(engine == "redis2" ? "redis" : engine);
  c.host = env((prefix + "HOST").c_str());
  c.port = std::atoi(env(engine == "redis2" ? "LUMIO_TEST_REDIS2_PORT" : (prefix + "PORT").c_str()).c_str());
  c.username = env((prefix + "USER").c_str());
  c.password = env((prefix + "PASSWORD").c_str());
  return c;
}

}  // namespace lumio::db::testing
