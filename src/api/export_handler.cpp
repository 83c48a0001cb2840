// Exports of a saved connection in two steps: the logged-in client posts
// what to export and receives a single-use ticket; the browser then opens
// the download URL with it (a plain link, so the file streams to disk). The
// download route is outside the login check: the ticket is the permission.
#include <fmt/format.h>

#include "api/export_tickets.hpp"
#include "api/handlers.hpp"
#include "base/text.hpp"
#include "db/export.hpp"

namespace lumio::api {

namespace {

constexpr std::string_view kDownloadPath = "/api/v1/export/download?ticket=";

Result<std::vector<std::string>> json_string_list(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  auto type_error = [&](const Json& v) {
    return client_error(fmt::format("请求体解析失败: cannot unmarshal {} into field {} of type []string",
                                    v.type_name(), key));
  };
  if (!it->is_array()) return fail(type_error(*it));
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(type_error(v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The body's JSON keys as the export request's fields.
Result<db::ExportRequest> bind_export_request(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  db::ExportRequest r;
  for (auto [key, field] : {std::pair{"scope", &r.scope}, {"format", &r.format}, {"database", &r.database},
                            {"schema", &r.schema}, {"table", &r.table}, {"statement", &r.statement},
                            {"filter", &r.filter}, {"pattern", &r.pattern}, {"filename", &r.filename}}) {
    auto v = json_string(*body, key);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"include_ddl", &r.include_ddl}, {"include_data", &r.include_data}}) {
    auto v = json_bool(*body, key);
    if (!v) return fail(v.error());
    *field = *v;
  }
  for (auto [key, field] : {std::pair{"tables", &r.tables}, {"kinds", &r.kinds}, {"keys", &r.keys},
                            {"keys_b64", &r.keys_b64}}) {
    auto v = json_string_list(*body, key);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  auto index = json_int64(*body, "db");
  if (!index) return fail(index.error());
  if (*index < INT32_MIN || *index > INT32_MAX)
    return fail(client_error(fmt::format("请求体解析失败: json: cannot unmarshal number {} into field db of type int", *index)));
  r.redis_db = static_cast<int>(*index);
  return r;
}

// Whether the user's SQL in an export (the query, the filter) may write.
db::Writes export_writes(const config::Config& cfg) {
  return cfg.server.allow_write_sql ? db::Writes::Allowed : db::Writes::Refused;
}

}  // namespace

std::shared_ptr<ExportTickets> new_export_tickets() { return std::make_shared<ExportTickets>(); }

Response Handlers::create_export(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto request = bind_export_request(req);
  if (!request) return error_response(req, request.error());
  // Asked before normalising, whose "only statements with a result set"
  // would otherwise hide that the guard is what refuses.
  if (conn->engine.is_sql()) {
    if (auto st = db::refuse_export_server_file(*request, export_writes(*config)); !st)
      return error_response(req, st.error());
  }
  if (auto st = request->normalize(conn->engine.value()); !st) return error_response(req, client_error(st.error()));
  const std::string filename = cap_file_name(request->file_name());
  const std::string format = request->format;
  const std::string scope = request->scope;
  const std::string table = request->table;
  auto ticket = export_tickets->create(conn->id, std::move(*request));
  if (!ticket) return error_response(req, ticket.error());
  logger->info("创建导出任务", {{"connection_id", conn->id}, {"scope", scope}, {"format", format}, {"table", table}});
  Json data = Json::object();
  data["expires_in"] = ExportTickets::kLifetime.count();
  data["filename"] = filename;
  data["format"] = format;
  data["ticket"] = *ticket;
  data["url"] = std::string(kDownloadPath) + *ticket;
  return ok(std::move(data));
}

Response Handlers::export_objects(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  if (!conn->engine.is_sql()) return error_response(req, client_error("只有 MySQL 和 PostgreSQL 连接可以导出库或模式下的对象"));
  const std::string database = text::trimmed(req.query("database"));
  const std::string schema = text::trimmed(req.query("schema"));
  auto scope = sql_service(ctx, database, *conn);
  if (!scope) return db_error_response(req, scope.error());
  auto counts = db::export_object_counts(scope->ctx, scope->service, database, schema);
  if (!counts) return db_error_response(req, counts.error());
  Json kinds = Json::array();
  for (const auto& c : *counts) kinds.push_back(Json{{"kind", c.kind}, {"count", c.count}});
  return ok(Json{{"kinds", std::move(kinds)}});
}

Response Handlers::download_export(Request& req, const Context& ctx) const {
  auto ticket = export_tickets->take(req.query("ticket"));
  if (!ticket) return unauthorized("下载链接已失效，请重新发起导出");
  auto conn = store->get_connection(ctx, ticket->connection_id);
  if (!conn) return error_response(req, conn.error());
  // An SQL export takes its place in the connection's long-work share
  // before anything is sent: a full share is a plain answer, not a file.
  std::optional<db::SQLService> service;
  if (conn->engine.is_sql()) {
    auto scope = long_work_service(ctx, ticket->request.database, *conn);
    if (!scope) return db_error_response(req, scope.error());
    service = std::move(scope->service);
  }

  Response res;
  res.headers.set("Content-Type", export_content_type(ticket->request.format));
  res.headers.set("Content-Disposition", content_disposition(ticket->request.file_name()));
  res.headers.set("Cache-Control", "no-store");
  const db::Writes writes = export_writes(*config);
  // The export has no deadline of its own: it ends with the file, with an
  // error, or when the client goes away (the request's context), which stops
  // the statement on the server.
  res.stream = [this, ctx, conn = std::move(*conn), t = std::move(*ticket), writes,
                service = std::move(service)](StreamWriter& out) {
    db::ExportSink sink = [&out](std::string_view piece) -> Status {
      if (!out.write(piece)) return fail(ErrorKind::Cancelled, "client connection closed");
      return {};
    };
    // Each object the file leaves out because the server did not show it.
    const db::ExportWarn warn = [&](const std::string& what) {
      logger->warn("导出时有对象未导出", {{"connection_id", t.connection_id}, {"scope", t.request.scope}, {"object", what}});
    };
    auto st = service ? db::export_to(ctx, *service, sink, conn, t.request, writes, warn)
                      : db::export_to(ctx, *manager, sink, conn, t.request, writes, warn);
    if (st) return;
    logger->error("导出失败", {{"connection_id", t.connection_id},
                               {"scope", t.request.scope},
                               {"format", t.request.format},
                               {"error", st.error().message()}});
    (void)out.write("\n-- 导出中断: " + st.error().message() + "\n");
  };
  return res;
}

}  // namespace lumio::api
