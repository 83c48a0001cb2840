// Saved connections: list, create, validate, get, update, delete, test and
// close; and the helpers every endpoint under "/connections/:id" uses to load
// the saved connection and reach its server.
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "base/text.hpp"

namespace lumio::api {

namespace {

constexpr std::string_view kUnnamed = "未命名连接";

Json view_json(const model::Connection& conn) {
  Json j;
  to_json(j, conn.view());
  return j;
}

Response missing_connection(std::int64_t id) {
  return envelope(400, kCodeBadRequest, fmt::format("连接 {} 不存在", id));
}

// A decimal 64-bit integer with an optional sign, nothing else around it.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !(s.front() == '-' || (s.front() >= '0' && s.front() <= '9'))) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Answered<std::int64_t> Handlers::connection_id(const Request& req) const {
  const std::string raw = req.param("id");
  const std::string_view trimmed = text::trim_space(raw);
  auto id = parse_decimal(trimmed);
  if (!id || *id <= 0)
    return tl::unexpected(envelope(400, kCodeBadRequest, fmt::format("连接 ID {} 无效", text::quote(trimmed))));
  return *id;
}

Answered<model::Connection> Handlers::connection(const Request& req, const Context& ctx) const {
  auto id = connection_id(req);
  if (!id) return tl::unexpected(std::move(id.error()));
  auto conn = store->get_connection(ctx, *id);
  if (!conn) {
    if (conn.error().is(ErrorKind::NotFound)) return tl::unexpected(missing_connection(*id));
    return tl::unexpected(error_response(req, conn.error()));
  }
  return std::move(*conn);
}

DbContext Handlers::db_context(const Context& ctx) const { return DbContext(ctx.with_timeout(config->query_timeout())); }

Result<SqlScope> Handlers::sql_service(const Context& ctx, std::string_view database,
                                       const model::Connection& conn) const {
  DbContext dctx = db_context(ctx);
  auto service = manager->sql(dctx, database, conn);
  if (!service) return fail(service.error());
  return SqlScope{std::move(*service), std::move(dctx)};
}

Result<SqlScope> Handlers::long_work_service(const Context& ctx, std::string_view database,
                                             const model::Connection& conn) const {
  DbContext dctx = db_context(ctx);
  auto service = manager->long_work(dctx, database, conn);
  if (!service) return fail(service.error());
  return SqlScope{std::move(*service), std::move(dctx)};
}

Result<RedisScope> Handlers::redis_service(const Context& ctx, int index, const model::Connection& conn) const {
  DbContext dctx = db_context(ctx);
  auto service = manager->redis(dctx, index, conn);
  if (!service) return fail(service.error());
  return RedisScope{std::move(*service), std::move(dctx)};
}

Result<model::Connection> Handlers::bind_connection(Request& req, bool name_required) const {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  // A member of the wrong type is a decoding failure like malformed JSON.
  auto input = model::connection_input_from_json(nlohmann::json(*body));
  if (!input) return fail(client_error("请求体解析失败: " + input.error().message()));
  if (!name_required && text::trim_space(input->name).empty()) input->name = kUnnamed;
  auto engine = input->normalize();
  if (!engine) return fail(client_error(engine.error()));
  auto tls = input->tls.normalize();
  if (!tls) return fail(client_error(tls.error()));

  model::Connection conn;
  conn.name = std::move(input->name);
  conn.engine = std::move(*engine);
  conn.host = std::move(input->host);
  conn.port = static_cast<int>(input->port);  // normalize checked 0-65535
  conn.username = std::move(input->username);
  conn.password = std::move(input->password);
  conn.database = std::move(input->database);
  conn.params = std::move(input->params);
  conn.description = std::move(input->description);
  conn.tls = std::move(*tls);
  conn.ssh = std::move(input->ssh);
  // Only the secrets of the chosen way of logging in are kept.
  model::merge_ssh_secrets(conn.ssh, model::SshTunnel{});
  return conn;
}

Response Handlers::run_connection_test(const Context& ctx, const Request& req, const model::Connection& conn) const {
  DbContext dctx = db_context(ctx);
  auto report = manager->test(dctx, conn);
  if (!report) return error_response(req, report.error());
  Json data = Json::object();
  data["success"] = true;
  data["engine"] = conn.engine.value();
  data["addr"] = conn.addr();
  data["message"] = conn.engine.display_name() + " 连接正常";
  if (report->tls) {
    data["tls"] = Json{{"version", report->tls->version}, {"cipher", report->tls->cipher}};
  }
  if (conn.ssh.enabled) {
    // The key the bastion showed, for the dialog to show and pin on save.
    data["ssh_host_key"] = report->ssh_host_key;
    data["message"] = conn.engine.display_name() + " 连接正常（经 SSH 隧道 " + conn.ssh.host + "）";
  }
  return ok(std::move(data));
}

Response Handlers::list_connections(Request& req, const Context& ctx) const {
  auto conns = store->list_connections(ctx);
  if (!conns) return error_response(req, conns.error());
  Json data = Json::array();
  for (const auto& c : *conns) data.push_back(view_json(c));
  return ok(std::move(data));
}

Response Handlers::create_connection(Request& req, const Context& ctx) const {
  auto conn = bind_connection(req, true);
  if (!conn) return error_response(req, conn.error());
  if (auto st = tls::check_client_pair(conn->tls.client_cert, conn->tls.client_key); !st)
    return error_response(req, client_error(st.error()));
  if (auto st = store->create_connection(ctx, *conn); !st) return error_response(req, st.error());
  logger->info("新增连接", {{"connection", conn->name}, {"engine", conn->engine.value()}});
  return envelope(201, kCodeOk, "ok", view_json(*conn));
}

Response Handlers::validate_connection(Request& req, const Context& ctx) const {
  auto conn = bind_connection(req, false);
  if (!conn) return error_response(req, conn.error());
  // The edit form tests unsaved changes with the secrets it never shows:
  // "id" names the saved connection whose secrets stand in for blank ones,
  // but only toward the same server and bastion, so that no stored secret
  // can be sent to a host it was not saved for.
  if (auto body = decode_json_object(req); body) {
    const Json& j = *body;
    if (auto it = j.find("id"); it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      if (auto stored = store->get_connection(ctx, it->get<std::int64_t>()); stored) {
        const bool same_bastion = stored->ssh.enabled == conn->ssh.enabled && stored->ssh.host == conn->ssh.host &&
                                  stored->ssh.port == conn->ssh.port && stored->ssh.user == conn->ssh.user;
        const bool same_server = same_bastion && stored->engine.value() == conn->engine.value() &&
                                 stored->host == conn->host && stored->port == conn->port &&
                                 stored->username == conn->username;
        if (same_server && text::trim_space(conn->password).empty()) conn->password = stored->password;
        if (same_bastion) model::merge_ssh_secrets(conn->ssh, stored->ssh);
        // The TLS client key likewise, while the certificate is the saved one.
        if (same_server && conn->tls.client_key.empty() && !conn->tls.client_cert.empty() &&
            conn->tls.client_cert == stored->tls.client_cert)
          conn->tls.client_key = stored->tls.client_key;
      }
    }
  }
  if (auto st = tls::check_client_pair(conn->tls.client_cert, conn->tls.client_key); !st)
    return error_response(req, client_error(st.error()));
  return run_connection_test(ctx, req, *conn);
}

Response Handlers::get_connection(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  return ok(view_json(*conn));
}

Response Handlers::update_connection(Request& req, const Context& ctx) const {
  auto id = connection_id(req);
  if (!id) return std::move(id.error());
  auto stored = store->get_connection(ctx, *id);
  if (!stored) {
    if (stored.error().is(ErrorKind::NotFound)) return missing_connection(*id);
    return error_response(req, stored.error());
  }
  auto conn = bind_connection(req, true);
  if (!conn) return error_response(req, conn.error());
  // A form that never shows the password sends it blank: keep the old one.
  if (text::trim_space(conn->password).empty()) conn->password = stored->password;
  // The client key is never shown either: blank keeps the stored one while
  // a client certificate stays; clearing the certificate drops the key.
  if (conn->tls.client_key.empty() && !conn->tls.client_cert.empty()) conn->tls.client_key = stored->tls.client_key;
  if (auto st = tls::check_client_pair(conn->tls.client_cert, conn->tls.client_key); !st)
    return error_response(req, client_error(st.error()));
  // The SSH secrets likewise ("unchanged" in the form).
  model::merge_ssh_secrets(conn->ssh, stored->ssh);
  conn->id = *id;
  conn->created_at = stored->created_at;
  if (auto st = store->update_connection(ctx, *conn); !st) return error_response(req, st.error());

  // The next request must dial with the new settings.
  if (auto st = manager->close_connection(*id); !st)
    logger->warn("关闭旧连接池失败", {{"connection_id", *id}, {"error", st.error().message()}});
  logger->info("更新连接", {{"connection", conn->name}, {"engine", conn->engine.value()}});
  return ok(view_json(*conn));
}

Response Handlers::delete_connection(Request& req, const Context& ctx) const {
  auto id = connection_id(req);
  if (!id) return std::move(id.error());
  if (auto st = store->delete_connection(ctx, *id); !st) {
    if (st.error().is(ErrorKind::NotFound)) return missing_connection(*id);
    return error_response(req, st.error());
  }
  if (auto st = manager->close_connection(*id); !st)
    logger->warn("关闭连接池失败", {{"connection_id", *id}, {"error", st.error().message()}});
  logger->info("删除连接", {{"connection_id", *id}});
  return ok(Json{{"deleted", true}});
}

Response Handlers::test_connection(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  return run_connection_test(ctx, req, *conn);
}

Response Handlers::close_connection(Request& req, const Context&) const {
  auto id = connection_id(req);
  if (!id) return std::move(id.error());
  if (auto st = manager->close_connection(*id); !st) return error_response(req, st.error());
  return ok(Json{{"closed", true}});
}

}  // namespace lumio::api
