// The Redis features of a saved connection: the database list, key pages and
// key detail of the browser, whole-key writes, delete, rename and the
// command console.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/export_tickets.hpp"
#include "api/handlers.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"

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

// The db and key of a body (the POST forms of the key routes, for key
// names too long for a query string).
Result<std::pair<int, std::string>> key_of_json(const Json& body) {
  auto index = body_db(body);
  if (!index) return fail(index.error());
  auto key = body_key(body, "key");
  if (!key) return fail(key.error());
  return std::pair{*index, std::move(*key)};
}

Result<std::pair<int, std::string>> key_of_body(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  return key_of_json(*body);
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

// A text member given as `name` or as `name`_b64 (URL-safe Base64 of its
// bytes, for a value that is not UTF-8); absent or null: empty.
std::optional<std::string> binary_member(const Json& e, std::string_view name) {
  auto text = e.find(name);
  auto b64 = e.find(std::string(name) + "_b64");
  const bool has_text = text != e.end() && !text->is_null();
  const bool has_b64 = b64 != e.end() && !b64->is_null();
  if (has_text && has_b64) return std::nullopt;
  if (has_b64) {
    if (!b64->is_string()) return std::nullopt;
    auto bytes = rnd::base64url_decode(b64->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  if (!has_text) return std::string();
  return string_of(*text);
}

std::optional<std::string> b64_of(const Json& e) {
  if (!e.is_string()) return std::nullopt;
  auto bytes = rnd::base64url_decode(e.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The write of a whole key. Every text of it may come as URL-safe Base64 of
// its bytes instead, so that a value that is not UTF-8 is written back
// unchanged: value_b64, items_b64 (in place of items), field_b64 /
// value_b64 in a hash pair, member_b64 in a zset member.
Result<db::RedisWrite> decode_write(const Json& body, int& index) {
  db::RedisWrite w;
  auto db = body_db(body);
  if (!db) return fail(db.error());
  index = *db;
  auto key = body_key(body, "key");
  if (!key) return fail(key.error());
  w.key = std::move(*key);
  auto type = json_string(body, "type");
  if (!type) return fail(type.error());
  w.type = std::move(*type);
  auto value = body_key(body, "value");
  if (!value) return fail(value.error());
  w.value = std::move(*value);
  auto ttl = json_int64(body, "ttl", 0);
  if (!ttl) return fail(ttl.error());
  w.ttl = *ttl;

  auto read_pair = [](const Json& e) -> std::optional<db::RedisPair> {
    if (!e.is_object()) return std::nullopt;
    auto field = binary_member(e, "field");
    auto value = binary_member(e, "value");
    if (!field || !value) return std::nullopt;
    return db::RedisPair{std::move(*field), std::move(*value)};
  };
  auto fields = json_list<db::RedisPair>(body, "fields", "RedisPair", read_pair);
  if (!fields) return fail(fields.error());
  w.fields = std::move(*fields);

  auto items = json_list<std::string>(body, "items", "string", string_of);
  if (!items) return fail(items.error());
  auto items_b64 = json_list<std::string>(body, "items_b64", "base64 string", b64_of);
  if (!items_b64) return fail(items_b64.error());
  if (!items->empty() && !items_b64->empty()) return fail(client_error("items 与 items_b64 不能同时给出"));
  w.items = items_b64->empty() ? std::move(*items) : std::move(*items_b64);

  auto members =
      json_list<db::RedisScored>(body, "members", "RedisScored", [](const Json& e) -> std::optional<db::RedisScored> {
        if (!e.is_object()) return std::nullopt;
        db::RedisScored m;
        auto member = binary_member(e, "member");
        if (!member) return std::nullopt;
        m.member = std::move(*member);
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

namespace {

// Elements of one "load more" page, and bytes of one string page.
constexpr std::int64_t kPageCount = 1000;
constexpr std::int64_t kStringPageBytes = db::kRedisDetailStringCap;

// A page as the detail shapes its value: list and set an array of texts,
// hash an object of field → value, zset {member, score} items, stream {id,
// values} entries, string the bytes of the run.
Json page_value(const std::string& type, db::RedisValuePage& page) {
  if (type == "string") return Json(std::move(page.items.front()));
  if (type == "hash") {
    // A field HSCAN gave twice keeps its first value, as in the detail.
    Json out = Json::object();
    for (std::size_t i = 0; i + 1 < page.items.size(); i += 2)
      if (!out.contains(page.items[i])) out[page.items[i]] = std::move(page.items[i + 1]);
    return out;
  }
  if (type == "zset") {
    Json out = Json::array();
    for (std::size_t i = 0; i + 1 < page.items.size(); i += 2) {
      double score = 0;
      std::from_chars(page.items[i + 1].data(), page.items[i + 1].data() + page.items[i + 1].size(), score);
      out.push_back(db::RedisScored{std::move(page.items[i]), score});
    }
    return out;
  }
  if (type == "stream") {
    Json out = Json::array();
    for (db::RedisStreamEntry& e : page.entries) {
      Json values = Json::object();
      for (std::size_t i = 0; i + 1 < e.fields.size(); i += 2) values[e.fields[i]] = std::move(e.fields[i + 1]);
      out.push_back(Json{{"id", std::move(e.id)}, {"values", std::move(values)}});
    }
    return out;
  }
  return Json(std::move(page.items));
}

}  // namespace

// One more page of a key's value after the detail: the body {db, key or
// key_b64, cursor ("0" or absent: the start), count}. The answer has the
// detail's fields (value, encoding, value_b64) for the page alone and the
// cursor of the next page ("0": read to the end).
Response Handlers::redis_key_page(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto at = key_of_json(*body);
  if (!at) return db_error_response(req, at.error());
  const auto& [index, key] = *at;
  std::string cursor = "0";
  if (auto it = body->find("cursor"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return db_error_response(req, member_error(*it, "cursor", "string"));
    cursor = it->get<std::string>();
  }
  auto count = json_int64(*body, "count", kPageCount);
  if (!count) return db_error_response(req, count.error());
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    auto type = s.service.client().type(s.ctx, key);
    if (!type) return fail(db::wrap_redis_error(std::move(type.error())));
    if (*type == "none") return fail(ErrorKind::Invalid, fmt::format("key {} 不存在", key));
    const std::int64_t n = *type == "string" ? kStringPageBytes : std::clamp<std::int64_t>(*count, 1, kPageCount);
    auto page = s.service.value_page(s.ctx, key, *type, cursor, n);
    if (!page) return fail(page.error());
    db::RedisValue v;
    v.key = key;
    v.type = *type;
    v.value = page_value(*type, *page);
    std::optional<Json> b64 = db::redis_value_b64(v);
    Json out{{"key", v.key}, {"key_b64", rnd::base64url(v.key)}, {"type", v.type},
             {"encoding", b64 ? "base64" : "utf8"}, {"value", std::move(v.value)}};
    if (b64) out["value_b64"] = std::move(*b64);
    out["cursor"] = page->cursor;
    return out;
  });
}

namespace {

// The answer that streams the whole value of a string key, in pages of a MiB
// from GETRANGE: a value of any size passes through with flat memory. A key
// that is gone or not a string is refused before the answer starts.
Response stream_string_value(const Handlers& h, Request& req, const Context& ctx, RedisScope& scope,
                             std::string key, std::string_view filename) {
  auto type = scope.service.client().type(scope.ctx, key);
  if (!type) return h.db_error_response(req, db::wrap_redis_error(std::move(type.error())));
  if (*type == "none") return h.db_error_response(req, client_error(fmt::format("key {} 不存在", key)));
  if (*type != "string") return h.db_error_response(req, client_error("只能下载 string 类型的值"));

  Response res;
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("Content-Disposition", content_disposition(filename));
  res.headers.set("Cache-Control", "no-store");
  // No deadline of its own: the file ends with the value, with an error, or
  // when the client goes away (the request's context).
  res.stream = [ctx, service = scope.service, key = std::move(key)](StreamWriter& out) {
    std::string cursor = "0";
    do {
      auto page = service.value_page(ctx, key, "string", cursor, kStringPageBytes);
      // A failed read after the first byte cuts the transfer, so the client
      // never takes a shorter file for the whole value.
      if (!page) return out.abort();
      if (!out.write(page->items.front())) return;
      cursor = std::move(page->cursor);
    } while (cursor != "0");
  };
  return res;
}

// The file name of a value's download: the key's name with the characters
// that file systems refuse replaced, and ".bin"; "redis-value.bin" for a
// key that is not UTF-8 text.
std::string value_file_name(std::string_view key) {
  if (!text::valid_utf8(key) || key.empty()) return "redis-value.bin";
  std::string out;
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos ? '_' : c;
  }
  return out + ".bin";
}

}  // namespace

std::shared_ptr<RedisValueTickets> new_redis_value_tickets() { return std::make_shared<RedisValueTickets>(); }

// The whole value of a string key as a file, for API clients that send the
// login token. The body is {db, key or key_b64}.
Response Handlers::redis_key_download(Request& req, const Context& ctx) const {
  auto at = key_of_body(req);
  if (!at) return db_error_response(req, at.error());
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto scope = redis_service(ctx, at->first, *conn);
  if (!scope) return db_error_response(req, scope.error());
  return stream_string_value(*this, req, ctx, *scope, std::move(at->second), "redis-value.bin");
}

// A single-use ticket for the download of a string value by a plain link,
// which the browser streams to disk (a value of hundreds of MiB never sits
// in the page's memory) without the login token in the URL. The body is
// {db, key or key_b64}; a key that is gone or not a string is refused here,
// so that the link is only handed out for a value it can send.
Response Handlers::redis_key_download_ticket(Request& req, const Context& ctx) const {
  auto at = key_of_body(req);
  if (!at) return db_error_response(req, at.error());
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto scope = redis_service(ctx, at->first, *conn);
  if (!scope) return db_error_response(req, scope.error());
  auto type = scope->service.client().type(scope->ctx, at->second);
  if (!type) return db_error_response(req, db::wrap_redis_error(std::move(type.error())));
  if (*type == "none") return db_error_response(req, client_error(fmt::format("key {} 不存在", at->second)));
  if (*type != "string") return db_error_response(req, client_error("只能下载 string 类型的值"));
  auto length = scope->service.client().command(scope->ctx, std::vector<std::string>{"STRLEN", at->second});
  if (!length) return db_error_response(req, db::wrap_redis_error(std::move(length.error())));

  const std::string filename = cap_file_name(value_file_name(at->second));
  auto ticket = redis_value_tickets->create(conn->id, RedisValueDownload{at->first, std::move(at->second), filename});
  if (!ticket) return error_response(req, ticket.error());
  Json data = Json::object();
  data["expires_in"] = RedisValueTickets::kLifetime.count();
  data["filename"] = filename;
  data["length"] = length->integer();
  data["ticket"] = *ticket;
  data["url"] = "/api/v1/redis/download?ticket=" + *ticket;
  return ok(std::move(data));
}

// The download of a ticket: the value as it is when the link is opened.
Response Handlers::redis_value_download(Request& req, const Context& ctx) const {
  auto ticket = redis_value_tickets->take(req.query("ticket"));
  if (!ticket) return unauthorized("下载链接已失效，请重新下载");
  auto conn = store->get_connection(ctx, ticket->connection_id);
  if (!conn) return error_response(req, conn.error());
  auto scope = redis_service(ctx, ticket->request.db, *conn);
  if (!scope) return db_error_response(req, scope.error());
  return stream_string_value(*this, req, ctx, *scope, std::move(ticket->request.key), ticket->request.filename);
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

namespace {

// The body of an element edit: {db, key or key_b64, type, action, …} with
// the element's texts by type (each also as `name`_b64, the URL-safe Base64
// of its bytes): hash field, value, old_field; set and zset member,
// old_member (zset score); list index, value, old_value, where ("head" or
// "tail", for add); stream id, fields [{field, value}].
Result<db::RedisElementEdit> decode_element(const Json& body, int& index) {
  db::RedisElementEdit e;
  auto at = key_of_json(body);
  if (!at) return fail(at.error());
  index = at->first;
  e.key = std::move(at->second);
  for (auto [name, field] : {std::pair{"type", &e.type}, {"action", &e.action}}) {
    auto v = json_string(body, name);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  const std::string type = text::to_lower_ascii(text::trim_space(e.type));
  const bool member = type == "set" || type == "zset";
  auto text = [&](std::string_view name, std::string& out) -> Status {
    auto v = body_key(body, name);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  if (type == "hash" || member) {
    if (auto st = text(member ? "member" : "field", e.name); !st) return fail(st.error());
    if (auto st = text(member ? "old_member" : "old_field", e.old); !st) return fail(st.error());
  }
  if (type == "hash" || type == "list") {
    if (auto st = text("value", e.value); !st) return fail(st.error());
  }
  if (type == "list") {
    if (auto st = text("old_value", e.old); !st) return fail(st.error());
    auto i = json_int64(body, "index", 0);
    if (!i) return fail(i.error());
    e.index = *i;
    auto where = json_string(body, "where");
    if (!where) return fail(where.error());
    if (!where->empty() && *where != "head" && *where != "tail")
      return fail(client_error("where 应为 head 或 tail"));
    e.head = *where == "head";
  }
  if (type == "zset") {
    if (auto it = body.find("score"); it != body.end() && !it->is_null()) {
      if (!it->is_number()) return fail(member_error(*it, "score", "float64"));
      e.score = it->get<double>();
    }
  }
  if (type == "stream") {
    auto id = json_string(body, "id");
    if (!id) return fail(id.error());
    e.id = std::move(*id);
    auto fields = json_list<db::RedisPair>(body, "fields", "RedisPair", [](const Json& f) -> std::optional<db::RedisPair> {
      if (!f.is_object()) return std::nullopt;
      auto field = binary_member(f, "field");
      auto value = binary_member(f, "value");
      if (!field || !value) return std::nullopt;
      return db::RedisPair{std::move(*field), std::move(*value)};
    });
    if (!fields) return fail(fields.error());
    e.fields = std::move(*fields);
  }
  return e;
}

}  // namespace

// One element of a collection added, replaced or deleted without loading
// the rest of the key (a big key's later pages edited in place). The answer
// has the key's element count afterwards (`length`, 0 when its last element
// went) and a new stream entry's `id`.
Response Handlers::redis_edit_element(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  int index = 0;
  auto edit = decode_element(*body, index);
  if (!edit) return db_error_response(req, edit.error());
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    auto done = s.service.edit_element(s.ctx, *edit);
    if (!done) return fail(done.error());
    logger->info("修改 Redis key 元素", {{"connection_id", req.param("id")},
                                        {"db", index},
                                        {"key", edit->key},
                                        {"type", edit->type},
                                        {"action", edit->action}});
    Json out{{"key", edit->key}, {"key_b64", rnd::base64url(edit->key)}, {"type", edit->type},
             {"action", edit->action}, {"length", done->length}};
    if (!done->id.empty()) out["id"] = done->id;
    return out;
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
  auto at = key_of_json(*body);
  if (!at) return db_error_response(req, at.error());
  const auto& [index, key] = *at;
  auto new_key = body_key(*body, "new_key");
  if (!new_key) return db_error_response(req, new_key.error());
  return on_redis(*this, req, ctx, index, [&](const RedisScope& s) -> Result<Json> {
    if (auto st = s.service.rename_key(s.ctx, key, *new_key); !st) return fail(st.error());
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
