/*
 * Takes a script upload from the request to a form that can be previewed and run.
 * read_script_upload spools the body through spool_upload, refuses an oversized file and hands the
 * spool to parse_spooled_upload, which scans each script once for counts and samples;
 * parse_script_upload joins at that step with bytes from memory. The run later reads the scripts
 * again from the same spool through the openers of script_inputs, so spool and bundle stay
 * together. Two limits apply: L MiB for the upload and 8 × L MiB for what it expands to. The
 * remaining functions build the preview JSON and write the run's events.
 */
#include "api/script_upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/script_zip.hpp"

namespace lumio::api {

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::size_t kSampleRunes = 240;
// Counted per file, not per upload: an archive of five scripts can show up to 15 samples.
constexpr std::size_t kSamplesPerFile = 3;
// Shared by SpoolFile::create, which names files with it, and clear_upload_spool, which deletes by
// it; both must agree or leftovers stay behind.
constexpr std::string_view kSpoolPrefix = "upload-";

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite the value.
Error io_error(std::string_view what) { return Error(ErrorKind::Io, fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

// "/data" and "/data/" both give "/data/upload-spool"; an empty data directory gives
// "./upload-spool".
std::string upload_spool_dir(std::string_view data_dir) {
  std::string d(data_dir.empty() ? "." : data_dir);
  if (!d.ends_with('/')) d += '/';
  return d + "upload-spool";
}

// Leftovers are rare: create unlinks each file right after making it, so one remains only if the
// process stopped between those two calls. A directory that cannot be opened counts as having
// nothing to clear.
void clear_upload_spool(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Resolved against the open directory, so no path is built. With flag 0 a subdirectory is not
    // removed, and a failure just leaves the entry.
    if (name.starts_with(kSpoolPrefix)) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Result<std::shared_ptr<SpoolFile>> SpoolFile::create(const std::string& dir) {
  if (dir.empty()) {
    const int fd = ::memfd_create("lumio-upload", MFD_CLOEXEC);
    if (fd < 0) return fail(io_error("创建上传暂存文件失败"));
    // make_shared cannot reach the private constructor, hence the explicit new.
    return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
  }
  std::string base = dir;
  // EEXIST is the normal case once the directory has been made. mkdir creates one level only, so a
  // missing parent shows up as ENOENT.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // No data directory (yet): the system's temporary directory serves; the
    // file is private and nameless there as well.
    if (errno != ENOENT) return fail(io_error("创建上传暂存目录失败"));
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  // mkostemp overwrites the six X in place, so they must end the string and the buffer must be
  // writable; the unlink below then uses the finished name.
  std::string path = base + "/" + std::string(kSpoolPrefix) + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(io_error("创建上传暂存文件失败"));
  // No name outlives the descriptor: the file goes when the request ends.
  (void)::unlink(path.c_str());
  return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::~SpoolFile() { ::close(fd_); }

// Loops because write may take only part: if 6 of 10 bytes go out, the next round sends the other
// 4. size_ grows by what was really written, so it stays right even when a later round fails.
Status SpoolFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error("写入上传暂存文件失败"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return {};
}

std::string ScriptUpload::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

std::vector<std::string> ScriptUpload::field_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name) out.push_back(v);
  return out;
}

Status check_script_engine(const model::Engine& engine) {
  if (engine.value() == "mysql" || engine.value() == "postgres") return {};
  return fail(client_error(fmt::format("{} 连接不能执行 SQL 文件", engine.display_name())));
}

Error upload_error(const Error& err, std::int64_t max_upload_mb) {
  // The text is tested besides the kind, so an error carrying that phrase under another kind still
  // gets the size message.
  if (err.is(ErrorKind::BodyTooLarge) || err.message().find("request body too large") != std::string::npos)
    return client_error(fmt::format("上传文件超过上限 {} MB，可在配置里调大 server.max_upload_mb", max_upload_mb));
  return client_error(Error::wrap("读取上传文件失败", err));
}

// "dir/a.sql" gives "a.sql" and "dir/" gives "upload.sql". Only the forward slash separates;
// backslashes stay in the name.
std::string upload_file_name(std::string_view filename) {
  std::string_view name = text::trim_space(filename);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "/") return "upload.sql";
  return std::string(name);
}

Result<SpooledUpload> spool_upload(Request& req, std::int64_t max_upload_mb, const std::string& spool_dir) {
  const std::int64_t limit = max_upload_mb * kMiB;
  auto spool = SpoolFile::create(spool_dir);
  if (!spool) return fail(client_error(Error::wrap("读取上传文件失败", spool.error())));
  // The file goes to the spool as it arrives; past the limit it is only
  // counted, so the disk holds at most L MiB of it.
  auto sink = [&](std::string_view bytes) -> Status {
    // With a limit of 1048576 and 1048000 bytes spooled, room is 576: a piece of 1000 bytes is cut
    // to 576, and later pieces find no room.
    const std::int64_t room = limit - (*spool)->size();
    // Reports success, not an error, so that reading goes on and the full size gets counted for
    // the message.
    if (room <= 0) return {};
    return (*spool)->write(bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(bytes.size())))));
  };
  auto form = read_multipart_form(req, "file", 0, sink);
  if (!form) return fail(upload_error(form.error(), max_upload_mb));
  SpooledUpload out;
  out.filename = std::move(form->file->filename);
  out.size = form->file->size;
  // Uses the counted size; the spool's own size stops at the limit and could not show the excess.
  out.over_limit = out.size > limit;
  out.spool = std::move(*spool);
  out.fields = std::move(form->values);
  return out;
}

Result<ScriptUpload> read_script_upload(Request& req, std::string_view engine, std::int64_t max_upload_mb,
                                        const std::string& spool_dir) {
  auto spooled = spool_upload(req, max_upload_mb, spool_dir);
  if (!spooled) return fail(spooled.error());
  // Must come before parsing, because an oversized upload's spool holds only the beginning of the
  // file.
  if (spooled->over_limit)
    return fail(client_error(fmt::format("{:.1f} MB 的脚本超过上传上限 {} MB，可在配置里调大 server.max_upload_mb",
                                                static_cast<double>(spooled->size) / kMiB, max_upload_mb)));
  auto upload = parse_spooled_upload(engine, upload_file_name(spooled->filename), std::move(spooled->spool), max_upload_mb);
  if (!upload) return fail(upload.error());
  upload->fields = std::move(spooled->fields);
  return upload;
}

Result<ScriptUpload> parse_spooled_upload(std::string_view engine, std::string name, std::shared_ptr<SpoolFile> spool,
                                          std::int64_t max_upload_mb) {
  ScriptUpload upload;
  upload.name = db::displayable_text(name);
  upload.size = spool->size();
  // A shift by 23 multiplies by 8 × 1048576: for L = 100 the cap is 838860800 bytes.
  const std::int64_t cap = max_upload_mb << 23;  // 8 × L MiB
  auto bundle = db::ScriptBundle::open(spool->fd(), spool->size(), name, cap);
  if (!bundle) return fail(bundle.error());
  upload.is_zip = (*bundle)->is_zip();
  std::int64_t total = 0;
  const auto& entries = (*bundle)->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The cap is one budget for all entries. With L = 1, scripts of 5 and 3 MiB use up the 8 MiB
    // and a third is refused unopened. A plain script does not expand, so it is exempt.
    if (total >= cap && (upload.is_zip || entries[i].gzip)) return fail(db::script_bomb_error(cap));
    auto src = (*bundle)->open_entry(i);
    if (!src) return fail(src.error());
    auto capped = db::capped_source(std::move(*src), cap - total, db::script_bomb_error(cap));
    auto scan = db::scan_script(engine, entries[i].name, std::move(capped), kSamplesPerFile, kSampleRunes);
    // Client errors already carry a message for the user and pass unchanged; others are wrapped
    // into one.
    if (!scan) return fail(scan.error().is(ErrorKind::Client) ? scan.error() : client_error(Error::wrap("读取上传文件失败", scan.error())));
    total += scan->bytes;
    // Braced initialisers are evaluated left to right, so scan->bytes is read before scan is moved
    // from. The index i stays valid for open_entry after files are filtered.
    upload.files.push_back(UploadScript{entries[i].name, scan->bytes, i, std::move(*scan)});
  }
  upload.spool = std::move(spool);
  upload.bundle = std::move(*bundle);
  return upload;
}

// max_upload_mb only sets the expansion cap here; the length of bytes is not compared with it.
Result<ScriptUpload> parse_script_upload(std::string_view engine, std::string name, std::string_view bytes,
                                         std::int64_t max_upload_mb) {
  auto spool = SpoolFile::create("");
  if (!spool) return fail(spool.error());
  if (auto st = (*spool)->write(bytes); !st) return fail(st.error());
  return parse_spooled_upload(engine, std::move(name), std::move(*spool), max_upload_mb);
}

std::vector<db::ScriptInput> script_inputs(const ScriptUpload& upload, const std::vector<UploadScript>& files) {
  std::vector<db::ScriptInput> out;
  for (const UploadScript& f : files) {
    db::ScriptInput in;
    in.name = f.name;
    in.statements = f.scan.statements;
    // The bundle was opened on a bare descriptor that SpoolFile's destructor closes. Capturing
    // spool, though the body does not use it, keeps that descriptor open even after the upload
    // record is gone.
    in.open = [bundle = upload.bundle, spool = upload.spool, entry = f.entry]() { return bundle->open_entry(entry); };
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<UploadScript> pick_script_files(std::vector<UploadScript> files, const std::vector<std::string>& names) {
  // No names means all files, whereas names that match nothing give an empty result.
  if (names.empty()) return files;
  std::vector<std::string_view> wanted;
  for (const std::string& n : names) wanted.push_back(text::trim_space(n));
  std::vector<UploadScript> out;
  for (UploadScript& f : files)
    if (std::find(wanted.begin(), wanted.end(), f.name) != wanted.end()) out.push_back(std::move(f));
  return out;
}

Json preview_files_of(const std::vector<UploadScript>& files) {
  Json out = Json::array();
  for (const UploadScript& f : files) {
    Json j = Json::object();
    j["name"] = f.name;
    j["size"] = f.size;
    j["statements"] = f.scan.statements;
    j["writes"] = f.scan.writes;
    j["copy_blocks"] = f.scan.copy_blocks;
    j["copy_rows"] = f.scan.copy_rows;
    out.push_back(std::move(j));
  }
  return out;
}

Json preview_of(const ScriptUpload& upload, std::int64_t max_upload_mb) {
  std::int64_t statements = 0, writes = 0, copy_blocks = 0, copy_rows = 0;
  // Starts as null and turns into an array at the first push_back, so an upload without samples
  // keeps null.
  Json samples = nullptr;
  for (const UploadScript& f : upload.files) {
    statements += f.scan.statements;
    writes += f.scan.writes;
    copy_blocks += f.scan.copy_blocks;
    copy_rows += f.scan.copy_rows;
    for (const db::ScriptStatement& st : f.scan.samples) {
      Json sample = Json::object();
      sample["file"] = f.name;
      sample["line"] = st.line;
      sample["statement"] = st.sql;
      samples.push_back(std::move(sample));
    }
  }
  Json out = Json::object();
  out["file_name"] = upload.name;
  out["size"] = upload.size;
  out["is_zip"] = upload.is_zip;
  out["files"] = preview_files_of(upload.files);
  out["statements"] = statements;
  out["writes"] = writes;
  out["samples"] = std::move(samples);
  out["max_upload_mb"] = max_upload_mb;
  out["copy_blocks"] = copy_blocks;
  out["copy_rows"] = copy_rows;
  return out;
}

bool send_event(StreamWriter& out, std::string_view name, const Json& data) {
  // Without indentation the JSON is a single line, and line breaks inside strings are escaped, so
  // one data line holds it all and the blank line ends the event.
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out.write(fmt::format("event: {}\ndata: {}\n\n", name, text));
}

void end_run_stream(StreamWriter& out, const Context& ctx, const std::optional<Error>& err, const Json& done) {
  // Turns false when the error event cannot be written, and "done" is then skipped.
  bool open = true;
  // A run ended by the client's departure is no error worth an event.
  const bool client_gone =
      ctx.done() || (err && err->is(ErrorKind::Cancelled) && err->message() == "client connection closed");
  // Only a cancellation or a passed deadline is dropped once the client is gone; another failure
  // is still attempted. With the client present, a deadline is reported too.
  if (err && !(client_gone && (err->is(ErrorKind::Cancelled) || err->is(ErrorKind::DeadlineExceeded)))) {
    Json e = Json::object();
    e["message"] = db::displayable_text(err->message());
    open = send_event(out, "error", e);
  }
  // Follows an error event as well, so "done" marks the end of the stream, not success.
  if (open) (void)send_event(out, "done", done);
}

}  // namespace lumio::api
