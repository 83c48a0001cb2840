// Browsing a Redis logical database: its list of databases, SCAN pages with
// each key's type and time to live, and one key's value; plus the RedisError
// every Redis operation reports and the text forms of reply values.
#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include <unordered_set>

#include "base/format.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/replies.hpp"
#include "redis/value.hpp"

namespace lumio::db {

namespace {

using redis::Kind;
using Json = nlohmann::ordered_json;

// Used when CONFIG GET fails, its reply holds no usable number, or the number is negative.
constexpr std::int64_t kFallbackDatabases = 16;
// Replaces a requested page size outside 1 to kRedisDetailCap; such a size is not clamped to the
// nearer bound.
constexpr std::int64_t kDefaultScanCount = 200;

// A whole decimal integer with an optional sign; nothing else.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  // from_chars takes a leading minus but not a plus, so one plus is dropped here. "+-5" keeps its
  // plus and "++5" keeps its second, so both fail below.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T sets ec, and trailing characters leave end short of the text's end,
  // so "12x" yields nullopt rather than 12.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An object of members whose names are already unique, in the order given.
// ordered_json's own insertion compares the new name with every member it
// holds, which makes an object of n members cost n² comparisons (a hash of
// a million fields never answered); appending to the underlying vector does
// not search.
template <class Members>
Json unique_members_object(Members&& members) {
  // The caller must guarantee unique names: a duplicate would be stored twice, because nothing
  // here looks for one.
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(members.size());
  // Elements are moved from even when the caller passes an lvalue, so the container's values must
  // not be read afterwards. The names of a std::map are const and are therefore copied.
  for (auto& [name, value] : members) object.Container::emplace_back(std::move(name), Json(std::move(value)));
  return out;
}

// The length of `text` without an incomplete UTF-8 sequence at its end, so
// that a value cut at a byte count does not end in half a character.
std::size_t utf8_cut(std::string_view text) {
  // Walks back from the end to the last byte that is not a continuation byte, then compares the
  // length that byte announces with the bytes present. For "a" followed by E4 B8, E4 needs 3 bytes
  // and has 2, so the result is 1 and only "a" stays.
  std::size_t lead = text.size();
  // Four steps are enough because a UTF-8 sequence has at most four bytes.
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    if ((c & 0xC0) != 0x80) {
      // A byte that cannot start a sequence counts as needing 1, so the text is left uncut at that
      // point.
      const std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      const std::size_t have = text.size() - (lead - 1);
      return have < need ? lead - 1 : text.size();
    }
    --lead;
  }
  // Reached for empty text or when no lead byte was found; with no sequence to judge, nothing is
  // cut.
  return text.size();
}

}  // namespace

void to_json(Json& j, const RedisKey& v) {
  // Key names are arbitrary bytes, so the Base64 form carries the exact name even where the plain
  // one is not valid UTF-8.
  j = Json{{"key", v.key}, {"key_b64", rnd::base64url(v.key)}, {"type", v.type}, {"ttl", v.ttl}};
}

void to_json(Json& j, const RedisKeyPage& v) {
  Json keys = Json::array();
  for (const RedisKey& k : v.keys) keys.push_back(k);
  j = Json{{"keys", std::move(keys)}, {"cursor", v.cursor}};
}

namespace {

// Checks strings and object names at every depth; numbers, booleans and null always pass.
bool all_utf8(const Json& v) {
  if (v.is_string()) return text::valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](const Json& e) { return all_utf8(e); });
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!text::valid_utf8(it.key()) || !all_utf8(it.value())) return false;
  }
  return true;
}

// Rebuilds the value in the same shape with strings and object names encoded. Numbers, booleans
// and null are returned unchanged.
Json to_b64(const Json& v) {
  if (v.is_string()) return rnd::base64url(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(to_b64(e));
    return out;
  }
  if (v.is_object()) {
    // Distinct names stay distinct in Base64, so members are appended
    // without the ordered object's search.
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(rnd::base64url(it.key()), to_b64(it.value()));
    return unique_members_object(members);
  }
  return v;
}

}  // namespace

// The choice covers the whole value: one invalid string or name anywhere makes every string in the
// result Base64, so a reader never has to tell the two forms apart item by item.
std::optional<Json> redis_value_b64(const RedisValue& v) {
  if (all_utf8(v.value)) return std::nullopt;
  return to_b64(v.value);
}

void to_json(Json& j, const RedisValue& v) {
  // Worked out first because "encoding" depends on whether a Base64 form exists.
  std::optional<Json> b64 = redis_value_b64(v);
  j = Json{{"key", v.key},       {"key_b64", rnd::base64url(v.key)}, {"type", v.type},
           {"ttl", v.ttl},       {"length", v.length},                {"encoding", b64 ? "base64" : "utf8"},
           {"value", v.value}};
  // Appended after "value" and before "truncated", so the optional member has a fixed place in the
  // output. "value" still holds the raw bytes.
  if (b64) j.get_ref<Json::object_t&>().Container::emplace_back("value_b64", std::move(*b64));
  j.get_ref<Json::object_t&>().Container::emplace_back("truncated", v.truncated);
}

void to_json(Json& j, const RedisScored& v) { j = Json{{"member", v.member}, {"score", v.score}}; }

// The result is always of kind Redis, so a test for another kind, such as NilReply, has to come
// before wrapping.
Error wrap_redis_error(Error err) {
  // A timeout and a cancellation get the same fixed text, and the cause is a new Internal error
  // with that text, so the original error is not kept.
  if (err.is(ErrorKind::DeadlineExceeded) || err.is(ErrorKind::Cancelled)) {
    const std::string message = "执行超时或已取消";
    return Error(ErrorKind::Redis, message, Error(ErrorKind::Internal, message));
  }
  // The text is copied out before err is moved in as the cause.
  std::string message = err.message();
  return Error(ErrorKind::Redis, std::move(message), std::move(err));
}

Status wrap_redis_error(Status st) {
  if (st) return st;
  return fail(wrap_redis_error(std::move(st.error())));
}

// Nested values are rendered recursively with spaces between items: an array of 1, null and "a"
// becomes "[1 <nil> a]".
std::string default_text(const redis::Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Text:
    case Kind::BigNumber:
    case Kind::Error:
      return v.str();
    case Kind::Integer:
      return std::to_string(v.integer());
    case Kind::Double:
      return fmtx::float_g(v.number());
    case Kind::Boolean:
      return v.boolean() ? "true" : "false";
    case Kind::Array:
    case Kind::Set:
    case Kind::Push: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ' ';
        out += default_text(v.items()[i]);
      }
      return out + "]";
    }
    case Kind::Map: {
      // Entries are rendered first and then sorted by key text, so the output does not depend on
      // reply order: b=1, a=2 gives "map[a:2 b:1]". The stable sort keeps reply order among keys
      // with equal text.
      std::vector<std::pair<std::string, std::string>> entries;
      for (const redis::MapEntry& e : v.entries()) entries.emplace_back(default_text(e.key), default_text(e.value));
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "]";
    }
  }
  return {};
}

// Differs from default_text in that null becomes an empty string instead of "<nil>".
std::string as_string(const redis::Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::Text:
      return v.str();
    case Kind::Integer:
      return std::to_string(v.integer());
    default:
      return default_text(v);
  }
}

// Accepts the reply either as a map or as a flat list of alternating names and values;
// ["databases", "32"] gives 32.
std::int64_t parse_config_get_int(const redis::Value& reply, std::string_view name, std::int64_t fallback) {
  if (reply.kind() == Kind::Map) {
    for (const redis::MapEntry& e : reply.entries()) {
      if (as_string(e.key) != name) continue;
      // In a map the first matching name decides, even if its value is not an integer; the list
      // form below goes on searching in that case.
      return parse_int<std::int64_t>(as_string(e.value)).value_or(fallback);
    }
    return fallback;
  }
  if (!reply.is_list()) return fallback;
  const auto& items = reply.items();
  // Steps over name and value together; the bound leaves out a last name that has no value.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (as_string(items[i]) != name) continue;
    if (auto n = parse_int<std::int64_t>(as_string(items[i + 1]))) return *n;
  }
  return fallback;
}

// Maps each database index to its key count: the line "db0:keys=5,expires=1" yields 0 → 5. Lines
// of another form, such as the section heading, are skipped.
std::map<int, std::int64_t> parse_keyspace(std::string_view info) {
  std::map<int, std::int64_t> out;
  std::size_t start = 0;
  while (start <= info.size()) {
    std::size_t nl = info.find('\n', start);
    // The last line may lack a newline. Treating the end of the text as one sets start past the
    // size, which ends the loop.
    if (nl == std::string_view::npos) nl = info.size();
    const std::string_view line = text::trim_space(info.substr(start, nl - start));
    start = nl + 1;

    const std::size_t colon = line.find(':');
    // A colon at position 2 or earlier leaves no digits after "db".
    if (!line.starts_with("db") || colon == std::string_view::npos || colon <= 2) continue;
    auto index = parse_int<int>(text::trim_space(line.substr(2, colon - 2)));
    if (!index) continue;
    // Stays 0 when the line has no readable "keys=" part; the database is still recorded.
    std::int64_t keys = 0;
    std::string_view rest = line.substr(colon + 1);
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view part = text::trim_space(rest.substr(0, comma));
      if (part.starts_with("keys=")) {
        if (auto n = parse_int<std::int64_t>(text::trim_space(part.substr(5)))) keys = *n;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    out[*index] = keys;
  }
  return out;
}

// Both commands are optional sources: if either fails, the list is still returned with the
// fallback count or without key counts.
std::vector<Database> RedisService::databases(const Context& ctx) const {
  std::int64_t count = kFallbackDatabases;
  if (auto reply = client_->command(ctx, {"CONFIG", "GET", "databases"}))
    count = parse_config_get_int(*reply, "databases", kFallbackDatabases);
  // Redis never reports a negative count; one that does told us nothing.
  if (count < 0) count = kFallbackDatabases;

  std::map<int, std::int64_t> key_counts;
  if (auto info = client_->info(ctx, "keyspace")) key_counts = parse_keyspace(*info);

  std::vector<Database> out;
  // The reservation is capped so that a huge reported count does not claim all its memory up
  // front; the loop still creates every entry.
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 4096)));
  for (std::int64_t i = 0; i < count; ++i) {
    Database d;
    d.index = static_cast<int>(i);
    d.name = "db" + std::to_string(i);
    // INFO lists only databases that hold keys, so one missing from the map keeps the default
    // key_count.
    if (auto it = key_counts.find(d.index); it != key_counts.end()) d.key_count = it->second;
    out.push_back(std::move(d));
  }
  return out;
}

Result<RedisKeyPage> RedisService::keys(const Context& ctx, std::string_view pattern, std::uint64_t cursor,
                                        std::int64_t count) const {
  // A blank pattern means all keys. Surrounding whitespace is dropped, so it cannot be part of a
  // match.
  std::string match = text::trimmed(pattern);
  if (match.empty()) match = "*";
  if (count < 1 || count > kRedisDetailCap) count = kDefaultScanCount;

  auto scan = client_->scan(ctx, cursor, match, count);
  if (!scan) return fail(wrap_redis_error(std::move(scan.error())));
  RedisKeyPage page;
  // Set before the early return because SCAN may give an empty page with a non-zero cursor; the
  // listing is complete only when the cursor is 0.
  page.cursor = scan->cursor;
  if (scan->keys.empty()) return page;

  redis::Pipeline pipe = client_->pipeline();
  // Two commands per key, so the replies for key i sit at 2i and 2i + 1; for i = 3 these are 6 and
  // 7. The loop that reads them relies on this order.
  for (const std::string& key : scan->keys) {
    pipe.add({"TYPE", key});
    pipe.add({"TTL", key});
  }
  // A nil reply does not fail the page; another pipeline error does.
  if (auto st = pipe.exec(ctx); !st && !st.error().is(ErrorKind::NilReply))
    return fail(wrap_redis_error(std::move(st.error())));

  page.keys.reserve(scan->keys.size());
  for (std::size_t i = 0; i < scan->keys.size(); ++i) {
    RedisKey k;
    k.key = scan->keys[i];
    auto type = redis::to_text(pipe.reply(2 * i));
    // A key whose type or TTL reply cannot be read stays in the page as "unknown" or with -1, the
    // number Redis also uses for a key without expiry.
    k.type = type ? *type : "unknown";
    auto ttl = redis::to_ttl(pipe.reply(2 * i + 1));
    k.ttl = ttl ? ttl->count() : -1;
    page.keys.push_back(std::move(k));
  }
  return page;
}

// Type, TTL, length and content mostly come from separate commands, so the key can change between
// them. For the types handled below, length is the server's count and truncated tells whether
// fewer items or bytes were read.
Result<RedisValue> RedisService::key_value(const Context& ctx, std::string_view raw_key) const {
  // Key names are bytes: the key is used exactly as given.
  const std::string key(raw_key);
  if (key.empty()) return fail(ErrorKind::Invalid, "key 不能为空");
  auto type = client_->type(ctx, key);
  if (!type) return fail(wrap_redis_error(std::move(type.error())));
  // TYPE answers "none" for a missing key instead of failing.
  if (*type == "none") return fail(ErrorKind::Invalid, fmt::format("key {} 不存在", key));

  RedisValue out;
  out.key = key;
  out.type = *type;
  // A failed TTL read is ignored and leaves the default, since the value can still be shown.
  if (auto ttl = client_->ttl(ctx, key)) out.ttl = ttl->count();

  auto failed = [](Error e) { return fail(wrap_redis_error(std::move(e))); };
  if (out.type == "string") {
    // The size and at most the first kRedisDetailStringCap bytes, in one
    // exchange: a value of hundreds of megabytes never comes over whole.
    redis::Pipeline pipe = client_->pipeline();
    pipe.add({"STRLEN", key});
    // GETRANGE includes its end offset, hence the cap minus one.
    pipe.add({"GETRANGE", key, "0", std::to_string(kRedisDetailStringCap - 1)});
    if (auto st = pipe.exec(ctx); !st) return failed(std::move(st.error()));
    auto n = redis::to_integer(pipe.reply(0));
    if (!n) return failed(std::move(n.error()));
    auto v = redis::to_text(pipe.reply(1));
    if (!v) return failed(std::move(v.error()));
    out.length = *n;
    // Compared before the cut below, which shortens the text further. A complete value is never
    // cut, so its bytes stay exact even if they are not UTF-8.
    out.truncated = static_cast<std::int64_t>(v->size()) < *n;
    if (out.truncated) v->resize(utf8_cut(*v));
    out.value = std::move(*v);
  } else if (out.type == "hash") {
    auto n = client_->hlen(ctx, key);
    if (!n) return failed(std::move(n.error()));
    // Fields come by HSCAN until the cap: a repeated field is kept once,
    // and the answer lists them in byte order of the name.
    std::map<std::string, std::string> fields;
    std::uint64_t cursor = 0;
    do {
      auto page = client_->hscan(ctx, key, cursor, kRedisDetailCap);
      if (!page) return failed(std::move(page.error()));
      cursor = page->cursor;
      auto& flat = page->keys;
      // The page is a flat list of field, value, field, value. The cap is tested for each pair
      // because one HSCAN page may exceed the requested count.
      for (std::size_t i = 0; i + 1 < flat.size() && static_cast<std::int64_t>(fields.size()) < kRedisDetailCap;
           i += 2)
        fields.try_emplace(std::move(flat[i]), std::move(flat[i + 1]));
    } while (cursor != 0 && static_cast<std::int64_t>(fields.size()) < kRedisDetailCap);
    out.length = *n;
    out.truncated = static_cast<std::int64_t>(fields.size()) < *n;
    out.value = unique_members_object(fields);
  } else if (out.type == "list") {
    auto n = client_->llen(ctx, key);
    if (!n) return failed(std::move(n.error()));
    auto v = client_->lrange(ctx, key, 0, kRedisDetailCap - 1);
    if (!v) return failed(std::move(v.error()));
    out.length = *n;
    out.truncated = static_cast<std::int64_t>(v->size()) < *n;
    out.value = std::move(*v);
  } else if (out.type == "set") {
    auto n = client_->scard(ctx, key);
    if (!n) return failed(std::move(n.error()));
    // Members in the order SSCAN gives them, each once, up to the cap.
    std::vector<std::string> members;
    // SSCAN may return a member more than once while the set is being resized.
    std::unordered_set<std::string> seen;
    std::uint64_t cursor = 0;
    do {
      auto page = client_->sscan(ctx, key, cursor, kRedisDetailCap);
      if (!page) return failed(std::move(page.error()));
      cursor = page->cursor;
      for (std::string& m : page->keys) {
        if (static_cast<std::int64_t>(members.size()) >= kRedisDetailCap) break;
        // insert copies the member into seen, so the original can then be moved into the list.
        if (seen.insert(m).second) members.push_back(std::move(m));
      }
    } while (cursor != 0 && static_cast<std::int64_t>(members.size()) < kRedisDetailCap);
    out.length = *n;
    out.truncated = static_cast<std::int64_t>(members.size()) < *n;
    out.value = std::move(members);
  } else if (out.type == "zset") {
    auto n = client_->zcard(ctx, key);
    if (!n) return failed(std::move(n.error()));
    // The range is by rank with both ends included, so this asks for at most kRedisDetailCap
    // members.
    auto v = client_->zrange_with_scores(ctx, key, 0, kRedisDetailCap - 1);
    if (!v) return failed(std::move(v.error()));
    out.length = *n;
    out.truncated = static_cast<std::int64_t>(v->size()) < *n;
    Json members = Json::array();
    for (auto& m : *v) members.push_back(RedisScored{std::move(m.member), m.score});
    out.value = std::move(members);
  } else if (out.type == "stream") {
    auto n = client_->xlen(ctx, key);
    if (!n) return failed(std::move(n.error()));
    auto v = client_->xrange(ctx, key, "-", "+", kRedisDetailCap);
    if (!v) return failed(std::move(v.error()));
    out.length = *n;
    out.truncated = static_cast<std::int64_t>(v->size()) < *n;
    Json entries = Json::array();
    // Fields become an object here, whereas value_page returns them as a flat list that keeps
    // repeats.
    for (auto& e : *v) entries.push_back(Json{{"id", std::move(e.id)}, {"values", unique_members_object(e.values)}});
    out.value = std::move(entries);
  }
  // A type without a branch above, such as one from a module, returns its key, type and TTL with
  // no value read.
  return out;
}

}  // namespace lumio::db
