// Facts fixed when the executable was built.
#pragma once

#include <span>
#include <string_view>

namespace lumio::buildinfo {

struct Setting {
  std::string_view key;
  std::string_view value;
};

// The build moment, YYYYMMDD-HHMMSS: the program's only version number.
std::string_view stamp();
// The toolchain that built the executable.
std::string_view compiler();
// Version-control settings in the order recorded ("vcs", "vcs.revision",
// "vcs.time", "vcs.modified"); empty when the build had no git checkout.
std::span<const Setting> settings();

}  // namespace lumio::buildinfo
