// What the monitor's API tests share: the saved connection a ConnectionInput
// of a test server stands for, to open sessions of the test's own on it.
#pragma once

#include <string>

#include "api_fixture.hpp"
#include "model/connection.hpp"

namespace lumio::testing {

inline model::Connection model_of(const json& input, const std::string& database = "") {
  model::Connection c;
  c.name = input["name"];
  c.engine = model::Engine(input["engine"].get<std::string>());
  c.host = input["host"];
  c.port = input["port"];
  c.username = input["username"];
  c.password = input["password"];
  c.database = database;
  return c;
}

}  // namespace lumio::testing
