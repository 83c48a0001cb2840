// The checked-in script fixtures (tests/fixtures/scripts), read whole.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include "support/paths.hpp"

namespace lumio::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(lumio::testing::fixtures_dir() + "/scripts/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lumio::testing
