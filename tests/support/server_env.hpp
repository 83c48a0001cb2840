// Where the integration suites find the test servers that scripts/testdb.sh
// starts: environment variables, which must be present. A missing server is a
// failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lumio::testing {

// The named variable, or "" after recording a failure that says how to fix it.
inline std::string server_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name
                  << " is not set: start the test servers with `bash scripts/testdb.sh start` and "
                     "`source .test-servers/env` (scripts/run-tests.sh does both)";
    return "";
  }
  return v;
}

}  // namespace lumio::testing
