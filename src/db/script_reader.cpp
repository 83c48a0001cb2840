#include "db/script_reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumio::db {

namespace {

constexpr std::size_t kReadPiece = 256u << 10;

Error client_error(std::string message) { return Error(ErrorKind::Client, std::move(message)); }

class StringSource final : public ScriptSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    const std::size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(out, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

class FileSource final : public ScriptSource {
 public:
  FileSource(int fd, std::int64_t start, std::int64_t length) : fd_(fd), pos_(start), end_(start + length) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), end_ - pos_));
    if (want == 0) return std::size_t{0};
    while (true) {
      const ssize_t got = ::pread(fd_, out, want, pos_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return lumio::fail(ErrorKind::Io, fmt::format("读取暂存的上传文件失败: {}", std::strerror(errno)));
      pos_ += got;
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  std::int64_t pos_;
  std::int64_t end_;
};

class GzipSource final : public ScriptSource {
 public:
  explicit GzipSource(std::unique_ptr<ScriptSource> inner) : inner_(std::move(inner)), in_(kReadPiece, '\0') {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip framing only
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (!ok_) return lumio::fail(ErrorKind::Internal, "gzip: inflateInit2 failed");
    while (true) {
      if (z_.avail_in == 0 && !in_eof_) {
        auto got = inner_->read(in_.data(), in_.size());
        if (!got) return lumio::fail(got.error());
        if (*got == 0) {
          in_eof_ = true;
        } else {
          if (first_ && (*got < 2 || static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b))
            return lumio::fail(client_error("不是 gzip 文件"));
          first_ = false;
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(*got);
        }
      }
      if (member_end_) {
        // Another member may follow (concatenated gzip files); anything
        // else after a complete member is ignored, as gzip does.
        if (z_.avail_in == 0) {
          if (in_eof_) return std::size_t{0};
          continue;
        }
        if (z_.next_in[0] != 0x1f) return std::size_t{0};
        inflateReset(&z_);
        member_end_ = false;
      }
      if (first_ && in_eof_) return lumio::fail(client_error("不是 gzip 文件"));
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = std::min<std::size_t>(n, 1u << 30) - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_end_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return lumio::fail(client_error(fmt::format("gzip 数据已损坏: {}", z_.msg ? z_.msg : "invalid data")));
      } else if (rc == Z_MEM_ERROR) {
        return lumio::fail(ErrorKind::Internal, "gzip: out of memory");
      } else if (rc == Z_BUF_ERROR && in_eof_ && z_.avail_in == 0 && produced == 0) {
        return lumio::fail(client_error("gzip 文件不完整（被截断）"));
      }
      if (produced > 0) return produced;
      if (in_eof_ && z_.avail_in == 0 && !member_end_) return lumio::fail(client_error("gzip 文件不完整（被截断）"));
    }
  }

 private:
  std::unique_ptr<ScriptSource> inner_;
  std::string in_;
  z_stream z_;
  bool ok_ = false;
  bool first_ = true;
  bool in_eof_ = false;
  bool member_end_ = false;
};

class CappedSource final : public ScriptSource {
 public:
  CappedSource(std::unique_ptr<ScriptSource> inner, std::int64_t limit, Error over)
      : inner_(std::move(inner)), room_(limit), over_(std::move(over)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    auto got = inner_->read(out, n);
    if (!got) return got;
    room_ -= static_cast<std::int64_t>(*got);
    if (room_ < 0) return lumio::fail(over_);
    return got;
  }

 private:
  std::unique_ptr<ScriptSource> inner_;
  std::int64_t room_;
  Error over_;
};

}  // namespace

std::unique_ptr<ScriptSource> string_source(std::string_view text) { return std::make_unique<StringSource>(text); }
std::unique_ptr<ScriptSource> file_source(int fd, std::int64_t start, std::int64_t length) {
  return std::make_unique<FileSource>(fd, start, length);
}
std::unique_ptr<ScriptSource> gzip_source(std::unique_ptr<ScriptSource> inner) {
  return std::make_unique<GzipSource>(std::move(inner));
}
std::unique_ptr<ScriptSource> capped_source(std::unique_ptr<ScriptSource> inner, std::int64_t limit, Error over) {
  return std::make_unique<CappedSource>(std::move(inner), limit, std::move(over));
}
bool is_gzip_magic(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

ScriptReader::ScriptReader(std::string_view engine, std::string file, std::unique_ptr<ScriptSource> source,
                           std::size_t max_statement)
    : file_(displayable_text(file)), source_(std::move(source)), max_(max_statement), scanner_(engine) {}

ScriptReader::~ScriptReader() = default;

Error ScriptReader::client(std::string message) const { return client_error(std::move(message)); }

Status ScriptReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    buf_offset_ += static_cast<std::int64_t>(pos_);
    search_from_ -= pos_;
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kReadPiece);
  auto got = source_->read(buf_.data() + old, kReadPiece);
  if (!got) {
    buf_.resize(old);
    return lumio::fail(got.error());
  }
  buf_.resize(old + *got);
  read_total_ += static_cast<std::int64_t>(*got);
  if (*got == 0) eof_ = true;
  return {};
}

Result<bool> ScriptReader::next_line(std::string_view& line, bool& last) {
  while (true) {
    if (search_from_ < buf_.size()) {
      const void* p = std::memchr(buf_.data() + search_from_, '\n', buf_.size() - search_from_);
      if (p != nullptr) {
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(p) - buf_.data());
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        line_offset_ = buf_offset_ + static_cast<std::int64_t>(pos_);
        last = false;
        pos_ = nl + 1;
        search_from_ = pos_;
        return true;
      }
      search_from_ = buf_.size();
    }
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      line = std::string_view(buf_).substr(pos_);
      line_offset_ = buf_offset_ + static_cast<std::int64_t>(pos_);
      last = true;
      pos_ = buf_.size();
      search_from_ = pos_;
      return true;
    }
    if (buf_.size() - pos_ > max_)
      return lumio::fail(client(fmt::format("{} 第 {} 行超过 {} MB，无法读取", file_, scanner_.line_number() + copy_lines_ + 1,
                                            max_ >> 20)));
    if (auto st = fill(); !st) return lumio::fail(st.error());
  }
}

Result<std::optional<ScriptStatement>> ScriptReader::next() {
  while (true) {
    if (copy_open_) {
      std::string scratch;
      while (true) {
        scratch.clear();
        auto more = copy_piece(scratch);
        if (!more) return lumio::fail(more.error());
        if (!*more) break;
      }
    }
    auto& ready = scanner_.ready();
    if (ready_next_ < ready.size()) {
      ScriptStatement st = std::move(ready[ready_next_++]);
      if (ready_next_ == ready.size()) {
        ready.clear();
        ready_next_ = 0;
      }
      if (!st.meta.empty()) {
        return lumio::fail(client(fmt::format(
            "{} 第 {} 行是 psql 元命令 {}，它不是 SQL，无法在这里执行；请在目标数据库上恢复不带 \\connect 等元命令的脚本"
            "（pg_dump 不加 -C）",
            file_, st.line, displayable_text(text::truncate_runes(st.meta, 80)))));
      }
      done_ = st.end;
      if (st.copy) {
        copy_open_ = true;
        copy_line_ = st.line;
        copy_lines_ = 0;
        copy_rows_ = 0;
      }
      return std::optional<ScriptStatement>(std::move(st));
    }
    if (finished_) return std::optional<ScriptStatement>();
    if (scanner_.line_pending()) {
      scanner_.resume();
    } else {
      std::string_view line;
      auto got = next_line(line, line_last_);
      if (!got) return lumio::fail(got.error());
      if (!*got) {
        scanner_.finish(buf_offset_ + static_cast<std::int64_t>(pos_));
        finished_ = true;
        continue;
      }
      scanner_.line(line, line_offset_, line_last_);
    }
    if (scanner_.pending_bytes() > max_)
      return lumio::fail(client(fmt::format("{} 第 {} 行附近的语句超过 {} MB，无法执行", file_, scanner_.line_number(), max_ >> 20)));
    if (line_last_ && !scanner_.line_pending() && !scanner_.in_copy()) {
      scanner_.finish(buf_offset_ + static_cast<std::int64_t>(pos_));
      finished_ = true;
    }
  }
}

Result<bool> ScriptReader::copy_piece(std::string& out, std::size_t piece) {
  if (!copy_open_) return false;
  const std::size_t start = out.size();
  while (out.size() - start < piece) {
    std::string_view line;
    bool last = false;
    auto got = next_line(line, last);
    if (!got) return lumio::fail(got.error());
    if (!*got)
      return lumio::fail(client(fmt::format("{} 第 {} 行的 COPY 数据缺少结束行 \\.，文件不完整（可能被截断）", file_, copy_line_)));
    ++copy_lines_;
    std::string_view row = line;
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row == "\\.") {
      copy_open_ = false;
      scanner_.end_copy(copy_lines_);
      done_ = buf_offset_ + static_cast<std::int64_t>(pos_);
      if (last) {
        scanner_.finish(done_);
        finished_ = true;
      }
      return out.size() > start;
    }
    if (last)
      return lumio::fail(client(fmt::format("{} 第 {} 行的 COPY 数据缺少结束行 \\.，文件不完整（可能被截断）", file_, copy_line_)));
    out.append(line);
    out += '\n';
    ++copy_rows_;
    ++all_copy_rows_;
    done_ = buf_offset_ + static_cast<std::int64_t>(pos_);
  }
  return true;
}

Result<ScriptScan> scan_script(std::string_view engine, std::string name, std::unique_ptr<ScriptSource> source,
                               std::size_t samples, std::size_t sample_runes) {
  ScriptReader reader(engine, std::move(name), std::move(source));
  ScriptScan scan;
  while (true) {
    auto next = reader.next();  // skips the data of a COPY before it
    if (!next) return lumio::fail(next.error());
    if (!*next) break;
    ScriptStatement& st = **next;
    ++scan.statements;
    if (!st.query) ++scan.writes;
    if (st.copy) ++scan.copy_blocks;
    if (scan.samples.size() < samples) {
      st.sql = displayable_text(text::truncate_runes(st.sql, sample_runes));
      scan.samples.push_back(std::move(st));
    } else {
      reader.recycle(std::move(st));
    }
  }
  scan.copy_rows = reader.all_copy_rows();
  scan.bytes = reader.bytes_read();
  return scan;
}

}  // namespace lumio::db
