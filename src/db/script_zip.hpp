// The SQL scripts of an uploaded ZIP archive: telling an archive from a
// plain script, choosing the script entries, and reading them under a cap on
// their uncompressed total so that a small archive cannot expand without
// bound. Pure functions over bytes held in memory (libzip reads from the
// caller's buffer); thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/script_split.hpp"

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
// path, not below "__MACOSX/" and with the extension ".sql" (any case).
// Entries in folders count.
bool is_script_entry(std::string_view name);

// The script entries of the archive, sorted by name (bytewise, stable), each
// split by split_script under the engine's rules. Directories and other
// entries are skipped unopened. `limit` caps the uncompressed bytes of all
// script entries together: reading stops as soon as it is passed by one byte,
// whatever sizes the archive declares. Failures are client errors (kind
// Client) with these messages:
//   "压缩包无法解析: %v"            the archive cannot be opened
//   "读取压缩包内 %s 失败: %v"       an entry cannot be opened or read
//   "压缩包解压后超过 %d MB，已中止（可能是压缩炸弹）"  over `limit` (in MiB)
//   "压缩包里没有 .sql 文件"          no script entry
Result<std::vector<ScriptFile>> read_script_zip(std::string_view engine, std::string_view bytes, std::int64_t limit);

}  // namespace lumio::db
