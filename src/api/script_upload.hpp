// What the two SQL script requests (preview and execute) share: reading the
// multipart upload under its size limits, telling a ZIP archive from a plain
// script, splitting every script, choosing files by name, and the preview's
// JSON. Nothing is stored between requests; each carries the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/multipart.hpp"
#include "api/response.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/script_reader.hpp"
#include "db/script_run.hpp"
#include "db/script_split.hpp"
#include "db/script_zip.hpp"
#include "model/engine.hpp"

namespace lumio::api {

// A private temporary file holding one upload: created with mode 0600 in the
// spool directory and unlinked at once, so that it disappears with its
// descriptor when the request ends, whatever way it ends.
class SpoolFile {
 public:
  // In `dir` (created 0700 when missing); "" makes an anonymous in-memory
  // file instead (memfd), for uploads already held in memory.
  static Result<std::shared_ptr<SpoolFile>> create(const std::string& dir);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  Status write(std::string_view bytes);
  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  int fd_;
  std::int64_t size_ = 0;
};

// The spool directory of uploads under the data directory.
std::string upload_spool_dir(std::string_view data_dir);
// Removes what a process that ended abruptly left in the spool directory.
void clear_upload_spool(const std::string& dir);

// One script of an upload, as the first pass over it found it.
struct UploadScript {
  std::string name;       // as shown and picked (valid UTF-8)
  std::int64_t size = 0;  // the script's bytes (after gzip decompression)
  std::size_t entry = 0;  // its place in the bundle
  db::ScriptScan scan;    // counts and the first three statements
};

// One parsed upload.
struct ScriptUpload {
  std::string name;       // the file's base name ("upload.sql" when it has none)
  std::int64_t size = 0;  // bytes uploaded (an archive's own size)
  bool is_zip = false;
  // One file for a plain script; the script entries, sorted by name, for an archive.
  std::vector<UploadScript> files;
  // The uploaded bytes and how to read them; held for the request.
  std::shared_ptr<SpoolFile> spool;
  std::shared_ptr<db::ScriptBundle> bundle;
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

// A multipart upload received into a spool file, not yet read.
struct SpooledUpload {
  std::string filename;   // the file part's filename parameter as sent
  std::int64_t size = 0;  // bytes the file part held
  bool over_limit = false;  // size is past max_upload_mb (only the first L MiB were kept)
  std::shared_ptr<SpoolFile> spool;
  std::vector<std::pair<std::string, std::string>> fields;  // the form's text fields
};

// Reads the multipart body of the request (file field "file") piece by piece
// into a spool file in `spool_dir` ("" keeps it in memory), keeping at most
// L = max_upload_mb MiB of the file while its full size is still counted.
// Failures while receiving are upload_error's client errors.
Result<SpooledUpload> spool_upload(Request& req, std::int64_t max_upload_mb, const std::string& spool_dir);

// Reads the multipart body of the request (file field "file") piece by piece,
// with L = max_upload_mb: the body is capped by the route (L MiB on the
// upload paths), at most L MiB + 1 bytes of the file are kept, and then
// parse_script_upload. Every failure is a client error with the user's
// message (upload_error, or the size and archive messages).
// The file goes to a spool file in `spool_dir` ("" keeps it in memory), never
// into the request's memory; a first pass then reads every script once
// (parse_spooled_upload).
Result<ScriptUpload> read_script_upload(Request& req, std::string_view engine, std::int64_t max_upload_mb,
                                        const std::string& spool_dir = "");

// The upload record of a spooled file: an archive (is_zip_archive), a
// gzip-compressed script or one plain script, each script read once as a
// stream for its counts and samples. Scripts are taken as UTF-8 text as
// they are (no conversion, a byte-order mark kept). What the scripts expand
// to in all is capped at 8 × L MiB (the compression-bomb message); a psql
// meta-command that cannot run, a cut COPY block or a broken gzip stream is
// refused here, before anything runs.
Result<ScriptUpload> parse_spooled_upload(std::string_view engine, std::string name, std::shared_ptr<SpoolFile> spool,
                                          std::int64_t max_upload_mb);
// The same for bytes held in memory.
Result<ScriptUpload> parse_script_upload(std::string_view engine, std::string name, std::string_view bytes,
                                         std::int64_t max_upload_mb);

// The scripts of an upload as a run reads them again.
std::vector<db::ScriptInput> script_inputs(const ScriptUpload& upload, const std::vector<UploadScript>& files);

// A failure while receiving the upload as the user's message: a body past
// its cap "上传文件超过上限 %d MB，可在配置里调大 server.max_upload_mb",
// anything else "读取上传文件失败: <reason>". Both client errors.
Error upload_error(const Error& err, std::int64_t max_upload_mb);

// The name of an uploaded file: its last path element after trimming, or
// "upload.sql" when that is empty, "." or "/".
std::string upload_file_name(std::string_view filename);

// The files whose name equals one of `names` (each trimmed), in upload
// order; all files when `names` is empty. Names matching no file are ignored.
std::vector<UploadScript> pick_script_files(std::vector<UploadScript> files, const std::vector<std::string>& names);

// [{"name","size","statements","writes","copy_blocks","copy_rows"}, ...] of
// the files, in order.
Json preview_files_of(const std::vector<UploadScript>& files);

// The preview: {"file_name","size","is_zip","files","statements","writes",
// "samples","max_upload_mb","copy_blocks","copy_rows"}; samples are the
// first three statements of each file, cut to 240 code points plus "…", null
// when there are none.
Json preview_of(const ScriptUpload& upload, std::int64_t max_upload_mb);

// One server-sent event of an upload's run (the script execution, the CSV
// import): its name, then its data as compact JSON. Texts are made valid
// UTF-8 before they get here; a byte that still is not is replaced, so
// encoding never fails. False only when the client is gone.
bool send_event(StreamWriter& out, std::string_view name, const Json& data);

// The end of an upload run's event stream: an "error" event for the failure
// that ended the run, unless it was the client's departure (the request's
// context done, or a callback's "client connection closed"), then "done"
// with the summary while the client is still there.
void end_run_stream(StreamWriter& out, const Context& ctx, const std::optional<Error>& err, const Json& done);

}  // namespace lumio::api
