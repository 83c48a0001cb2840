#include "api/website.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "assets/assets.hpp"
#include "base/text.hpp"

namespace lumio::api {

namespace {

std::string hex(std::uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// FNV-1a: the built-in files carry no modification time, so their content
// is the validator.
std::uint64_t fnv1a(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

class BuiltinTree final : public FileTree {
 public:
  BuiltinTree() {
    auto files = assets::web_files();
    etags_.reserve(files.size());
    for (const auto& f : files) etags_.push_back("\"" + hex(fnv1a(f.data)) + "-" + hex(f.data.size()) + "\"");
  }

  std::optional<FileInfo> stat(std::string_view path) const override {
    const assets::File* f = find(path);
    if (!f) return std::nullopt;
    std::size_t index = static_cast<std::size_t>(f - assets::web_files().data());
    return FileInfo{static_cast<std::int64_t>(f->data.size()), 0, etags_[index]};
  }

  Result<std::string> read(std::string_view path) const override {
    const assets::File* f = find(path);
    if (!f) return fail(ErrorKind::NotFound, "open " + std::string(path) + ": file does not exist");
    return std::string(f->data);
  }

 private:
  static const assets::File* find(std::string_view path) {
    auto files = assets::web_files();
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const assets::File& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
  }

  std::vector<std::string> etags_;  // by index of web_files()
};

class DirTree final : public FileTree {
 public:
  explicit DirTree(std::string dir) : dir_(std::move(dir)) {}

  std::optional<FileInfo> stat(std::string_view path) const override {
    struct ::stat st {};
    if (::stat(full(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileInfo{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime),
                    "\"" + hex(static_cast<std::uint64_t>(st.st_mtime)) + "-" + hex(static_cast<std::uint64_t>(st.st_size)) + "\""};
  }

  Result<std::string> read(std::string_view path) const override {
    std::string name = full(path);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno, "open " + std::string(path)));
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = os_error(errno, "read " + std::string(path));
        ::close(fd);
        return fail(std::move(e));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  std::string full(std::string_view path) const { return dir_ + "/" + std::string(path); }
  std::string dir_;
};

}  // namespace

std::shared_ptr<const FileTree> builtin_tree() { return std::make_shared<BuiltinTree>(); }
std::shared_ptr<const FileTree> dir_tree(std::string dir) { return std::make_shared<DirTree>(std::move(dir)); }

bool has_index_file(const std::string& dir) {
  struct ::stat st {};
  return ::stat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<WebFiles> open_website(std::string_view static_dir) {
  std::string dir(text::trim_space(static_dir));
  if (!dir.empty() && has_index_file(dir)) return WebFiles{dir_tree(dir), true};
  auto tree = builtin_tree();
  bool has_index = tree->stat("index.html").has_value();
  return WebFiles{std::move(tree), has_index};
}

}  // namespace lumio::api
