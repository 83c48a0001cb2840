#include "api/script_upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "db/script_zip.hpp"

namespace lumio::api {

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::size_t kSampleRunes = 240;
constexpr std::size_t kSamplesPerFile = 3;

}  // namespace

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
  if (err.is(ErrorKind::BodyTooLarge) || err.message().find("request body too large") != std::string::npos)
    return client_error(fmt::format("上传文件超过上限 {} MB，可在配置里调大 server.max_upload_mb", max_upload_mb));
  return client_error(Error::wrap("读取上传文件失败", err));
}

std::string upload_file_name(std::string_view filename) {
  std::string_view name = text::trim_space(filename);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "/") return "upload.sql";
  return std::string(name);
}

Result<ScriptUpload> read_script_upload(Request& req, std::string_view engine, std::int64_t max_upload_mb) {
  const std::int64_t limit = max_upload_mb * kMiB;
  // One byte past the limit is enough to know the file is too large.
  auto form = read_multipart_form(req, "file", limit + 1);
  if (!form) return fail(upload_error(form.error(), max_upload_mb));
  FormFile& file = *form->file;
  if (file.size > limit)
    return fail(client_error(fmt::format("{:.1f} MB 的脚本超过上传上限 {} MB，可在配置里调大 server.max_upload_mb",
                                                static_cast<double>(file.size) / kMiB, max_upload_mb)));
  if (static_cast<std::int64_t>(file.data.size()) > limit)
    return fail(client_error(fmt::format("脚本超过上传上限 {} MB，可在配置里调大 server.max_upload_mb", max_upload_mb)));
  const std::string data = std::move(file.data);
  auto upload = parse_script_upload(engine, upload_file_name(file.filename), data, max_upload_mb);
  if (!upload) return fail(upload.error());
  upload->fields = std::move(form->values);
  return upload;
}

Result<ScriptUpload> parse_script_upload(std::string_view engine, std::string name, std::string_view bytes,
                                         std::int64_t max_upload_mb) {
  ScriptUpload upload;
  upload.name = std::move(name);
  upload.size = static_cast<std::int64_t>(bytes.size());
  if (db::is_zip_archive(upload.name, bytes)) {
    upload.is_zip = true;
    auto files = db::read_script_zip(engine, bytes, max_upload_mb << 23);
    if (!files) return fail(files.error());
    upload.files = std::move(*files);
    return upload;
  }
  upload.files.push_back(db::ScriptFile{upload.name, upload.size, db::split_script(engine, bytes)});
  return upload;
}

std::vector<db::ScriptFile> pick_script_files(std::vector<db::ScriptFile> files, const std::vector<std::string>& names) {
  if (names.empty()) return files;
  std::vector<std::string_view> wanted;
  for (const std::string& n : names) wanted.push_back(text::trim_space(n));
  std::vector<db::ScriptFile> out;
  for (db::ScriptFile& f : files)
    if (std::find(wanted.begin(), wanted.end(), f.name) != wanted.end()) out.push_back(std::move(f));
  return out;
}

Json preview_files_of(const std::vector<db::ScriptFile>& files) {
  Json out = Json::array();
  for (const db::ScriptFile& f : files) {
    const db::ScriptStats st = db::script_stats(f);
    Json j = Json::object();
    j["name"] = f.name;
    j["size"] = f.size;
    j["statements"] = st.statements;
    j["writes"] = st.writes;
    out.push_back(std::move(j));
  }
  return out;
}

Json preview_of(const ScriptUpload& upload, std::int64_t max_upload_mb) {
  std::int64_t statements = 0, writes = 0;
  Json samples = nullptr;
  for (const db::ScriptFile& f : upload.files) {
    const db::ScriptStats st = db::script_stats(f);
    statements += st.statements;
    writes += st.writes;
    for (std::size_t i = 0; i < f.statements.size() && i < kSamplesPerFile; ++i) {
      Json sample = Json::object();
      sample["file"] = f.name;
      sample["line"] = f.statements[i].line;
      sample["statement"] = text::truncate_runes(f.statements[i].sql, kSampleRunes);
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
  return out;
}

}  // namespace lumio::api
