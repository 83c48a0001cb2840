// The Redis features of a saved connection: the database list, key pages and
// key detail of the browser, whole-key writes, delete, rename and the
// command console.
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/handlers.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"

namespace lumio::api {

namespace {

Error member_error(const Json& v, std::string_view key, std::string_view want) {
  return client_error(fmt::format("请求体解析失败: cannot unmarshal {} into field {} of type {}", v.type_name(), key,
                                  want));
}

// The list member `key` (absent or null: empty), each element read by `read`.
template <class T, class Read>
Result<std::vector<T>> json_list(const Json& obj, std::string_view key, std::string_view want, Read&& read) {
  std::vector<T> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(member_error(*it, key, "[]" + std::string(want)));
  for (const Json& e : *it) {
    auto v = read(e);
    if (!v) return fail(member_error(e, key, want));
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::string> string_of(const Json& e) {
  if (e.is_null()) return std::string();
  if (!e.is_string()) return std::nullopt;
  return e.get<std::string>();
}

Result<db::RedisWrite> decode_write(const Json& body, std::int64_t& index) {
  db::RedisWrite w;
  auto db = json_int64(body, "db", 0);
  if (!db) return fail(db.error());
  index = *db;
  for (auto [key, field] : {std::pair{"key", &w.key}, {"type", &w.type}, {"value", &w.value}}) {
    auto v = json_string(body, key);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  auto ttl = json_int64(body, "ttl", 0);
  if (!ttl) return fail(ttl.error());
  w.ttl = *ttl;

  auto read_pair = [](const Json& e) -> std::optional<db::RedisPair> {
    if (!e.is_object()) return std::nullopt;
    db::RedisPair p;
    for (auto [name, out] : {std::pair{"field", &p.field}, {"value", &p.value}}) {
      auto it = e.find(name);
      if (it == e.end()) continue;
      auto s = string_of(*it);
      if (!s) return std::nullopt;
      *out = std::move(*s);
    }
    return p;
  };
  auto fields = json_list<db::RedisPair>(body, "fields", "RedisPair", read_pair);
  if (!fields) return fail(fields.error());
  w.fields = std::move(*fields);

  auto items = json_list<std::string>(body, "items", "string", string_of);
  if (!items) return fail(items.error());
  w.items = std::move(*items);

  auto members =
      json_list<db::RedisScored>(body, "members", "RedisScored", [](const Json& e) -> std::optional<db::RedisScored> {
        if (!e.is_object()) return std::nullopt;
        db::RedisScored m;
        if (auto it = e.find("member"); it != e.end()) {
          auto s = string_of(*it);
          if (!s) return std::nullopt;
          m.member = std::move(*s);
        }
        if (auto it = e.find("score"); it != e.end() && !it->is_null()) {
          if (!it->is_number()) return std::nullopt;
          m.score = it->get<double>();
        }
        return m;
      });
  if (!members) return fail(members.error());
  w.members = std::move(*members);
  return w;
}

int db_index(std::int64_t v) {
  // The pool serves a negative index as 0; one past int is no database.
  if (v < 0) return 0;
  return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

// The common order of a Redis endpoint: load the connection (answered by
// itself on failure), get the service for the logical database, run the
// operation under the request's deadline, answer its data; failures go
// through db_error_response. The deadline ends with the scope.
template <class Op>
Response on_redis(const Handlers& h, Request& req, const Context& ctx, int index, Op&& op) {
  auto conn = h.connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto scope = h.redis_service(ctx, index, *conn);
  if (!scope) return h.db_error_response(req, scope.error());
  Result<Json> data = op(*scope);
  if (!data) return h.db_error_response(req, data.error());
  return ok(std::move(*data));
}

}  // namespace

Response Handlers::redis_databases(Request& req, const Context& ctx) const {
  return on_redis(*this, req, ctx, 0, [](const RedisScope& s) -> Result<Json> {
    Json out = Json::array();
    for (const db::Database& d : s.service.databases(s.ctx)) out.push_back(d);
    return out;
  });
}

Response Handlers::redis_keys(Request& req, const Context& ctx) const {
  const int index = db_index(query_int(req, "db", 0));
  const std::string pattern(text::trim_space(req.query("pattern")));
  const std::uint64_t cursor = query_uint64(req, "cursor", 0);
  const std::int64_t count = query_int64(req, "count", 200);
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    auto page = s.service.keys(s.ctx, pattern, cursor, count);
    if (!page) return fail(page.error());
    return Json(*page);
  });
}

Response Handlers::redis_key_detail(Request& req, const Context& ctx) const {
  const int index = db_index(query_int(req, "db", 0));
  const std::string key = req.query("key");
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    auto value = s.service.key_value(s.ctx, key);
    if (!value) return fail(value.error());
    return Json(*value);
  });
}

Response Handlers::redis_set_key(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  std::int64_t index = 0;
  auto write = decode_write(*body, index);
  if (!write) return db_error_response(req, write.error());
  return on_redis(*this, req, ctx, db_index(index), [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.set_key(s.ctx, *write); !st) return fail(st.error());
    logger->info("写入 Redis key",
                 {{"connection_id", req.param("id")}, {"db", index}, {"key", write->key}, {"type", write->type}});
    return Json{{"key", write->key}, {"type", write->type}};
  });
}

Response Handlers::redis_delete_key(Request& req, const Context& ctx) const {
  const int index = db_index(query_int(req, "db", 0));
  const std::string key = req.query("key");
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.delete_key(s.ctx, key); !st) return fail(st.error());
    logger->info("删除 Redis key", {{"connection_id", req.param("id")}, {"key", key}});
    return Json{{"key", key}, {"deleted", true}};
  });
}

Response Handlers::redis_rename_key(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto index = json_int64(*body, "db", 0);
  if (!index) return db_error_response(req, index.error());
  auto key = json_string(*body, "key");
  if (!key) return db_error_response(req, key.error());
  auto new_key = json_string(*body, "new_key");
  if (!new_key) return db_error_response(req, new_key.error());
  return on_redis(*this, req, ctx, db_index(*index), [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.rename_key(s.ctx, *key, *new_key); !st) return fail(st.error());
    return Json{{"key", *new_key}};
  });
}

Response Handlers::redis_command(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto index = json_int64(*body, "db", 0);
  if (!index) return db_error_response(req, index.error());
  auto args = json_list<std::string>(*body, "args", "string", string_of);
  if (!args) return db_error_response(req, args.error());
  return on_redis(*this, req, ctx, db_index(*index), [&](const RedisScope& s) -> Result<Json> {
    auto result = s.service.command(s.ctx, *args);
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

}  // namespace lumio::api
