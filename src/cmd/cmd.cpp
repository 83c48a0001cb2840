#include "cmd/cmd.hpp"

#include <cstdio>

#include "buildinfo/buildinfo.hpp"

namespace lumio::cmd {

int execute(int, char**) {
  std::printf("lumio %.*s\n", static_cast<int>(buildinfo::stamp().size()), buildinfo::stamp().data());
  return 0;
}

}  // namespace lumio::cmd
