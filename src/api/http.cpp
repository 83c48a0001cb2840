/*
 * Turns request text into the values handlers use and manages how the body is read. set_target
 * splits the target once into a decoded path and a raw query, and query and has_query then walk
 * that raw text again on every call through one shared pair loop. The body comes from a BodySource
 * installed by set_body or set_body_source: body() reads it whole and keeps the result, while
 * read_body_piece hands pieces through. Both apply the limit in force at the moment of reading, so
 * set_body_limit has to come before the first read.
 */
#include "api/http.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace lumio::api {

// The pointer leads into fields_, so a later set, add or erase can leave it dangling.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

// The new field goes to the end, not to the old position: A:1, B:2, a:3 becomes B:2, A:4 after
// set("A", "4").
void Headers::set(std::string name, std::string value) {
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.first, name); });
}

namespace {

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails while "%41" just fits.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::hex_digit(s[i + 1]);
      int lo = text::hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is a raw byte and is not checked as
      // UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls fn(key, value) for every well-formed pair of the query, in order.
template <class Fn>
void for_each_query_pair(std::string_view q, Fn&& fn) {
  // For "a=1&&b;c=2&d" fn sees ("a", "1") and ("d", ""): the empty and the ';' pair are skipped. A
  // true result from fn ends the walk.
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A ';' separator is refused rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape_query(pair.substr(0, eq));
    if (!key) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : unescape_query(pair.substr(eq + 1));
    if (!value) continue;
    if (fn(*key, *value)) return;
  }
}

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  Result<std::string> read_all(std::int64_t limit) override {
    // The limit is inclusive, and the check comes before the move, so a refused read leaves the
    // body in place.
    if (limit > 0 && static_cast<std::int64_t>(body_.size()) > limit)
      return fail(ErrorKind::BodyTooLarge, std::string(kBodyTooLarge));
    return std::move(body_);
  }
  // The whole body is the one piece.
  Status read_some(std::string& piece, std::int64_t limit) override {
    auto all = read_all(limit);
    if (!all) return fail(all.error());
    piece = std::move(*all);
    // A moved-from string has unspecified content; clearing it makes the next call return the
    // empty piece that marks the end.
    body_.clear();
    return {};
  }

 private:
  std::string body_;
};

}  // namespace

std::optional<std::string> unescape_path(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescape_query(std::string_view s) { return unescape(s, true); }

// target and raw_query are already replaced when a bad escape makes this return false; only path
// keeps its old value.
bool Request::set_target(std::string target_text) {
  target = std::move(target_text);
  std::string_view t = target;
  std::size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    std::size_t slash = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  auto decoded = unescape_path(raw_path);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string Request::query(std::string_view name) const {
  std::string found;
  // Malformed pairs never reach this callback, so "a=%zz&a=2" yields "2" for a.
  for_each_query_pair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

bool Request::has_query(std::string_view name) const {
  bool found = false;
  for_each_query_pair(raw_query, [&](const std::string& k, std::string&) { return found = (k == name); });
  return found;
}

std::string Request::client_ip() const {
  // Every peer is trusted as a proxy, so the leftmost forwarded address is the client.
  std::string xff = headers.get("X-Forwarded-For");
  // first is a view into xff, which therefore has to stay a named local. Without a comma the whole
  // text is taken, and a blank entry falls through to X-Real-IP.
  std::string_view first = std::string_view(xff).substr(0, xff.find(','));
  first = text::trim_space(first);
  if (!first.empty()) return std::string(first);
  std::string real_header = headers.get("X-Real-IP");
  std::string_view real = text::trim_space(real_header);
  if (!real.empty()) return std::string(real);
  return peer;
}

void Request::set_body(std::string body) {
  has_body_ = !body.empty();
  source_ = std::make_unique<StringBody>(std::move(body));
  body_.reset();
  pieces_ended_ = false;
}

void Request::set_body_source(std::unique_ptr<BodySource> source, bool has_body) {
  source_ = std::move(source);
  has_body_ = has_body;
  body_.reset();
  pieces_ended_ = false;
}

Status Request::read_body_piece(std::string& piece) {
  // Without a body the end is recorded at once, so body_read() turns true and nothing is left to
  // drain.
  if (pieces_ended_ || !source_ || !has_body_) {
    piece.clear();
    pieces_ended_ = true;
    return {};
  }
  auto st = source_->read_some(piece, body_limit_);
  // A failed read does not count as the end; body_read() then stays false.
  if (st && piece.empty()) pieces_ended_ = true;
  return st;
}

const Result<std::string>& Request::body() {
  // An error is cached just like a body, so the source is not read again after a failure. The
  // reference holds until a new body is set.
  if (!body_) {
    if (!source_ || !has_body_) body_.emplace(std::string());
    else body_.emplace(source_->read_all(body_limit_));
  }
  return *body_;
}

}  // namespace lumio::api
