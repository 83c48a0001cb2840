// Changing a Redis logical database: whole-key writes in one transaction,
// delete, rename, and the console that sends any command and shows its reply
// as rows of one text column.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/replies.hpp"
#include "redis/value.hpp"

namespace lumio::db {

namespace {

using redis::Kind;

Error empty_key() { return Error(ErrorKind::Invalid, "key 不能为空"); }

}  // namespace

Status validate_collection(std::string_view type, const RedisWrite& write) {
  if (type == "set" || type == "list") {
    if (write.items.empty()) return fail(ErrorKind::Invalid, fmt::format("{} 至少需要一个元素", type));
    return {};
  }
  if (type == "hash") {
    if (write.fields.empty()) return fail(ErrorKind::Invalid, "hash 至少需要一个 field/value");
    return {};
  }
  if (type == "zset") {
    if (write.members.empty()) return fail(ErrorKind::Invalid, "zset 至少需要一个 member/score");
    return {};
  }
  return fail(ErrorKind::Invalid, fmt::format("暂不支持写入类型 {} 的 key", type));
}

Status RedisService::set_key(const Context& ctx, const RedisWrite& write) const {
  const std::string& key = write.key;
  if (key.empty()) return fail(empty_key());
  std::string type = text::to_lower_ascii(text::trim_space(write.type));
  if (type.empty()) type = "string";
  if (type != "string") {
    if (auto st = validate_collection(type, write); !st) return st;
  }

  // DEL first inside the same transaction: the key afterwards holds exactly
  // this write (no old fields, elements, type or expiry), and other clients
  // never see it half built.
  redis::Pipeline tx = client_->tx_pipeline();
  tx.add({"DEL", key});
  if (type == "string") {
    tx.add({"SET", key, write.value});
  } else if (type == "hash") {
    for (const RedisPair& p : write.fields) tx.add({"HSET", key, p.field, p.value});
  } else if (type == "list" || type == "set") {
    std::vector<std::string> args{type == "list" ? "RPUSH" : "SADD", key};
    args.insert(args.end(), write.items.begin(), write.items.end());
    tx.add(std::move(args));
  } else {
    std::vector<std::string> args{"ZADD", key};
    for (const RedisScored& m : write.members) {
      args.push_back(fmtx::float_g(m.score));
      args.push_back(m.member);
    }
    tx.add(std::move(args));
  }
  if (write.ttl > 0) tx.add({"EXPIRE", key, std::to_string(write.ttl)});
  return wrap_redis_error(tx.exec(ctx));
}

Status RedisService::delete_key(const Context& ctx, std::string_view raw_key) const {
  const std::string key(raw_key);
  if (key.empty()) return fail(empty_key());
  const std::string keys[] = {key};
  auto removed = client_->del(ctx, keys);
  if (!removed) return fail(wrap_redis_error(std::move(removed.error())));
  if (*removed == 0) return fail(ErrorKind::Invalid, fmt::format("key {} 不存在", key));
  return {};
}

Status RedisService::rename_key(const Context& ctx, std::string_view raw_key, std::string_view raw_new_key) const {
  const std::string key(raw_key);
  const std::string new_key(raw_new_key);
  if (key.empty() || new_key.empty()) return fail(empty_key());
  if (key == new_key) return {};
  if (auto r = client_->rename(ctx, key, new_key); !r) return fail(wrap_redis_error(std::move(r.error())));
  return {};
}

Result<QueryResult> RedisService::command(const Context& ctx, std::span<const std::string> args,
                                          bool blank_ok) const {
  if (args.empty()) return fail(ErrorKind::Invalid, "命令不能为空");
  if (std::any_of(args.begin(), args.end(),
                  [&](const std::string& a) { return blank_ok ? a.empty() : text::trim_space(a).empty(); }))
    return fail(ErrorKind::Invalid, "命令参数不能为空");

  const auto start = std::chrono::steady_clock::now();
  // The client closes a connection whose state such a command changed
  // (SELECT, CLIENT SETNAME, SUBSCRIBE …) instead of pooling it again, and a
  // blocking command ends with the request's deadline or the I/O limit. A
  // typed command is sent once: after a failure nobody can tell whether the
  // server ran it, and the person at the console decides whether to repeat.
  auto reply = client_->command_once(ctx, args);
  if (!reply && !reply.error().is(ErrorKind::NilReply)) return fail(wrap_redis_error(std::move(reply.error())));

  QueryResult out;
  out.kind = "rows";
  out.columns = {"result"};
  if (!reply || reply->is_null()) {
    out.rows.push_back({sql::Value(std::string("(nil)"))});
  } else if (reply->is_list()) {
    for (const redis::Value& item : reply->items()) out.rows.push_back({sql::Value(format_redis_reply(item))});
  } else {
    out.rows.push_back({sql::Value(format_redis_reply(*reply))});
  }
  if (out.rows.empty()) out.rows.push_back({sql::Value(std::string("(empty)"))});
  out.affected = static_cast<std::int64_t>(out.rows.size());
  out.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  out.truncated = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.statement += ' ';
    out.statement += args[i];
  }
  return out;
}

std::string format_redis_reply(const redis::Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "(nil)";
    case Kind::Text:
      return v.str();
    case Kind::Integer:
      return std::to_string(v.integer());
    case Kind::Map:
      return format_redis_map(v);
    default:
      return default_text(v);
  }
}

std::string format_redis_map(const redis::Value& v) {
  if (v.entries().empty()) return "(empty)";
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(v.entries().size());
  for (const redis::MapEntry& e : v.entries()) entries.emplace_back(as_string(e.key), format_redis_reply(e.value));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].first + ": " + entries[i].second;
  }
  return out + "}";
}

}  // namespace lumio::db
