// The service installer, entered when the executable runs as "lumio-setup".
#pragma once

#include <string>
#include <vector>

namespace lumio::install {

// Runs the installer with the arguments after the program name; returns the
// process exit code.
int run(const std::vector<std::string>& args);

}  // namespace lumio::install
