#include "db/script_zip.hpp"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumio::db {

namespace {

Error client(std::string message) { return Error(ErrorKind::Client, std::move(message)); }

Error bomb(std::int64_t limit) {
  return client(fmt::format("压缩包解压后超过 {} MB，已中止（可能是压缩炸弹）", limit / 1048576));
}

Error entry_error(std::string_view name, std::string_view detail) {
  return client(fmt::format("读取压缩包内 {} 失败: {}", name, detail));
}

// A slash path with "." elements removed, ".." resolved where possible and
// repeated slashes collapsed ("" becomes ".").
std::string clean_path(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string_view path_extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i)
    if (name[i - 1] == '.') return name.substr(i - 1);
  return {};
}

bool is_zip_archive(std::string_view name, std::string_view bytes) {
  if (text::iequals_ascii(path_extension(name), ".zip")) return true;
  return bytes.size() >= 4 && (bytes.starts_with(std::string_view("PK\3\4", 4)) || bytes.starts_with(std::string_view("PK\5\6", 4)));
}

bool is_script_entry(std::string_view name) {
  const std::string cleaned = clean_path(name);
  if (cleaned.starts_with("__MACOSX/")) return false;
  if (text::iequals_ascii(path_extension(cleaned), ".sql")) return true;
  return cleaned.size() > 7 && text::iequals_ascii(std::string_view(cleaned).substr(cleaned.size() - 7), ".sql.gz");
}

Error script_bomb_error(std::int64_t limit) { return bomb(limit); }

struct ScriptBundle::Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

namespace {

bool gz_name(std::string_view name) { return text::iequals_ascii(path_extension(name), ".gz"); }

// One archive entry read as a stream; the archive lives as long as it does.
class ZipEntrySource final : public ScriptSource {
 public:
  ZipEntrySource(std::shared_ptr<ScriptBundle::Archive> zip, zip_file_t* f) : zip_(std::move(zip)), f_(f) {}
  ~ZipEntrySource() override { zip_fclose(f_); }
  Result<std::size_t> read(char* out, std::size_t n) override {
    const zip_int64_t got = zip_fread(f_, out, n);
    if (got < 0) return lumio::fail(ErrorKind::Io, zip_file_strerror(f_));
    return static_cast<std::size_t>(got);
  }

 private:
  std::shared_ptr<ScriptBundle::Archive> zip_;
  zip_file_t* f_;
};

// Turns the failures of an entry's stream into the entry's message.
class NamedSource final : public ScriptSource {
 public:
  NamedSource(std::unique_ptr<ScriptSource> inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    auto got = inner_->read(out, n);
    if (!got) return lumio::fail(entry_error(name_, got.error().message()));
    return got;
  }

 private:
  std::unique_ptr<ScriptSource> inner_;
  std::string name_;
};

}  // namespace

ScriptBundle::~ScriptBundle() = default;

Result<std::unique_ptr<ScriptBundle>> ScriptBundle::open(int fd, std::int64_t size, std::string_view name,
                                                         std::int64_t limit) {
  std::unique_ptr<ScriptBundle> b(new ScriptBundle());
  b->fd_ = fd;
  b->size_ = size;
  char head[4] = {};
  const ssize_t got = size > 0 ? ::pread(fd, head, sizeof head, 0) : 0;
  if (got < 0) return lumio::fail(ErrorKind::Io, std::string("读取暂存的上传文件失败: ") + std::strerror(errno));
  const std::string_view head_view(head, static_cast<std::size_t>(got));
  const std::string shown = displayable_text(name);
  if (!is_zip_archive(name, head_view)) {
    b->entries_.push_back(ScriptEntry{shown, -1, gz_name(name) || is_gzip_magic(head_view), 0});
    return b;
  }

  zip_error_t zerr;
  zip_error_init(&zerr);
  auto unreadable = [&zerr] {
    Error e = client(fmt::format("压缩包无法解析: {}", zip_error_strerror(&zerr)));
    zip_error_fini(&zerr);
    return e;
  };
  const int dup_fd = ::dup(fd);
  FILE* fp = dup_fd >= 0 ? ::fdopen(dup_fd, "rb") : nullptr;
  if (fp == nullptr) {
    if (dup_fd >= 0) ::close(dup_fd);
    return lumio::fail(ErrorKind::Io, std::string("读取暂存的上传文件失败: ") + std::strerror(errno));
  }
  zip_source_t* src = zip_source_filep_create(fp, 0, size, &zerr);
  if (src == nullptr) {
    std::fclose(fp);
    return lumio::fail(unreadable());
  }
  auto archive = std::make_shared<Archive>();
  archive->za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (archive->za == nullptr) {
    zip_source_free(src);  // still ours when the open failed (it closes the file)
    return lumio::fail(unreadable());
  }
  zip_error_fini(&zerr);

  struct Named {
    std::string raw;
    ScriptEntry entry;
  };
  std::vector<Named> found;
  std::uint64_t declared_total = 0;
  const zip_int64_t count = zip_get_num_entries(archive->za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive->za, index, ZIP_FL_ENC_RAW);  // the stored bytes, unconverted
    if (raw == nullptr) continue;
    std::string stored(raw);
    if (stored.ends_with('/') || !is_script_entry(stored)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t declared = 0;
    if (zip_stat_index(archive->za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared = st.size;
    declared_total += declared;
    found.push_back({stored, ScriptEntry{displayable_text(stored), i, gz_name(stored), declared}});
  }
  // An archive that admits to expanding past the cap is refused before
  // anything is inflated; one that understates is stopped while read. A
  // compressed entry's own expansion is capped while read as well.
  if (declared_total > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) return lumio::fail(bomb(limit));
  if (found.empty()) return lumio::fail(client("压缩包里没有 .sql 文件"));
  std::stable_sort(found.begin(), found.end(), [](const Named& a, const Named& b) { return a.raw < b.raw; });
  for (Named& n : found) b->entries_.push_back(std::move(n.entry));
  b->zip_ = std::move(archive);
  return b;
}

Result<std::unique_ptr<ScriptSource>> ScriptBundle::open_entry(std::size_t i) const {
  const ScriptEntry& e = entries_.at(i);
  if (!zip_) {
    auto src = file_source(fd_, 0, size_);
    if (e.gzip) src = gzip_source(std::move(src));
    return src;
  }
  zip_file_t* f = zip_fopen_index(zip_->za, static_cast<zip_uint64_t>(e.index), 0);
  if (f == nullptr) return lumio::fail(entry_error(e.name, zip_strerror(zip_->za)));
  std::unique_ptr<ScriptSource> src = std::make_unique<ZipEntrySource>(zip_, f);
  if (e.gzip) src = gzip_source(std::move(src));
  return std::unique_ptr<ScriptSource>(std::make_unique<NamedSource>(std::move(src), e.name));
}

}  // namespace lumio::db
