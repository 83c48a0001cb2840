#include "db/csv_reader.hpp"

#include <iconv.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumio::db {

namespace {

iconv_t as_iconv(void* p) { return static_cast<iconv_t>(p); }

std::string shown_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", u);
}

}  // namespace

Result<CsvDialect> csv_dialect_of(std::string_view delimiter, std::string_view quote, std::string_view encoding) {
  CsvDialect d;
  if (delimiter.empty() || delimiter == ",") {
    d.delimiter = ',';
  } else if (delimiter == "\\t" || delimiter == "\t" || text::iequals_ascii(delimiter, "tab")) {
    d.delimiter = '\t';
  } else if (delimiter.size() == 1 && delimiter[0] != '\n' && delimiter[0] != '\r') {
    d.delimiter = delimiter[0];
  } else {
    return fail(Error(ErrorKind::Client, fmt::format("分隔符 {} 无效：应为单个字符，例如 , ; | 或 \\t", delimiter)));
  }
  if (quote.size() == 1 && quote[0] != '\n' && quote[0] != '\r') {
    d.quote = quote[0];
  } else if (quote.empty() || text::iequals_ascii(quote, "none")) {
    d.quote = '\0';
  } else {
    return fail(Error(ErrorKind::Client, fmt::format("引号字符 {} 无效：应为单个字符或留空", quote)));
  }
  if (d.quote != '\0' && d.quote == d.delimiter)
    return fail(Error(ErrorKind::Client, "分隔符和引号字符不能相同"));
  const std::string enc = text::to_lower_ascii(text::trim_space(encoding));
  if (enc.empty() || enc == "utf-8" || enc == "utf8") {
    d.encoding = CsvEncoding::Utf8;
  } else if (enc == "gbk" || enc == "gb18030" || enc == "gb2312") {
    d.encoding = CsvEncoding::Gbk;
  } else {
    return fail(Error(ErrorKind::Client, fmt::format("不支持的编码 {}：可选 UTF-8 或 GBK", encoding)));
  }
  return d;
}

CsvReader::CsvReader(CsvDialect dialect, std::unique_ptr<ScriptSource> source)
    : dialect_(dialect), source_(std::move(source)) {
  if (dialect_.encoding == CsvEncoding::Gbk) {
    // GB18030 is the superset of GBK that Windows' "ANSI" Chinese files
    // are read as; every GBK file decodes the same under it.
    iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_ = cd;
  }
}

CsvReader::~CsvReader() {
  if (iconv_ != nullptr) ::iconv_close(as_iconv(iconv_));
}

Error CsvReader::client(std::int64_t line, std::string message) const {
  return Error(ErrorKind::Client, fmt::format("第 {} 行: {}", line, message));
}

Result<bool> CsvReader::fill() {
  if (eof_) return false;
  // Bytes already parsed are dropped: the record being read lives in the
  // caller's fields, not in the buffer.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (bad_bytes_) return false;
  // UTF-8 is read straight behind the bytes not yet parsed; GBK into the
  // bytes waiting for the decoder.
  std::string& into = dialect_.encoding == CsvEncoding::Utf8 ? buf_ : raw_;
  const std::size_t had = into.size();
  into.resize(had + kReadPiece);
  auto n = source_->read(into.data() + had, kReadPiece);
  into.resize(had + (n ? *n : 0));
  if (!n) return fail(n.error());
  raw_read_ += static_cast<std::int64_t>(*n);
  const bool at_end = *n == 0;

  if (dialect_.encoding == CsvEncoding::Utf8) {
    if (at_end) {
      eof_ = true;
      return false;
    }
    return true;
  }

  if (iconv_ == nullptr) return fail(Error(ErrorKind::Internal, "iconv: GB18030 is not available"));
  if (at_end && raw_.empty()) {
    eof_ = true;
    return false;
  }
  char* in = raw_.data();
  std::size_t in_left = raw_.size();
  const std::size_t before = buf_.size();
  buf_.resize(before + raw_.size() * 2 + 16);
  char* out = buf_.data() + before;
  std::size_t out_left = buf_.size() - before;
  const std::size_t rc = ::iconv(as_iconv(iconv_), &in, &in_left, &out, &out_left);
  const int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
  buf_.resize(buf_.size() - out_left);
  raw_.erase(0, raw_.size() - in_left);
  // EINVAL: a sequence cut at the piece's end waits for the next piece;
  // EILSEQ: the text decoded so far is handed out, and the parser reports
  // the bad bytes at the line where it runs out of decoded text.
  if (err == EILSEQ || (err == EINVAL && at_end)) bad_bytes_ = true;
  if (at_end && !bad_bytes_) eof_ = true;
  return buf_.size() > 0 || !at_end;
}

Result<bool> CsvReader::next(CsvRecord& rec) {
  std::size_t n = 0;  // fields of this record so far
  auto field = [&]() -> std::string& {
    if (rec.fields.size() <= n) {
      rec.fields.emplace_back();
      rec.quoted.push_back(false);
    }
    return rec.fields[n];
  };
  const char delim = dialect_.delimiter;
  const char quote = dialect_.quote;
  const bool utf8 = dialect_.encoding == CsvEncoding::Utf8;

  if (!started_) {
    started_ = true;
    while (buf_.size() - pos_ < 3) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    std::string_view head(buf_.data() + pos_, buf_.size() - pos_);
    if (utf8 && head.starts_with("\xEF\xBB\xBF")) pos_ += 3;
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
      return fail(Error(ErrorKind::Client, "文件是 UTF-16 编码，请另存为 UTF-8 或 GBK 后再导入"));
  }

  enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  State st = State::FieldStart;
  std::size_t bytes = 0;
  bool any = false;  // the record has begun (a field or a delimiter)
  rec.line = line_;
  // The field being read; the vectors only grow at a field's end.
  std::string* cur = &field();
  cur->clear();
  rec.quoted[0] = false;

  auto end_field = [&] {
    ++n;
    cur = &field();
    cur->clear();
    rec.quoted[n] = false;
  };
  auto finish = [&]() -> Result<bool> {
    rec.fields.resize(n);
    rec.quoted.resize(n);
    if (utf8)
      for (std::size_t i = 0; i < n; ++i)
        if (!text::valid_utf8(rec.fields[i]))
          return fail(client(rec.line, fmt::format("第 {} 列不是有效的 UTF-8 文本，文件可能是 GBK 编码（可在编码里选择 GBK）", i + 1)));
    return true;
  };

  // After a CR: the LF of a CR LF pair belongs to the same line end.
  auto skip_lf = [&] {
    if (pos_ == buf_.size() && !fill().value_or(false)) return;
    if (pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
  };

  while (true) {
    if (pos_ == buf_.size()) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more && pos_ == buf_.size()) {
        if (bad_bytes_) return fail(client(line_, "有不是 GBK 编码的字节，文件可能是 UTF-8 编码（可在编码里选择 UTF-8）"));
        if (st == State::Quoted)
          return fail(client(rec.line, fmt::format("第 {} 列的引号没有闭合，一直到文件结尾（引号内的字段不能跨越文件结尾）", n + 1)));
        if (!any) return false;
        ++n;
        return finish();
      }
      continue;
    }
    // Runs of plain bytes are copied in one go: the loop below only stops
    // at the bytes that mean something in the current state.
    const char* p = buf_.data() + pos_;
    const char* end = buf_.data() + buf_.size();
    if (st == State::Unquoted || st == State::Quoted) {
      const char* q = p;
      if (st == State::Unquoted) {
        while (q < end && *q != delim && *q != '\n' && *q != '\r') ++q;
      } else {
        while (q < end && *q != quote && *q != '\n') ++q;
      }
      if (q > p) {
        cur->append(p, static_cast<std::size_t>(q - p));
        bytes += static_cast<std::size_t>(q - p);
        if (bytes > kMaxRecordBytes)
          return fail(client(rec.line, fmt::format("这条记录超过 {} MB，无法导入（可能是引号没有闭合）", kMaxRecordBytes >> 20)));
        pos_ += static_cast<std::size_t>(q - p);
        continue;
      }
    }
    const char c = buf_[pos_++];
    ++bytes;
    switch (st) {
      case State::FieldStart:
        if (quote != '\0' && c == quote) {
          rec.quoted[n] = true;
          any = true;
          st = State::Quoted;
        } else if (c == delim) {
          any = true;
          end_field();
        } else if (c == '\n' || c == '\r') {
          if (c == '\r') skip_lf();
          ++line_;
          if (!any) {  // a line holding nothing
            rec.line = line_;
            bytes = 0;
            continue;
          }
          ++n;
          return finish();
        } else {
          cur->push_back(c);
          any = true;
          st = State::Unquoted;
        }
        break;
      case State::Unquoted:
        if (c == delim) {
          end_field();
          st = State::FieldStart;
        } else if (c == '\n' || c == '\r') {
          if (c == '\r') skip_lf();
          ++line_;
          ++n;
          return finish();
        } else {
          cur->push_back(c);
        }
        break;
      case State::Quoted:
        if (c == quote) {
          st = State::QuoteInQuoted;
        } else {
          if (c == '\n') ++line_;
          cur->push_back(c);
        }
        break;
      case State::QuoteInQuoted:
        if (c == quote) {
          cur->push_back(c);
          st = State::Quoted;
        } else if (c == delim) {
          end_field();
          st = State::FieldStart;
        } else if (c == '\n' || c == '\r') {
          if (c == '\r') skip_lf();
          ++line_;
          ++n;
          return finish();
        } else {
          return fail(client(line_, fmt::format("第 {} 列的右引号后面紧跟着 {}，字段应在引号处结束（字段内的引号要写成两个）",
                                                n + 1, shown_byte(c))));
        }
        break;
    }
  }
}

}  // namespace lumio::db
