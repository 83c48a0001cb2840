#include "api/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace lumio::api {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// Longest run of blanks tolerated between a boundary and its line end.
constexpr std::size_t kMaxPadding = 256;

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// A media type with parameters, as in Content-Type and Content-Disposition:
// `type; key=token; key="quoted \" text"`. Keys come back in lower case; a
// repeated key keeps its first value. Nothing when the syntax is broken.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return &v;
    return nullptr;
  }
};

std::optional<MediaType> parse_media_type(std::string_view s) {
  MediaType mt;
  std::size_t i = 0;
  skip_blanks(s, i);
  const std::size_t type_start = i;
  while (i < s.size() && s[i] != ';' && s[i] != ' ' && s[i] != '\t') ++i;
  mt.type = text::to_lower_ascii(s.substr(type_start, i - type_start));
  if (mt.type.empty()) return std::nullopt;
  while (true) {
    skip_blanks(s, i);
    if (i == s.size()) return mt;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_blanks(s, i);
    if (i == s.size()) return mt;  // a trailing ";" is tolerated
    const std::size_t key_start = i;
    while (i < s.size() && token_char(s[i])) ++i;
    std::string key = text::to_lower_ascii(s.substr(key_start, i - key_start));
    if (key.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t value_start = i;
      while (i < s.size() && token_char(s[i])) ++i;
      if (i == value_start) return std::nullopt;
      value = std::string(s.substr(value_start, i - value_start));
    }
    if (mt.param(key) == nullptr) mt.params.emplace_back(std::move(key), std::move(value));
  }
}

Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }

}  // namespace

std::string MultipartForm::value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

std::vector<std::string> MultipartForm::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == name) out.push_back(v);
  return out;
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  auto mt = parse_media_type(content_type);
  if (!mt || mt->type != "multipart/form-data") return fail(invalid("请求的 Content-Type 不是 multipart/form-data"));
  const std::string* boundary = mt->param("boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > 200)
    return fail(invalid("multipart/form-data 缺少有效的 boundary 参数"));
  return *boundary;
}

MultipartReader::MultipartReader(std::string_view boundary, std::string file_field, std::int64_t keep, FileSink sink)
    : delimiter_(std::string(kCrlf) + "--" + std::string(boundary)),
      file_field_(std::move(file_field)),
      keep_(keep),
      file_sink_(std::move(sink)) {
  // The first delimiter may open the body without a line break before it.
  buf_ = kCrlf;
}

Status MultipartReader::fail_with(std::string message) {
  state_ = State::Failed;
  buf_.clear();
  buf_.shrink_to_fit();
  return fail(invalid(std::move(message)));
}

void MultipartReader::put(std::string_view bytes) {
  if (bytes.empty()) return;
  switch (sink_) {
    case Sink::File: {
      FormFile& f = *form_.file;
      f.size += static_cast<std::int64_t>(bytes.size());
      if (file_sink_) {
        if (!sink_error_) {
          if (auto st = file_sink_(bytes); !st) sink_error_ = st.error();
        }
        break;
      }
      const auto room = keep_ - static_cast<std::int64_t>(f.data.size());
      if (room > 0) f.data.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(bytes.size())))));
      break;
    }
    case Sink::Value:
      form_.values.back().second.append(bytes);
      break;
    case Sink::Skip:
      break;
  }
}

Status MultipartReader::start_part(std::string_view block) {
  if (++parts_ > kMaxParts) return fail_with("multipart 分段过多");
  // Header lines; a line that starts with a blank continues the one before.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t end = block.find(kCrlf, i);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(i, end - i);
    i = end + kCrlf.size();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += text::trim_space(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail_with("multipart 分段头部格式错误");
    headers.emplace_back(std::string(text::trim_space(line.substr(0, colon))),
                         std::string(text::trim_space(line.substr(colon + 1))));
  }

  std::optional<std::string> name, filename;
  for (const auto& [k, v] : headers) {
    if (!text::iequals_ascii(k, "Content-Disposition")) continue;
    // A part whose disposition cannot be read has no name and is skipped.
    if (auto mt = parse_media_type(v); mt && mt->type == "form-data") {
      if (const std::string* n = mt->param("name")) name = *n;
      if (const std::string* f = mt->param("filename")) filename = *f;
    }
    break;
  }

  if (name && *name == file_field_ && !form_.file) {
    form_.file.emplace();
    form_.file->filename = filename.value_or("");
    sink_ = Sink::File;
  } else if (name && !filename) {
    form_.values.emplace_back(*name, std::string());
    sink_ = Sink::Value;
  } else {
    sink_ = Sink::Skip;
  }
  return {};
}

Status MultipartReader::feed(std::string_view bytes) {
  // In slices, so that a body handed over whole is not copied whole.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    if (auto st = feed_slice(bytes.substr(at, kSlice)); !st) return st;
    if (sink_error_) {
      state_ = State::Failed;
      return fail(*sink_error_);
    }
  }
  return {};
}

Status MultipartReader::feed_slice(std::string_view bytes) {
  if (state_ == State::Failed) return fail(invalid("multipart 数据格式错误"));
  if (state_ == State::Epilogue) return {};  // what follows the closing delimiter is ignored
  buf_.append(bytes);
  std::size_t pos = 0;  // consumed bytes of buf_

  while (true) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::Preamble || state_ == State::Body) {
      // Find a delimiter; bytes before it belong to the part (or the preamble).
      std::size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep a tail that may be the start of a delimiter split across pieces.
        const std::size_t safe = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
        if (state_ == State::Body) put(rest.substr(0, safe));
        pos += safe;
        break;
      }
      // What follows the boundary decides whether this is a delimiter at all:
      // "--" closes, blanks and a line end open the next part, anything else
      // is content that merely looks like one.
      std::size_t after = at + delimiter_.size();
      std::size_t j = after;
      skip_blanks(rest, j);
      const bool close = rest.size() >= after + 2 && rest[after] == '-' && rest[after + 1] == '-';
      const bool open = j + 1 < rest.size() && rest[j] == '\r' && rest[j + 1] == '\n';
      const bool undecided = !close && !open &&
                             (j >= rest.size() || (j + 1 == rest.size() && rest[j] == '\r') ||
                              (after + 1 == rest.size() && rest[after] == '-'));
      if (undecided) {
        if (j - after > kMaxPadding) return fail_with("multipart 分隔行格式错误");
        // Wait for more bytes; what lies before the candidate is settled.
        if (state_ == State::Body) put(rest.substr(0, at));
        pos += at;
        break;
      }
      if (!close && !open) {
        // Not a delimiter: the bytes up to its end are ordinary content.
        if (state_ == State::Body) put(rest.substr(0, after));
        pos += after;
        continue;
      }
      if (state_ == State::Body) put(rest.substr(0, at));
      if (close) {
        state_ = State::Epilogue;
        pos = buf_.size();
        break;
      }
      pos += j + 2;
      state_ = State::Headers;
      continue;
    }
    if (state_ == State::Headers) {
      if (rest.starts_with(kCrlf)) {
        pos += 2;
        if (auto st = start_part({}); !st) return st;
        state_ = State::Body;
        continue;
      }
      std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHeaderBytes) return fail_with("multipart 分段头部过长");
        break;
      }
      if (end > kMaxHeaderBytes) return fail_with("multipart 分段头部过长");
      if (auto st = start_part(rest.substr(0, end)); !st) return st;
      pos += end + 4;
      state_ = State::Body;
      continue;
    }
    break;  // Epilogue
  }
  if (state_ == State::Epilogue) buf_.clear();
  else buf_.erase(0, pos);
  return {};
}

Result<MultipartForm> MultipartReader::finish() {
  if (state_ == State::Failed) return fail(invalid("multipart 数据格式错误"));
  if (state_ != State::Epilogue) return fail(invalid("multipart 数据不完整，缺少结束分隔行"));
  if (!form_.file) return fail(invalid("请求里没有文件字段 " + file_field_));
  return std::move(form_);
}

Result<MultipartForm> read_multipart_form(Request& req, std::string file_field, std::int64_t keep, FileSink sink) {
  auto boundary = multipart_boundary(req.headers.get("Content-Type"));
  if (!boundary) return fail(boundary.error());
  MultipartReader reader(*boundary, std::move(file_field), keep, std::move(sink));
  std::string piece;
  while (true) {
    if (auto st = req.read_body_piece(piece); !st) return fail(st.error());
    if (piece.empty()) break;
    if (auto st = reader.feed(piece); !st) return fail(st.error());
  }
  return reader.finish();
}

}  // namespace lumio::api
