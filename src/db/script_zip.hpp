// The SQL scripts of an upload spooled to a file: telling a ZIP archive from
// a plain or gzip-compressed script, choosing the script entries, and
// opening each as a stream, under a cap on what an archive declares so that
// a small archive that admits to expanding without bound is refused before
// anything is inflated (what is actually read is capped by the caller with
// capped_source and script_bomb_error).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/script_reader.hpp"

namespace lumio::db {

// The extension of the last path element, from its last "." ("" when it
// has none): "a/b.tar.gz" → ".gz", "a.d/x" → "".
std::string_view path_extension(std::string_view name);

// Whether an upload is a ZIP archive: its name ends in ".zip" (any case),
// or its content starts with "PK\3\4" (a local file header) or "PK\5\6" (the
// end record of an empty archive) — a ".sql" file that starts so is read as
// an archive too.
bool is_zip_archive(std::string_view name, std::string_view bytes);

// Whether an archive entry is a script: after cleaning the name as a slash
// path, not below "__MACOSX/" and ending in ".sql" or ".sql.gz" (any case).
// Entries in folders count.
bool is_script_entry(std::string_view name);

// The compression-bomb message for a cap of `limit` bytes:
// "压缩包解压后超过 %d MB，已中止（可能是压缩炸弹）".
Error script_bomb_error(std::int64_t limit);

// One script of an upload held in a file.
struct ScriptEntry {
  std::string name;             // as shown and picked: the entry's name (or the upload's), made valid UTF-8
  std::int64_t index = -1;      // the ZIP entry; -1 for the upload itself
  bool gzip = false;            // inflated while read
  std::uint64_t declared = 0;   // the archive's stated uncompressed size of the entry
};

// An upload spooled to a file: a ZIP of scripts (is_zip_archive), one
// gzip-compressed script (a name ending in ".gz" or content starting with the
// gzip magic), or one plain script. Entries are opened one at a time and
// read as streams; nothing is inflated when the bundle opens. The file
// descriptor stays the caller's and must outlive the bundle.
class ScriptBundle {
 public:
  // `limit` caps what the archive may declare for its script entries in all
  // (over it: the bomb message before anything is inflated). Client errors:
  // "压缩包无法解析: <reason>", "压缩包里没有 .sql 文件".
  static Result<std::unique_ptr<ScriptBundle>> open(int fd, std::int64_t size, std::string_view name, std::int64_t limit);
  ~ScriptBundle();

  bool is_zip() const { return zip_ != nullptr; }
  // The scripts, an archive's sorted by their stored names (bytewise, stable).
  const std::vector<ScriptEntry>& entries() const { return entries_; }
  // A stream of the entry's script bytes (inflated). Read failures of an
  // archive entry are client errors "读取压缩包内 <entry> 失败: <reason>".
  Result<std::unique_ptr<ScriptSource>> open_entry(std::size_t i) const;

  struct Archive;

 private:
  ScriptBundle() = default;
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::shared_ptr<Archive> zip_;
  std::vector<ScriptEntry> entries_;
};

}  // namespace lumio::db
