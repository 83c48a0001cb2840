// What the two SQL script requests (preview and execute) share: reading the
// multipart upload under its size limits, telling a ZIP archive from a plain
// script, splitting every script, choosing files by name, and the preview's
// JSON. Nothing is stored between requests; each carries the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/multipart.hpp"
#include "api/response.hpp"
#include "base/error.hpp"
#include "db/script_split.hpp"
#include "model/engine.hpp"

namespace lumio::api {

// One parsed upload.
struct ScriptUpload {
  std::string name;       // the file's base name ("upload.sql" when it has none)
  std::int64_t size = 0;  // bytes uploaded (an archive's own size)
  bool is_zip = false;
  // One file for a plain script; the script entries, sorted by name, for an archive.
  std::vector<db::ScriptFile> files;
  // The form's text fields (database, schema, transaction, files, ...).
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of a text field, or "".
  std::string field(std::string_view name) const;
  // Every value of a text field, in order.
  std::vector<std::string> field_values(std::string_view name) const;
};

// Scripts run only on MySQL and PostgreSQL: otherwise the client error
// "%s 连接不能执行 SQL 文件" with the engine's display name.
Status check_script_engine(const model::Engine& engine);

// Reads the multipart body of the request (file field "file") piece by piece,
// with L = max_upload_mb: the body is capped by the route (L MiB on the
// upload paths), at most L MiB + 1 bytes of the file are kept, and then
// parse_script_upload. Every failure is a client error with the user's
// message (upload_error, or the size and archive messages).
Result<ScriptUpload> read_script_upload(Request& req, std::string_view engine, std::int64_t max_upload_mb);

// The upload record of a file already read: an archive (is_zip_archive) is
// read with read_script_zip under 8 × L MiB; anything else is one script,
// taken as UTF-8 text as it is (no conversion, a byte-order mark kept).
Result<ScriptUpload> parse_script_upload(std::string_view engine, std::string name, std::string_view bytes,
                                         std::int64_t max_upload_mb);

// A failure while receiving the upload as the user's message: a body past
// its cap "上传文件超过上限 %d MB，可在配置里调大 server.max_upload_mb",
// anything else "读取上传文件失败: %v". Both client errors.
Error upload_error(const Error& err, std::int64_t max_upload_mb);

// The name of an uploaded file: its last path element after trimming, or
// "upload.sql" when that is empty, "." or "/".
std::string upload_file_name(std::string_view filename);

// The files whose name equals one of `names` (each trimmed), in upload
// order; all files when `names` is empty. Names matching no file are ignored.
std::vector<db::ScriptFile> pick_script_files(std::vector<db::ScriptFile> files, const std::vector<std::string>& names);

// [{"name","size","statements","writes"}, ...] of the files, in order.
Json preview_files_of(const std::vector<db::ScriptFile>& files);

// The preview: {"file_name","size","is_zip","files","statements","writes",
// "samples","max_upload_mb"}; samples are the first three statements of each
// file, cut to 240 code points plus "…", null when there are none.
Json preview_of(const ScriptUpload& upload, std::int64_t max_upload_mb);

}  // namespace lumio::api
