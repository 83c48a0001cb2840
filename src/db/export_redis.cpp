#include "db/export_redis.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <unordered_set>

#include "base/format.hpp"
#include "base/text.hpp"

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
  // Hashed: a tree compared every key along its path, which was a third
  // of the export's time on a million keys.
  std::unordered_set<std::string> seen;
  std::int64_t count = 0;
  std::uint64_t cursor = 0;
  do {
    auto page = service.keys(ctx, r.pattern, cursor, kScanBatch);
    if (!page) return fail(page.error());
    for (const auto& k : page->keys) {
      // The incremental scan may return a key twice.
      if (!seen.emplace(k.key).second) continue;
      if (auto st = (*writer)->row({sql::Value(k.key), sql::Value(k.type), sql::Value(k.ttl)}); !st) return st;
      ++count;
    }
    cursor = page->cursor;
  } while (cursor != 0);
  if (auto st = (*writer)->end(count); !st) return st;
  return buf.flush();
}

Status export_redis_values(const Context& ctx, const RedisService& service, ExportBuffer& buf,
                           const ExportRequest& r) {
  // Every key is read before anything is written: a missing key leaves the file empty.
  std::vector<RedisValue> values;
  for (const auto& key : r.keys) {
    auto v = service.key_value(ctx, key);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  if (r.format == "json") {
    std::string out = "[\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      const RedisValue& v = values[i];
      if (i > 0) out += ",\n";
      out += "  {\"key\":";
      append_json_string(out, v.key);
      out += ",\"type\":";
      append_json_string(out, v.type);
      out += ",\"ttl\":" + std::to_string(v.ttl) + ",\"length\":" + std::to_string(v.length) + ",\"value\":";
      if (auto st = append_json_node(out, v.value, true); !st) return st;
      out += std::string(",\"truncated\":") + (v.truncated ? "true" : "false") + "}";
      if (auto st = buf.write(out); !st) return st;
      out.clear();
    }
    if (auto st = buf.write(out + "\n]\n"); !st) return st;
    return buf.flush();
  }
  std::string out = fmt::format("# lumio 导出的 Redis 命令（可用 redis-cli < 文件名 重放）\n# db: {}\n\n", service.db());
  for (const auto& v : values) {
    for (const auto& line : redis_commands_for(v)) out += line + "\n";
    if (auto st = buf.write(out); !st) return st;
    out.clear();
  }
  if (auto st = buf.write(out); !st) return st;
  return buf.flush();
}

std::string command_with_args(std::string_view command, const std::string& key, const std::vector<std::string>& args) {
  std::string line = std::string(command) + " " + key;
  for (const auto& a : args) line += " " + quote_redis_arg(a);
  return line;
}

}  // namespace

std::string quote_redis_arg(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += ch;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> redis_commands_for(const RedisValue& v) {
  const std::string k = quote_redis_arg(v.key);
  std::vector<std::string> lines;
  const Json& value = v.value;
  if (v.type == "string") {
    lines.push_back("SET " + k + " " + quote_redis_arg(value.is_string() ? value.get<std::string>() : ""));
  } else if (v.type == "list" || v.type == "set") {
    std::vector<std::string> items;
    if (value.is_array())
      for (const auto& item : value) items.push_back(node_text(item));
    if (!items.empty()) lines.push_back(command_with_args(v.type == "list" ? "RPUSH" : "SADD", k, items));
  } else if (v.type == "hash") {
    std::vector<std::pair<std::string, std::string>> fields;
    if (value.is_object())
      for (auto it = value.begin(); it != value.end(); ++it) fields.emplace_back(it.key(), node_text(it.value()));
    std::sort(fields.begin(), fields.end());
    if (!fields.empty()) {
      std::string line = "HSET " + k;
      for (const auto& [f, val] : fields) line += " " + quote_redis_arg(f) + " " + quote_redis_arg(val);
      lines.push_back(std::move(line));
    }
  } else if (v.type == "zset") {
    std::string line;
    if (value.is_array()) {
      for (const auto& m : value) {
        const double score = m.contains("score") && m["score"].is_number() ? m["score"].get<double>() : 0;
        line += " " + fmtx::float_g(score) + " " + quote_redis_arg(m.contains("member") ? node_text(m["member"]) : "");
      }
    }
    if (!line.empty()) lines.push_back("ZADD " + k + line);
  } else if (v.type == "stream") {
    if (value.is_array()) {
      for (const auto& entry : value) {
        std::string line = "XADD " + k + " " + quote_redis_arg(entry.contains("id") ? node_text(entry["id"]) : "");
        std::vector<std::pair<std::string, std::string>> fields;
        if (entry.contains("values") && entry["values"].is_object()) {
          const Json& vals = entry["values"];
          for (auto it = vals.begin(); it != vals.end(); ++it) fields.emplace_back(it.key(), node_text(it.value()));
        }
        std::sort(fields.begin(), fields.end());
        for (const auto& [f, val] : fields) line += " " + quote_redis_arg(f) + " " + quote_redis_arg(val);
        lines.push_back(std::move(line));
      }
    }
  } else {
    lines.push_back("# 暂不支持导出类型 " + v.type + " 的 key: " + k);
  }
  if (v.truncated) lines.push_back("# 注意: " + k + " 的内容超出单次读取上限，导出不完整");
  if (v.ttl > 0) lines.push_back("EXPIRE " + k + " " + std::to_string(v.ttl));
  return lines;
}

Status export_redis(const Context& ctx, Manager& manager, ExportBuffer& buf, const model::Connection& conn,
                    const ExportRequest& r) {
  auto service = manager.redis(ctx, r.redis_db, conn);
  if (!service) return fail(service.error());
  if (r.scope == "redis-key") return export_redis_values(ctx, *service, buf, r);
  if (r.scope == "redis-keys") return export_redis_keys(ctx, *service, buf, r);
  return fail(ErrorKind::Client, fmt::format("不支持的导出范围 {}", text::quote(r.scope)));
}

}  // namespace lumio::db
