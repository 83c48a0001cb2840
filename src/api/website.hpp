// Where the web client's files come from: the tree compiled into the
// executable, or a directory of the file system named by static_dir.
// A FileTree is read-only and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::api {

struct FileInfo {
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;  // 0 when unknown (the built-in tree)
  std::string etag;             // a strong validator in quotes, "" when none
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // `path` is relative, '/'-separated and already cleaned (no "..", no
  // leading '/'). Nothing when it does not name a regular file.
  virtual std::optional<FileInfo> stat(std::string_view path) const = 0;
  // The whole file; an error when it is missing or unreadable.
  virtual Result<std::string> read(std::string_view path) const = 0;
};

// The files compiled into the executable.
std::shared_ptr<const FileTree> builtin_tree();
// A directory of the file system (relative paths against the working directory).
std::shared_ptr<const FileTree> dir_tree(std::string dir);

struct WebFiles {
  std::shared_ptr<const FileTree> tree;
  bool has_index = false;
};

// static_dir trimmed; when it names a directory holding a regular file
// "index.html" that directory is the tree, otherwise the built-in one.
Result<WebFiles> open_website(std::string_view static_dir);
// Whether the directory holds a regular file "index.html".
bool has_index_file(const std::string& dir);

}  // namespace lumio::api
