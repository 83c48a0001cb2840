// Cleaning of request paths for the web client's files: whatever the path,
// the result is rooted, has no empty, "." or ".." segment (so it cannot
// climb out of the tree), and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/static.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = lumio::api::clean_path(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (clean != "/") {
    std::string_view rest(clean);
    rest.remove_prefix(1);
    for (;;) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (lumio::api::clean_path(clean) != clean) std::abort();
  return 0;
}
