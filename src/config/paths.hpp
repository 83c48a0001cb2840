// Lexical file-system path helpers (clean, join, absolute) shared by the
// configuration search, the start-up and the installer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::config::paths {

// Lexical cleaning as filepath.Clean: repeated slashes collapsed, "." and ".."
// resolved (never above "/" for absolute paths), "" → ".".
std::string clean(std::string_view path);
// Joins with "/" and cleans; empty parts are skipped.
std::string join(std::string_view a, std::string_view b);
// The directory part as filepath.Dir ("a/b" → "a", "b" → ".", "/b" → "/").
std::string dir(std::string_view path);
// The final element as filepath.Base ("a/b/" → "b", "" → ".").
std::string base(std::string_view path);
// The cleaned absolute form against the working directory.
Result<std::string> absolute(std::string_view path);
// The absolute form, or the path unchanged when it cannot be made absolute.
std::string absolute_or_same(std::string_view path);
// The running executable's path (/proc/self/exe).
Result<std::string> executable();
// True when a regular file (following symbolic links) exists at path.
bool is_regular_file(const std::string& path);
// True when a directory (following symbolic links) exists at path.
bool is_directory(const std::string& path);
// Creates path and missing parents with the permissions given (os.MkdirAll):
// an existing directory is fine, an existing non-directory is ENOTDIR.
Status mkdir_all(const std::string& path, unsigned mode);

}  // namespace lumio::config::paths
