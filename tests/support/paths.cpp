#include "support/paths.hpp"

#if !defined(LUMIO_EXE) || !defined(LUMIO_FIXTURES)
#error "LUMIO_EXE and LUMIO_FIXTURES must name the built executable and tests/fixtures"
#endif

namespace lumio::testing {

std::string lumio_exe() { return LUMIO_EXE; }
std::string fixtures_dir() { return LUMIO_FIXTURES; }

}  // namespace lumio::testing
