// Where the suites find the built executable and the checked-in fixtures
// (tests/fixtures). Both are absolute paths of this checkout, compiled into
// tests/support/paths.cpp only: a path in every suite's compile flags would
// make each source of a clone elsewhere miss the compiler cache.
#pragma once

#include <string>

namespace lumio::testing {

std::string lumio_exe();
std::string fixtures_dir();

}  // namespace lumio::testing
