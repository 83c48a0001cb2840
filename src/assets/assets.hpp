// Files compiled into the executable: the configuration template and the web
// client's built tree (website/dist at build time; empty when it was missing).
#pragma once

#include <span>
#include <string_view>

namespace lumio::assets {

struct File {
  std::string_view path;  // relative to the tree's root, '/'-separated, no leading '/'
  std::string_view data;
};

// Sorted by path (byte order).
std::span<const File> web_files();
std::string_view config_template();

}  // namespace lumio::assets
