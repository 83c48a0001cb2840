// RESP reader: a resumable state machine, so a reply that arrives in many
// pieces is parsed once, never re-read from its start.
#include "redis/resp.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace lumio::redis {

namespace {

// Parses replies out of a growing byte buffer and encodes commands. feed appends bytes; next reads
// a header line or continues a string payload, and passes each finished value to complete, which
// files it into the innermost open frame and yields it only when no frame is left. Partial
// progress lives in members, so next can return nothing and pick up after another feed. Announced
// sizes are checked against the limits before space is reserved. The first failure is kept in
// failed_ and returned by each later call to next.
constexpr std::size_t kCompactAfter = 64 * 1024;
// Do not trust an announced size for up-front allocation beyond this.
constexpr std::size_t kMaxReserveBytes = 1u << 20;
// Counts elements, not bytes: an array announcing a million items reserves room for 1024 and grows
// further only as items arrive.
constexpr std::size_t kMaxReserveItems = 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check skips one minus sign, so "" and "-" yield nullopt; "9223372036854775808" passes
// it and then fails in from_chars as out of range.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A length or element count: plain decimal digits, nothing else.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The plus is dropped only when no second sign follows: "+1.5" becomes "1.5", while "+-1.5" keeps
// its plus and is refused by from_chars.
std::optional<double> parse_double(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_big_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_digits(s);
}

}  // namespace

Parser::Parser(Limits limits) : limits_(limits) {}

void Parser::feed(std::string_view bytes) {
  compact();
  buf_.append(bytes);
}

bool Parser::idle() const noexcept {
  return !failed_ && !after_attribute_ && stage_ == Stage::Header && stack_.empty() && pos_ == buf_.size();
}

void Parser::compact() {
  if (pos_ == 0) return;
  // Erasing shifts the unread rest, so it waits until all is read, or until at least 64 KiB and
  // half the buffer are consumed. With 100 KiB held, 40 KiB consumed stays put and 70 KiB is
  // erased.
  if (pos_ == buf_.size() || (pos_ >= kCompactAfter && pos_ * 2 >= buf_.size())) {
    buf_.erase(0, pos_);
    // scan_from_ is an offset into buf_ and must shift with pos_, or the next search would skip
    // bytes.
    scan_from_ = scan_from_ > pos_ ? scan_from_ - pos_ : 0;
    pos_ = 0;
  }
}

Result<std::optional<Value>> Parser::fail_with(std::string message) {
  failed_ = Error(ErrorKind::Protocol, "redis: protocol error: " + message);
  return fail(*failed_);
}

// The total runs until complete delivers a top-level reply, so it covers nested values and any
// attributes sent ahead of that reply.
bool Parser::charge(std::size_t cost) {
  cost_ += cost;
  return cost_ <= limits_.max_reply_bytes;
}

std::optional<Value> Parser::complete(Value v) {
  // One value can close several aggregates: the 1 in [[1]] finishes the inner list, which becomes
  // v and is filed into the outer one on the next pass.
  for (;;) {
    if (stack_.empty()) {
      cost_ = 0;
      after_attribute_ = false;
      return v;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::Map) {
      // remaining counts keys and values; an even count means a key is due.
      if (f.remaining % 2 == 0) {
        f.pending_key = std::move(v);
      } else {
        f.entries.push_back(MapEntry{std::move(f.pending_key), std::move(v)});
        f.pending_key = Value();
      }
    } else {
      f.items.push_back(std::move(v));
    }
    if (--f.remaining > 0) return std::nullopt;
    // Moved out before pop_back, because f refers to the element that pop_back destroys.
    Frame done = std::move(f);
    stack_.pop_back();
    // Attributes describe the value that follows; we have no use for them.
    if (done.attribute) {
      // A dropped attribute is not filed in the enclosing frame, so that frame's remaining count
      // is untouched. At top level the flag keeps idle false until the reply itself arrives.
      after_attribute_ = after_attribute_ || stack_.empty();
      return std::nullopt;
    }
    v = done.kind == Kind::Map ? Value::map(std::move(done.entries)) : Value::list(done.kind, std::move(done.items));
  }
}

Result<std::optional<Value>> Parser::next() {
  if (failed_) return fail(*failed_);
  for (;;) {
    if (stage_ == Stage::BulkBody) {
      std::size_t avail = buf_.size() - pos_;
      // Payload bytes leave buf_ as they arrive, so a long string split over many feeds does not
      // pile up there.
      if (bulk_.size() < bulk_len_) {
        std::size_t take = std::min(avail, bulk_len_ - bulk_.size());
        bulk_.append(buf_, pos_, take);
        pos_ += take;
        avail -= take;
        if (bulk_.size() < bulk_len_) return std::optional<Value>();
      }
      // The closing CRLF may be split too. Nothing is consumed and the stage stays BulkBody, so
      // the next call returns here with bulk_ already full.
      if (avail < 2) return std::optional<Value>();
      if (buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n') return fail_with("string payload not followed by CRLF");
      pos_ += 2;
      scan_from_ = pos_;
      stage_ = Stage::Header;
      Value v;
      if (bulk_type_ == '$') {
        v = Value::text(std::move(bulk_));
      } else if (bulk_type_ == '!') {
        v = Value::error(std::move(bulk_));
      } else {
        // Three type bytes and a colon precede the text: "txt:hi" gives format "txt" and text
        // "hi".
        if (bulk_.size() < 4 || bulk_[3] != ':') return fail_with("malformed verbatim string");
        v = Value::verbatim(bulk_.substr(0, 3), bulk_.substr(4));
      }
      bulk_ = std::string();
      if (auto done = complete(std::move(v))) return done;
      continue;
    }

    std::size_t crlf = buf_.find("\r\n", std::max(scan_from_, pos_));
    if (crlf == std::string::npos) {
      // Bounds the unread bytes while no CRLF is in sight. The 2 covers the type byte and a '\r'
      // still waiting for its '\n'.
      if (buf_.size() - pos_ > limits_.max_line + 2) return fail_with("line too long");
      // A trailing '\r' may meet its '\n' in the next piece.
      scan_from_ = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
      return std::optional<Value>();
    }
    std::string_view line(buf_.data() + pos_, crlf - pos_);
    // line still views buf_ after this; it stays valid because nothing in this pass appends to or
    // erases from buf_.
    pos_ = crlf + 2;
    scan_from_ = pos_;
    if (line.empty()) return fail_with("empty line");
    if (line.size() - 1 > limits_.max_line) return fail_with("line too long");
    if (!charge(line.size() + 2 + sizeof(Value))) return fail_with("reply too large");
    const char type = line[0];
    const std::string_view rest = line.substr(1);
    if (rest.find_first_of("\r\n") != std::string_view::npos) return fail_with("stray line break in a line");

    Value v;
    switch (type) {
      case '+':
        v = Value::text(std::string(rest), TextForm::Simple);
        break;
      case '-':
        v = Value::error(std::string(rest));
        break;
      case ':': {
        auto i = parse_integer(rest);
        if (!i) return fail_with("bad integer " + text::quote(rest));
        v = Value::integer(*i);
        break;
      }
      case ',': {
        auto d = parse_double(rest);
        if (!d) return fail_with("bad double " + text::quote(rest));
        v = Value::number(*d);
        break;
      }
      case '#':
        if (rest != "t" && rest != "f") return fail_with("bad boolean " + text::quote(rest));
        v = Value::boolean(rest == "t");
        break;
      case '_':
        if (!rest.empty()) return fail_with("bad null");
        // v is still a default Value, which is Null, so leaving the switch delivers a null; both
        // "-1" forms below rely on the same.
        break;
      case '(':
        if (!valid_big_number(rest)) return fail_with("bad big number " + text::quote(rest));
        v = Value::big_number(std::string(rest[0] == '+' ? rest.substr(1) : rest));
        break;
      case '$':
      case '=':
      case '!': {
        if (type == '$' && rest == "-1") break;  // RESP2 null bulk string
        auto n = parse_length(rest);
        if (!n) return fail_with("bad length " + text::quote(rest));
        if (*n > limits_.max_bulk) return fail_with("string of " + std::to_string(*n) + " bytes exceeds the limit");
        // The payload is charged when announced, so an oversized reply is refused before its bytes
        // are collected.
        if (!charge(static_cast<std::size_t>(*n))) return fail_with("reply too large");
        stage_ = Stage::BulkBody;
        bulk_type_ = type;
        bulk_len_ = static_cast<std::size_t>(*n);
        bulk_.clear();
        bulk_.reserve(std::min(bulk_len_, kMaxReserveBytes));
        continue;
      }
      case '*':
      case '~':
      case '>':
      case '%':
      case '|': {
        if (type == '*' && rest == "-1") break;  // RESP2 null array
        auto n = parse_length(rest);
        if (!n) return fail_with("bad length " + text::quote(rest));
        const bool paired = type == '%' || type == '|';
        // Halving the limit keeps n * 2 below from overflowing: at the default 1 << 24, a map may
        // announce up to 1 << 23 entries.
        const std::uint64_t limit = paired ? limits_.max_aggregate / 2 : limits_.max_aggregate;
        if (*n > limit) {
          return fail_with((paired ? "map of " + std::to_string(*n) + " entries"
                                   : "aggregate of " + std::to_string(*n) + " elements") +
                           " exceeds the limit");
        }
        const Kind kind = type == '~' ? Kind::Set : type == '>' ? Kind::Push : paired ? Kind::Map : Kind::Array;
        // Empty aggregates get no frame: complete decrements remaining after filing a value, so a
        // frame opened at 0 would wrap around.
        if (*n == 0) {
          if (type == '|') continue;
          v = kind == Kind::Map ? Value::map({}) : Value::list(kind, {});
          break;
        }
        if (stack_.size() >= limits_.max_depth) return fail_with("replies nested too deep");
        Frame f;
        f.kind = kind;
        f.attribute = type == '|';
        f.remaining = static_cast<std::size_t>(paired ? *n * 2 : *n);
        if (paired) {
          f.entries.reserve(std::min<std::size_t>(*n, kMaxReserveItems));
        } else {
          f.items.reserve(std::min<std::size_t>(*n, kMaxReserveItems));
        }
        stack_.push_back(std::move(f));
        continue;
      }
      default:
        return fail_with("unknown reply type " + text::quote(std::string_view(&type, 1)));
    }
    if (auto done = complete(std::move(v))) return done;
  }
}

// Lengths count bytes, so an argument may itself contain CRLF or NUL. {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
void append_command(std::string& out, std::span<const std::string> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

}  // namespace lumio::redis
