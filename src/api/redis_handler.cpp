// The Redis features of a saved connection: the database list, key pages and
// key detail of the browser, whole-key writes, delete, rename and the
// command console.
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/handlers.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"

namespace lumio::api {

namespace {

constexpr std::string_view kBadDb = "db 参数无效，应为 0 到 2147483647 之间的十进制整数";

// Only plain decimal digits make a number here: no sign, no blank, no
// exponent; an overflowing value is as wrong as letters.
template <class T>
std::optional<T> digits_only(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The logical database of a query: absent is 0; anything but a decimal
// integer from 0 to INT32_MAX is refused, so that a typing slip never acts
// on database 0.
Result<int> query_db(const Request& req) {
  if (!req.has_query("db")) return 0;
  auto v = digits_only<std::int32_t>(req.query("db"));
  if (!v) return fail(client_error(std::string(kBadDb)));
  return *v;
}

// The logical database of a body: absent or null is 0; a JSON integer from
// 0 to INT32_MAX, nothing else.
Result<int> body_db(const Json& body) {
  auto it = body.find("db");
  if (it == body.end() || it->is_null()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX))
    return static_cast<int>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= INT32_MAX)
    return static_cast<int>(it->get<std::int64_t>());
  return fail(client_error(std::string(kBadDb)));
}

// The scan cursor: absent is 0; otherwise an unsigned 64-bit decimal. A
// malformed cursor would silently restart the scan.
Result<std::uint64_t> query_cursor(const Request& req) {
  if (!req.has_query("cursor")) return std::uint64_t{0};
  auto v = digits_only<std::uint64_t>(req.query("cursor"));
  if (!v) return fail(client_error("cursor 参数无效，应为 0 到 18446744073709551615 之间的十进制整数"));
  return *v;
}

// A key name given as text (`name`) or as URL-safe Base64 of its bytes
// (`name`_b64), the form for keys that are not UTF-8 or too long for a
// query string. One of the two; the bytes are taken exactly as given.
Result<std::string> key_from(std::optional<std::string> text, std::optional<std::string> b64, std::string_view name) {
  if (text && b64) return fail(client_error(fmt::format("{0} 与 {0}_b64 不能同时给出", name)));
  if (!b64) return text ? std::move(*text) : std::string();
  auto bytes = rnd::base64url_decode(*b64);
  if (!bytes) return fail(client_error(fmt::format("{}_b64 不是有效的 URL 安全 Base64 编码", name)));
  return std::move(*bytes);
}

Result<std::string> query_key(const Request& req) {
  auto present = [&](const std::string& n) {
    return req.has_query(n) ? std::optional<std::string>(req.query(n)) : std::nullopt;
  };
  return key_from(present("key"), present("key_b64"), "key");
}

Result<std::string> body_key(const Json& body, std::string_view name) {
  const std::string b64_name = std::string(name) + "_b64";
  auto member = [&](std::string_view n) -> Result<std::optional<std::string>> {
    auto it = body.find(n);
    if (it == body.end() || it->is_null()) return std::optional<std::string>();
    auto v = json_string(body, n);
    if (!v) return fail(v.error());
    return std::optional<std::string>(std::move(*v));
  };
  auto text = member(name);
  if (!text) return fail(text.error());
  auto b64 = member(b64_name);
  if (!b64) return fail(b64.error());
  return key_from(std::move(*text), std::move(*b64), name);
}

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

Result<db::RedisWrite> decode_write(const Json& body, int& index) {
  db::RedisWrite w;
  auto db = body_db(body);
  if (!db) return fail(db.error());
  index = *db;
  auto key = body_key(body, "key");
  if (!key) return fail(key.error());
  w.key = std::move(*key);
  for (auto [key, field] : {std::pair{"type", &w.type}, {"value", &w.value}}) {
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
  auto index = query_db(req);
  if (!index) return db_error_response(req, index.error());
  auto cursor = query_cursor(req);
  if (!cursor) return db_error_response(req, cursor.error());
  const std::string pattern(text::trim_space(req.query("pattern")));
  const std::int64_t count = query_int64(req, "count", 200);
  return on_redis(*this, req, ctx, *index, [&](const RedisScope& s) -> Result<Json> {
    auto page = s.service.keys(s.ctx, pattern, *cursor, count);
    if (!page) return fail(page.error());
    return Json(*page);
  });
}

namespace {

Response key_detail(const Handlers& h, Request& req, const Context& ctx, int index, const std::string& key) {
  return on_redis(h, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    auto value = s.service.key_value(s.ctx, key);
    if (!value) return fail(value.error());
    return Json(*value);
  });
}

Response delete_key(const Handlers& h, Request& req, const Context& ctx, int index, const std::string& key) {
  return on_redis(h, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.delete_key(s.ctx, key); !st) return fail(st.error());
    h.logger->info("删除 Redis key", {{"connection_id", req.param("id")}, {"key", key}});
    return Json{{"key", key}, {"key_b64", rnd::base64url(key)}, {"deleted", true}};
  });
}

// The db and key of a query (GET and DELETE of /redis/key) or of a body
// (their POST forms, for key names too long for a query string).
Result<std::pair<int, std::string>> key_of_query(const Request& req) {
  auto index = query_db(req);
  if (!index) return fail(index.error());
  auto key = query_key(req);
  if (!key) return fail(key.error());
  return std::pair{*index, std::move(*key)};
}

Result<std::pair<int, std::string>> key_of_body(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  auto index = body_db(*body);
  if (!index) return fail(index.error());
  auto key = body_key(*body, "key");
  if (!key) return fail(key.error());
  return std::pair{*index, std::move(*key)};
}

}  // namespace

Response Handlers::redis_key_detail(Request& req, const Context& ctx) const {
  auto at = key_of_query(req);
  if (!at) return db_error_response(req, at.error());
  return key_detail(*this, req, ctx, at->first, at->second);
}

Response Handlers::redis_key_detail_post(Request& req, const Context& ctx) const {
  auto at = key_of_body(req);
  if (!at) return db_error_response(req, at.error());
  return key_detail(*this, req, ctx, at->first, at->second);
}

Response Handlers::redis_set_key(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  int index = 0;
  auto write = decode_write(*body, index);
  if (!write) return db_error_response(req, write.error());
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.set_key(s.ctx, *write); !st) return fail(st.error());
    logger->info("写入 Redis key",
                 {{"connection_id", req.param("id")}, {"db", index}, {"key", write->key}, {"type", write->type}});
    return Json{{"key", write->key}, {"key_b64", rnd::base64url(write->key)}, {"type", write->type}};
  });
}

Response Handlers::redis_delete_key(Request& req, const Context& ctx) const {
  auto at = key_of_query(req);
  if (!at) return db_error_response(req, at.error());
  return delete_key(*this, req, ctx, at->first, at->second);
}

Response Handlers::redis_delete_key_post(Request& req, const Context& ctx) const {
  auto at = key_of_body(req);
  if (!at) return db_error_response(req, at.error());
  return delete_key(*this, req, ctx, at->first, at->second);
}

Response Handlers::redis_rename_key(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto index = body_db(*body);
  if (!index) return db_error_response(req, index.error());
  auto key = body_key(*body, "key");
  if (!key) return db_error_response(req, key.error());
  auto new_key = body_key(*body, "new_key");
  if (!new_key) return db_error_response(req, new_key.error());
  return on_redis(*this, req, ctx, *index, [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.rename_key(s.ctx, *key, *new_key); !st) return fail(st.error());
    return Json{{"key", *new_key}, {"key_b64", rnd::base64url(*new_key)}};
  });
}

Response Handlers::redis_command(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto index = body_db(*body);
  if (!index) return db_error_response(req, index.error());
  auto args = json_list<std::string>(*body, "args", "string", string_of);
  if (!args) return db_error_response(req, args.error());
  // args_b64: the same arguments as URL-safe Base64 of their bytes, for a
  // key name (or value) that is not UTF-8. Taken exactly: only an empty
  // argument is refused.
  auto args_b64 = json_list<std::string>(*body, "args_b64", "string", string_of);
  if (!args_b64) return db_error_response(req, args_b64.error());
  const bool binary = !args_b64->empty();
  if (binary) {
    if (!args->empty()) return db_error_response(req, client_error("args 与 args_b64 不能同时给出"));
    for (std::string& a : *args_b64) {
      auto bytes = rnd::base64url_decode(a);
      if (!bytes) return db_error_response(req, client_error("args_b64 不是有效的 URL 安全 Base64 编码"));
      args->push_back(std::move(*bytes));
    }
  }
  return on_redis(*this, req, ctx, *index, [&](const RedisScope& s) -> Result<Json> {
    auto result = s.service.command(s.ctx, *args, binary);
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

}  // namespace lumio::api
