// A key's value read one bounded page at a time: the key detail's "load
// more", the value download and the command export walk a value of any size
// while holding one page.
#include <charconv>
#include <fmt/format.h>

#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/replies.hpp"
#include "redis/value.hpp"

namespace lumio::db {

namespace {

using redis::Kind;

Error bad_cursor(std::string_view type) {
  return Error(ErrorKind::Invalid, fmt::format("cursor 参数无效，不是 {} 类型的读取位置", type));
}

// Digits only: a sign, an empty string, trailing text or a number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A stream entry id "ms-seq" (or "ms"), digits only.
bool stream_id(std::string_view s) {
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return decimal(s).has_value();
  return decimal(s.substr(0, dash)) && decimal(s.substr(dash + 1));
}

Error shape(std::string_view what) { return Error(ErrorKind::Protocol, fmt::format("redis: unexpected {} reply", what)); }

// XRANGE's reply: entries of [id, [field, value, …]], kept in entry order
// with repeated fields (a map would reorder and merge them).
Result<std::vector<RedisStreamEntry>> stream_entries(const redis::Value& v) {
  if (!v.is_list()) return fail(shape("XRANGE"));
  std::vector<RedisStreamEntry> out;
  out.reserve(v.items().size());
  for (const redis::Value& e : v.items()) {
    if (!e.is_list() || e.items().size() != 2 || e.items()[0].kind() != Kind::Text) return fail(shape("XRANGE"));
    RedisStreamEntry entry;
    entry.id = e.items()[0].str();
    const redis::Value& fields = e.items()[1];
    // A null field list is accepted and leaves the entry with its id and no fields; any other
    // non-list is a protocol error.
    if (fields.is_list()) {
      auto texts = redis::to_text_list(fields);
      if (!texts) return fail(texts.error());
      entry.fields = std::move(*texts);
    } else if (!fields.is_null()) {
      return fail(shape("XRANGE"));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// The caller names the type; it is not looked up here. Reading starts at cursor "0" and continues
// with the cursor each page returns, whose meaning depends on the type: an offset, a scan cursor
// or a stream id.
Result<RedisValuePage> RedisService::value_page(const Context& ctx, std::string_view raw_key, std::string_view type,
                                                std::string_view cursor, std::int64_t count) const {
  const std::string key(raw_key);
  if (key.empty()) return fail(ErrorKind::Invalid, "key 不能为空");
  // With at least one item per page, the inclusive end is never before the start, and a full page
  // is never empty.
  if (count < 1) count = 1;
  auto failed = [](Error e) { return fail(wrap_redis_error(std::move(e))); };
  RedisValuePage page;

  if (type == "string" || type == "list") {
    auto offset = decimal(cursor);
    // Keeps first + count within int64 for the sums below.
    if (!offset || *offset > static_cast<std::uint64_t>(INT64_MAX - count)) return fail(bad_cursor(type));
    const auto first = static_cast<std::int64_t>(*offset);
    const std::string from = std::to_string(first);
    // Both ends are included: offset 100 with count 50 reads 100 to 149, and the next page starts
    // at 150.
    const std::string to = std::to_string(first + count - 1);
    if (type == "string") {
      auto chunk = redis::to_text(client_->command(ctx, {"GETRANGE", key, from, to}));
      if (!chunk) return failed(std::move(chunk.error()));
      // Measured before the chunk is moved. A full page may also be the last one; the next read
      // then returns an empty chunk and sets no cursor.
      const bool full = static_cast<std::int64_t>(chunk->size()) == count;
      page.items.push_back(std::move(*chunk));
      if (full) page.cursor = std::to_string(first + count);
    } else {
      auto items = client_->lrange(ctx, key, first, first + count - 1);
      if (!items) return failed(std::move(items.error()));
      if (static_cast<std::int64_t>(items->size()) == count) page.cursor = std::to_string(first + count);
      page.items = std::move(*items);
    }
    return page;
  }
  if (type == "hash" || type == "set" || type == "zset") {
    if (!decimal(cursor)) return fail(bad_cursor(type));
    const char* command = type == "hash" ? "HSCAN" : type == "set" ? "SSCAN" : "ZSCAN";
    // COUNT is only a hint, so a page may be larger, smaller or empty. The returned cursor decides
    // whether more follows, and 0 means the scan is done.
    auto scan = redis::to_scan_page(
        client_->command(ctx, {command, key, std::string(cursor), "COUNT", std::to_string(count)}));
    if (!scan) return failed(std::move(scan.error()));
    // Hash and zset pages alternate field and value, or member and score. Repeats are not removed,
    // as that would need a memory of earlier pages.
    page.items = std::move(scan->keys);
    page.cursor = std::to_string(scan->cursor);
    return page;
  }
  if (type == "stream") {
    // After the first page the cursor is the last id read; "(" makes the
    // next range start just after it.
    if (cursor != "0" && !stream_id(cursor)) return fail(bad_cursor(type));
    // "-" stands for the smallest possible id, so the first page starts at the oldest entry.
    const std::string start = cursor == "0" ? "-" : "(" + std::string(cursor);
    auto reply = client_->command(ctx, {"XRANGE", key, start, "+", "COUNT", std::to_string(count)});
    if (!reply) return failed(std::move(reply.error()));
    auto entries = stream_entries(*reply);
    if (!entries) return failed(std::move(entries.error()));
    // Taken before the entries are moved. back() is valid because count is at least 1; a short
    // page means the end was reached and sets no cursor.
    if (static_cast<std::int64_t>(entries->size()) == count) page.cursor = entries->back().id;
    page.entries = std::move(*entries);
    return page;
  }
  return fail(ErrorKind::Invalid, fmt::format("暂不支持分页读取类型 {} 的 key", type));
}

}  // namespace lumio::db
