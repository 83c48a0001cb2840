#include "install/install.hpp"

#include <cstdio>

namespace lumio::install {

int run(const std::vector<std::string>&) {
  std::fputs("用法: lumio-setup install|uninstall\n", stderr);
  return 2;
}

}  // namespace lumio::install
