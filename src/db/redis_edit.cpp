// Changing a Redis logical database: whole-key writes in one transaction,
// delete, rename, and the console that sends any command and shows its reply
// as rows of one text column.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>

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

namespace {

// The scripts of element edits. Each runs atomically on the server, so its
// checks and its change cannot be split by another client's write. KEYS[1]
// is the key, ARGV[1] the type it was shown with; the reply is {0, length
// [, id]} on success, {1, actual type} when the key is gone or changed type,
// {2} when the element shown is no longer there, {3} when the element to
// add or rename to already exists. A replace adds the new element before
// removing the old one, so a key of one element never disappears in between
// (and keeps its TTL).
constexpr std::string_view kTypeCheck =
    "local t = redis.call('TYPE', KEYS[1])\n"
    "if type(t) == 'table' then t = t.ok end\n"
    "if t ~= ARGV[1] then return {1, t} end\n";

struct ElementScript {
  std::string_view type;
  std::string_view action;
  std::string_view body;
};

constexpr ElementScript kElementScripts[] = {
    {"hash", "add",
     "if redis.call('HSETNX', KEYS[1], ARGV[2], ARGV[3]) == 0 then return {3} end\n"
     "return {0, redis.call('HLEN', KEYS[1])}\n"},
    {"hash", "set",
     "if redis.call('HEXISTS', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "if ARGV[3] ~= ARGV[2] and redis.call('HEXISTS', KEYS[1], ARGV[3]) == 1 then return {3} end\n"
     "redis.call('HSET', KEYS[1], ARGV[3], ARGV[4])\n"
     "if ARGV[3] ~= ARGV[2] then redis.call('HDEL', KEYS[1], ARGV[2]) end\n"
     "return {0, redis.call('HLEN', KEYS[1])}\n"},
    {"hash", "delete",
     "if redis.call('HDEL', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "return {0, redis.call('HLEN', KEYS[1])}\n"},
    {"set", "add",
     "if redis.call('SADD', KEYS[1], ARGV[2]) == 0 then return {3} end\n"
     "return {0, redis.call('SCARD', KEYS[1])}\n"},
    {"set", "set",
     "if redis.call('SISMEMBER', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "if ARGV[3] ~= ARGV[2] then\n"
     "  if redis.call('SADD', KEYS[1], ARGV[3]) == 0 then return {3} end\n"
     "  redis.call('SREM', KEYS[1], ARGV[2])\n"
     "end\n"
     "return {0, redis.call('SCARD', KEYS[1])}\n"},
    {"set", "delete",
     "if redis.call('SREM', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "return {0, redis.call('SCARD', KEYS[1])}\n"},
    {"zset", "add",
     "if redis.call('ZSCORE', KEYS[1], ARGV[2]) then return {3} end\n"
     "redis.call('ZADD', KEYS[1], ARGV[3], ARGV[2])\n"
     "return {0, redis.call('ZCARD', KEYS[1])}\n"},
    {"zset", "set",
     "if not redis.call('ZSCORE', KEYS[1], ARGV[2]) then return {2} end\n"
     "if ARGV[3] ~= ARGV[2] and redis.call('ZSCORE', KEYS[1], ARGV[3]) then return {3} end\n"
     "redis.call('ZADD', KEYS[1], ARGV[4], ARGV[3])\n"
     "if ARGV[3] ~= ARGV[2] then redis.call('ZREM', KEYS[1], ARGV[2]) end\n"
     "return {0, redis.call('ZCARD', KEYS[1])}\n"},
    {"zset", "delete",
     "if redis.call('ZREM', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "return {0, redis.call('ZCARD', KEYS[1])}\n"},
    // ARGV[2]: "head" or "tail".
    {"list", "add",
     "local n\n"
     "if ARGV[2] == 'head' then n = redis.call('LPUSH', KEYS[1], ARGV[3])\n"
     "else n = redis.call('RPUSH', KEYS[1], ARGV[3]) end\n"
     "return {0, n}\n"},
    // A list may have shifted since it was shown (a push at its head, a
    // pop): the element at the index must still be the one shown.
    {"list", "set",
     "if redis.call('LINDEX', KEYS[1], ARGV[2]) ~= ARGV[3] then return {2} end\n"
     "redis.call('LSET', KEYS[1], ARGV[2], ARGV[4])\n"
     "return {0, redis.call('LLEN', KEYS[1])}\n"},
    // LREM removes by value, not by index: the element is first replaced by
    // a random marker no other element holds, and that marker removed.
    {"list", "delete",
     "if redis.call('LINDEX', KEYS[1], ARGV[2]) ~= ARGV[3] then return {2} end\n"
     "redis.call('LSET', KEYS[1], ARGV[2], ARGV[4])\n"
     "redis.call('LREM', KEYS[1], 1, ARGV[4])\n"
     "return {0, redis.call('LLEN', KEYS[1])}\n"},
    {"stream", "add",
     "local id = redis.call('XADD', KEYS[1], unpack(ARGV, 2))\n"
     "return {0, redis.call('XLEN', KEYS[1]), id}\n"},
    {"stream", "delete",
     "if redis.call('XDEL', KEYS[1], ARGV[2]) == 0 then return {2} end\n"
     "return {0, redis.call('XLEN', KEYS[1])}\n"},
};

// Most field/value pairs of one stream entry added here: the script passes
// them to XADD as Lua call arguments, whose number Lua bounds.
constexpr std::size_t kMaxStreamFields = 1000;

// The message of a failed check (script reply codes 1 to 3).
std::string element_refusal(const RedisElementEdit& e, std::int64_t code, std::string_view actual) {
  if (code == 1) {
    if (actual == "none") return fmt::format("key {} 不存在", e.key);
    return fmt::format("key {} 的类型已变为 {}，请刷新后再试", e.key, actual);
  }
  const bool member = e.type == "set" || e.type == "zset";
  if (code == 3) return member ? fmt::format("成员 {} 已存在", e.name) : fmt::format("field {} 已存在", e.name);
  if (e.type == "list") return fmt::format("下标 {} 处的元素已不是显示的值（列表可能已变动），请刷新后再试", e.index);
  if (e.type == "stream") return fmt::format("消息 {} 已不存在，请刷新后再试", e.id);
  const std::string& shown = e.action == "set" ? e.old : e.name;
  return member ? fmt::format("成员 {} 已不存在，请刷新后再试", shown)
                : fmt::format("field {} 已不存在，请刷新后再试", shown);
}

}  // namespace

Result<RedisElementResult> RedisService::edit_element(const Context& ctx, const RedisElementEdit& raw) const {
  RedisElementEdit e = raw;
  if (e.key.empty()) return fail(empty_key());
  e.type = text::to_lower_ascii(text::trim_space(e.type));
  e.action = text::to_lower_ascii(text::trim_space(e.action));
  const ElementScript* script = nullptr;
  bool type_known = false;
  for (const ElementScript& s : kElementScripts) {
    if (s.type != e.type) continue;
    type_known = true;
    if (s.action == e.action) script = &s;
  }
  if (!type_known) return fail(ErrorKind::Invalid, fmt::format("暂不支持逐个编辑类型 {} 的元素", e.type));
  if (e.action != "add" && e.action != "set" && e.action != "delete")
    return fail(ErrorKind::Invalid, "action 应为 add、set 或 delete");
  if (!script) return fail(ErrorKind::Invalid, "stream 的消息不能修改，只能新增或删除");

  std::vector<std::string> args{"EVAL", std::string(kTypeCheck) + std::string(script->body), "1", e.key, e.type};
  if (e.type == "hash") {
    if (e.action == "set") args.push_back(e.old);
    args.push_back(e.name);
    if (e.action != "delete") args.push_back(e.value);
  } else if (e.type == "set") {
    if (e.action == "set") args.push_back(e.old);
    args.push_back(e.name);
  } else if (e.type == "zset") {
    if (e.action == "set") args.push_back(e.old);
    args.push_back(e.name);
    if (e.action != "delete") args.push_back(fmtx::float_g(e.score));
  } else if (e.type == "list") {
    if (e.action == "add") {
      args.push_back(e.head ? "head" : "tail");
      args.push_back(e.value);
    } else {
      args.push_back(std::to_string(e.index));
      args.push_back(e.action == "set" ? e.old : e.value);
      if (e.action == "set") {
        args.push_back(e.value);
      } else {
        auto marker = rnd::bytes(24);
        if (!marker) return fail(marker.error());
        args.push_back("lumio-removed:" + rnd::base64url(*marker));
      }
    }
  } else {  // stream
    if (e.id.empty()) e.id = "*";
    args.push_back(e.id);
    if (e.action == "add") {
      if (e.fields.empty()) return fail(ErrorKind::Invalid, "stream 消息至少需要一个 field/value");
      if (e.fields.size() > kMaxStreamFields)
        return fail(ErrorKind::Invalid, fmt::format("stream 消息最多 {} 个 field/value", kMaxStreamFields));
      for (const RedisPair& p : e.fields) {
        args.push_back(p.field);
        args.push_back(p.value);
      }
    }
  }

  auto reply = client_->command(ctx, args);
  if (!reply) return fail(wrap_redis_error(std::move(reply.error())));
  const auto& items = reply->items();
  if (!reply->is_list() || items.empty() || items[0].kind() != Kind::Integer)
    return fail(ErrorKind::Redis, "Redis 返回了无法识别的结果: " + default_text(*reply));
  const std::int64_t code = items[0].integer();
  if (code != 0)
    return fail(ErrorKind::Invalid, element_refusal(e, code, items.size() > 1 ? as_string(items[1]) : ""));
  RedisElementResult out;
  if (items.size() > 1) out.length = items[1].integer();
  if (items.size() > 2) out.id = as_string(items[2]);
  return out;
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
