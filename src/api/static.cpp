// Serving the web client: API paths get a JSON 404, existing files are served
// with cache headers, ranges and validators, every other path gets the page.
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "api/static.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace lumio::api {

// Splits on slashes and keeps a stack of segments, which ".." pops and "." or an empty segment
// leaves alone. "/a/./b//../c" pushes a and b, pops b, pushes c and gives "/a/c". A trailing slash
// is lost, so "/docs/" gives "/docs". The stacked views point into p until they are copied into
// the result.
std::string clean_path(std::string_view p) {
  // Resolved against a root, so ".." can never climb above it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound is inclusive: at i == p.size() the last, empty segment is read and skipped, and i
  // then moves past the end and stops the loop.
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string result = "/";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  return result;
}

bool file_exists(const FileTree& tree, std::string_view path) { return tree.stat(path).has_value(); }

std::string content_type_for(std::string_view name, std::string_view data) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},   {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},             {".webmanifest", "application/manifest+json"},
  };
  // Only the last path part is searched for a dot, so a dot in a directory name is not taken for
  // an extension. The last dot counts: "app.js.map" is looked up as ".map".
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = text::to_lower_ascii(base.substr(dot));
    for (const auto& e : kTypes)
      if (e.ext == ext) return std::string(e.type);
  }
  // No known extension: look at the content, as browsers would.
  std::string_view head = data.substr(0, 512);
  std::string_view trimmed = text::trim_space(head);
  if (trimmed.starts_with("<!DOCTYPE") || trimmed.starts_with("<!doctype") || trimmed.starts_with("<html"))
    return "text/html; charset=utf-8";
  // Tested on the untrimmed head, because the signature has to sit at byte zero.
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  // The cut at 512 bytes can split a multi-byte character, so a full head passes as text even when
  // it is not valid UTF-8. Shorter data was seen whole and must be valid.
  return text::valid_utf8(head) || head.size() == 512 ? "text/plain; charset=utf-8" : "application/octet-stream";
}

namespace {

Response not_found(std::string_view message) { return envelope(404, kCodeNotFound, message); }

std::optional<std::int64_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  std::string text(text::trim_space(s));
  // strptime returns where it stopped, so anything left after "GMT" rejects the date. It needs a
  // terminated string, hence the copy above.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Whether an If-None-Match list names the validator (weak comparison).
bool etag_listed(std::string_view list, std::string_view etag) {
  // A file without an ETag matches nothing, not even "*". Without this check an empty item, as in
  // a list with two commas in a row, would equal the empty validator.
  if (etag.empty()) return false;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = text::trim_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// serve_file turns Whole into 200, One into 206 and Unsatisfiable into 416. The out parameter of
// parse_range is written only for One.
enum class RangeResult { Whole, One, Unsatisfiable };

// A "bytes=" header with one range gives that range; several ranges are
// answered with the whole file (allowed, and simpler than multipart).
RangeResult parse_range(std::string_view header, std::int64_t size, ByteRange& out) {
  header = text::trim_space(header);
  if (!header.starts_with("bytes=")) return RangeResult::Unsatisfiable;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return RangeResult::Whole;
  std::string_view spec = text::trim_space(header);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
  std::string_view a = text::trim_space(spec.substr(0, dash));
  std::string_view b = text::trim_space(spec.substr(dash + 1));
  // from_chars stops at the first non-digit and accepts a minus sign, so both the end position and
  // the sign are checked: "12x" and the "-5" of "0--5" are refused, as are values that overflow.
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
  };
  // Suffix form, the last n bytes: with size 2000, "-500" gives start 1500 and length 500, while
  // "-5000" is cut to the whole file.
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0 || size == 0) return RangeResult::Unsatisfiable;
    std::int64_t len = *n > size ? size : *n;
    out = {size - len, len};
    return RangeResult::One;
  }
  auto first = number(a);
  // This also refuses every start on an empty file, and it keeps last from falling below first
  // further down.
  if (!first || *first >= size) return RangeResult::Unsatisfiable;
  std::int64_t last = size - 1;
  // The end is inclusive and optional. With size 2000, "500-" and "500-9999" both end at 1999 and
  // give length 1500.
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return RangeResult::Unsatisfiable;
    if (*l < last) last = *l;
  }
  out = {*first, last - *first + 1};
  return RangeResult::One;
}

}  // namespace

// The validator headers are set first so that a 304 carries them too, and the file is read only
// once a body is needed. info must describe the same name in the same tree.
Response serve_file(const Request& req, const FileTree& tree, const std::string& name, const FileInfo& info) {
  Response res;
  std::string last_modified = info.mtime_unix > 0 ? fmtx::http_date(info.mtime_unix) : std::string();
  if (!last_modified.empty()) res.headers.set("Last-Modified", last_modified);
  if (!info.etag.empty()) res.headers.set("ETag", info.etag);

  // Validators: If-None-Match decides when present, If-Modified-Since otherwise.
  bool fresh = false;
  if (const std::string* inm = req.headers.find("If-None-Match")) {
    fresh = etag_listed(*inm, info.etag);
  } else if (const std::string* ims = req.headers.find("If-Modified-Since"); ims && info.mtime_unix > 0) {
    auto since = parse_http_date(*ims);
    // A date that does not parse leaves fresh false, so the file is sent in full.
    fresh = since && info.mtime_unix <= *since;
  }
  if (fresh && (req.method == "GET" || req.method == "HEAD")) {
    res.status = 304;
    return res;
  }

  auto data = tree.read(name);
  if (!data) return not_found("静态资源不存在: " + name);
  res.headers.set("Content-Type", content_type_for(name, *data));
  res.headers.set("Accept-Ranges", "bytes");
  const auto size = static_cast<std::int64_t>(data->size());

  const std::string* range = req.headers.find("Range");
  if (range && (req.method == "GET" || req.method == "HEAD")) {
    // If-Range: the range holds only while the client's copy is current.
    bool honour = true;
    if (const std::string* if_range = req.headers.find("If-Range")) {
      std::string_view v = text::trim_space(*if_range);
      // A quoted value is compared as an ETag, anything else as the exact Last-Modified text. A
      // weak W/ tag does not start with a quote, so it fails the date comparison and the whole
      // file is sent.
      if (v.starts_with('"')) honour = !info.etag.empty() && v == info.etag;
      else honour = !last_modified.empty() && v == last_modified;
    }
    if (honour) {
      ByteRange r;
      switch (parse_range(*range, size, r)) {
        case RangeResult::Unsatisfiable:
          res.status = 416;
          res.headers.set("Content-Range", "bytes */" + std::to_string(size));
          // Replaces the file's own type, since the body is now a plain message.
          res.headers.set("Content-Type", "text/plain; charset=utf-8");
          res.body = "invalid range: failed to overlap\n";
          return res;
        case RangeResult::One:
          res.status = 206;
          res.headers.set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                               std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
          // parse_range keeps start + length within size, so substr stays in bounds.
          res.body = data->substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
          return res;
        case RangeResult::Whole:
          break;
      }
    }
  }
  res.status = 200;
  res.body = std::move(*data);
  return res;
}

Response Handlers::serve_static(Request& req, const Context&) const {
  const std::string& path = req.path;
  if (path.size() > 4 && path.starts_with("/api/")) return not_found("接口不存在");
  if (!web || !has_index) return not_found("前端资源未构建，请在 web 目录执行 npm run build 后重新编译服务");

  // clean_path always begins with a slash; dropping it gives a name relative to the tree, empty
  // for the root.
  std::string name = clean_path(path).substr(1);
  if (name.empty() || name == ".") name = "index.html";

  // The index page skips serve_file, so it goes out below without validators or ranges.
  if (name != "index.html") {
    if (auto info = web->stat(name)) {
      Response res = serve_file(req, *web, name, *info);
      // Browsers may keep an assets/ file for 365 days without asking again, so changed content
      // there needs a new name. Other files are revalidated on each use.
      res.headers.set("Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
      return res;
    }
    std::size_t slash = name.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    // A missing name that looks like a file gets a 404, because a script or image request answered
    // with the HTML page would fail confusingly. "/js/app.js" stops here, while "/connections/5"
    // goes on to the page.
    if (name == "assets" || name.starts_with("assets/") || last.find('.') != std::string_view::npos)
      return not_found("静态资源不存在: " + name);
  }

  auto page = web->read("index.html");
  if (!page) return not_found("前端资源读取失败: " + page.error().message());
  Response res;
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*page);
  return res;
}

}  // namespace lumio::api
