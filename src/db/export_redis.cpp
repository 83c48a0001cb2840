#include "db/export_redis.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <cstring>

#include "base/format.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/key_fingerprints.hpp"
#include "redis/client.hpp"
#include "redis/replies.hpp"

namespace lumio::db {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kScanBatch = 500;

std::string node_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Compact JSON with the export's string escapes; object keys sorted by bytes
// when `sorted`.
Status append_json_node(std::string& out, const Json& v, bool sorted) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return {};
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return {};
    case Json::value_t::number_float: return append_json_value(out, sql::Value(v.get<double>()));
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return {};
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = append_json_node(out, item, true); !st) return st;
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (sorted) std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        if (auto st = append_json_node(out, *item, true); !st) return st;
      }
      out += '}';
      return {};
    }
    default: append_json_string(out, node_text(v)); return {};
  }
}

Status export_redis_keys(const Context& ctx, const RedisService& service, ExportBuffer& buf, const ExportRequest& r) {
  auto writer = new_row_writer(r.format, nullptr, buf, {});
  if (!writer) return fail(writer.error());
  if (auto st = (*writer)->begin({"key", "type", "ttl"}); !st) return st;
  // The incremental scan may return a key twice. Fingerprints of the names
  // seen, not the names: a million keys cost about 16 MB instead of ~75 MB.
  std::uint64_t seed = 0;
  if (auto raw = rnd::bytes(sizeof seed)) std::memcpy(&seed, raw->data(), sizeof seed);
  KeyFingerprints seen(seed);
  std::int64_t count = 0;
  std::uint64_t cursor = 0;
  do {
    auto page = service.keys(ctx, r.pattern, cursor, kScanBatch);
    if (!page) return fail(page.error());
    for (const auto& k : page->keys) {
      if (!seen.insert(k.key)) continue;
      if (auto st = (*writer)->row({sql::Value(k.key), sql::Value(k.type), sql::Value(k.ttl)}); !st) return st;
      ++count;
    }
    cursor = page->cursor;
  } while (cursor != 0);
  if (auto st = (*writer)->end(count); !st) return st;
  return buf.flush();
}

// The JSON records of key contents: each key's detail (as the browser reads
// it, with its caps) in a form that keeps every byte (see RedisValue's JSON).
Status export_redis_json(const Context& ctx, const RedisService& service, ExportBuffer& buf, const ExportRequest& r) {
  // Every key is read before anything is written: a missing key leaves the file empty.
  std::vector<RedisValue> values;
  for (const auto& key : r.keys) {
    auto v = service.key_value(ctx, key);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  std::string out = "[\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const RedisValue& v = values[i];
    if (i > 0) out += ",\n";
    out += "  {\"key\":";
    append_json_string(out, v.key);
    out += ",\"key_b64\":";
    append_json_string(out, rnd::base64url(v.key));
    out += ",\"type\":";
    append_json_string(out, v.type);
    out += ",\"ttl\":" + std::to_string(v.ttl) + ",\"length\":" + std::to_string(v.length) + ",\"encoding\":";
    const std::optional<Json> binary = redis_value_b64(v);
    append_json_string(out, binary ? "base64" : "utf8");
    out += ",\"value\":";
    if (auto st = append_json_node(out, v.value, true); !st) return st;
    if (binary) {
      out += ",\"value_b64\":";
      if (auto st = append_json_node(out, *binary, true); !st) return st;
    }
    out += std::string(",\"truncated\":") + (v.truncated ? "true" : "false") + "}";
    if (auto st = buf.write(out); !st) return st;
    out.clear();
  }
  if (auto st = buf.write(out + "\n]\n"); !st) return st;
  return buf.flush();
}

// Elements of a collection per command line: a line stays a few hundred
// kilobytes for ordinary elements, and redis-cli sends it as one command.
constexpr std::int64_t kCommandPage = 1000;
// Bytes of a string per SET / APPEND line.
constexpr std::int64_t kStringPage = 1 << 20;

// The commands that recreate one key, read page by page and written as each
// page comes: a first command that creates the key, then commands that add
// to it, then PEXPIRE with the time it has left. Memory holds one page.
Status write_key_commands(const Context& ctx, const RedisService& service, ExportBuffer& buf, const std::string& key,
                          const std::string& type) {
  const std::string k = quote_redis_arg(key);
  std::string line;
  auto emit = [&]() -> Status {
    line += '\n';
    auto st = buf.write(line);
    line.clear();
    return st;
  };
  const bool paged = type == "string" || type == "list" || type == "set" || type == "hash" || type == "zset" ||
                     type == "stream";
  if (!paged) {
    line = "# 暂不支持导出类型 " + type + " 的 key: " + k;
    if (auto st = emit(); !st) return st;
  }
  std::string cursor = "0";
  bool first = true;
  while (paged) {
    auto page = service.value_page(ctx, key, type, cursor, type == "string" ? kStringPage : kCommandPage);
    if (!page) return fail(page.error());
    if (type == "stream") {
      for (const RedisStreamEntry& e : page->entries) {
        line = "XADD " + k + " " + quote_redis_arg(e.id);
        for (const std::string& f : e.fields) line += " " + quote_redis_arg(f);
        if (auto st = emit(); !st) return st;
      }
    } else if (type == "string") {
      line = (first ? "SET " : "APPEND ") + k + " " + quote_redis_arg(page->items.front());
      if (auto st = emit(); !st) return st;
    } else if (!page->items.empty()) {
      const bool zset = type == "zset";
      line = (type == "list" ? "RPUSH " : type == "set" ? "SADD " : type == "hash" ? "HSET " : "ZADD ") + k;
      // ZSCAN gives member, score; ZADD takes score, member. The score is
      // the server's own text, so it comes back exactly.
      for (std::size_t i = 0; i < page->items.size(); ++i) {
        const std::size_t at = zset ? (i % 2 == 0 ? i + 1 : i - 1) : i;
        if (at >= page->items.size()) break;
        line += " " + quote_redis_arg(page->items[at]);
      }
      if (auto st = emit(); !st) return st;
    }
    first = false;
    cursor = std::move(page->cursor);
    if (cursor == "0") break;
  }
  // The time left is read last, so that a replay soon after the export
  // gives the key about the life it had.
  auto pttl = redis::to_integer(service.client().command(ctx, {"PTTL", key}));
  if (!pttl) return fail(wrap_redis_error(std::move(pttl.error())));
  if (*pttl > 0) {
    line = "PEXPIRE " + k + " " + std::to_string(*pttl);
    if (auto st = emit(); !st) return st;
  }
  return {};
}

Status export_redis_commands(const Context& ctx, const RedisService& service, ExportBuffer& buf,
                             const ExportRequest& r) {
  // Every key's type is read before anything is written: a missing key
  // leaves the file empty.
  redis::Pipeline pipe = service.client().pipeline();
  for (const auto& key : r.keys) {
    if (key.empty()) return fail(ErrorKind::Invalid, "key 不能为空");
    pipe.add({"TYPE", key});
  }
  if (auto st = pipe.exec(ctx); !st) return fail(wrap_redis_error(std::move(st.error())));
  std::vector<std::string> types;
  for (std::size_t i = 0; i < r.keys.size(); ++i) {
    auto type = redis::to_text(pipe.reply(i));
    if (!type) return fail(wrap_redis_error(std::move(type.error())));
    if (*type == "none") return fail(ErrorKind::Invalid, fmt::format("key {} 不存在", r.keys[i]));
    types.push_back(std::move(*type));
  }
  if (auto st = buf.write(fmt::format("# lumio 导出的 Redis 命令（可用 redis-cli < 文件名 重放）\n# db: {}\n\n",
                                      service.db()));
      !st)
    return st;
  for (std::size_t i = 0; i < r.keys.size(); ++i)
    if (auto st = write_key_commands(ctx, service, buf, r.keys[i], types[i]); !st) return st;
  return buf.flush();
}

}  // namespace

std::string quote_redis_arg(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  auto hex = [&](unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A whole UTF-8 character stays as it is (a Chinese value stays
      // readable) unless it is a C1 control; every other byte is escaped.
      std::size_t end = i;
      bool valid = false;
      const char32_t cp = text::decode_utf8(s, end, &valid);
      if (valid && cp >= 0xA0) {
        out.append(s.substr(i, end - i));
        i = end;
        continue;
      }
      for (; i < end; ++i) hex(static_cast<unsigned char>(s[i]));
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          hex(c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

Status export_redis(const Context& ctx, Manager& manager, ExportBuffer& buf, const model::Connection& conn,
                    const ExportRequest& r) {
  auto service = manager.redis(ctx, r.redis_db, conn);
  if (!service) return fail(service.error());
  if (r.scope == "redis-key")
    return r.format == "json" ? export_redis_json(ctx, *service, buf, r) : export_redis_commands(ctx, *service, buf, r);
  if (r.scope == "redis-keys") return export_redis_keys(ctx, *service, buf, r);
  return fail(ErrorKind::Client, fmt::format("不支持的导出范围 {}", text::quote(r.scope)));
}

}  // namespace lumio::db
