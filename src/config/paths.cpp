#include "config/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace lumio::config::paths {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view d = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return clean(d);
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(os_error(errno, "getwd"));
  return join(buf, path);
}

std::string absolute_or_same(std::string_view path) {
  auto abs = absolute(path);
  return abs ? *abs : std::string(path);
}

Result<std::string> executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(os_error(errno, "readlink /proc/self/exe"));
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status mkdir_all(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR, "mkdir " + path));
  }
  std::string parent = dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = mkdir_all(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it in between; only a directory will do.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(err, "mkdir " + path));
  }
  return {};
}

}  // namespace lumio::config::paths
