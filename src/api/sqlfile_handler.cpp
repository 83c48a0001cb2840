// SQL scripts of a saved connection: the preview of an uploaded script or
// ZIP of scripts (statement and write counts, the first statements of each
// file; the database server is never contacted), and its execution as a
// server-sent event stream, one event per statement.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "api/script_upload.hpp"
#include "base/text.hpp"
#include "db/script_run.hpp"

namespace lumio::api {

namespace {

// What both script endpoints do first: the saved connection (answered by
// itself when the id is bad), an SQL engine, then the upload under the
// upload limit. Any failure is the answer.
struct ScriptRequest {
  model::Connection conn;
  ScriptUpload upload;
};
Answered<ScriptRequest> script_request(const Handlers& h, Request& req, const Context& ctx) {
  auto conn = h.connection(req, ctx);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  if (auto st = check_script_engine(conn->engine); !st) return tl::unexpected(h.error_response(req, st.error()));
  auto upload = read_script_upload(req, conn->engine.value(), h.config->server.max_upload_mb,
                                   upload_spool_dir(h.config->server.data_dir));
  if (!upload) return tl::unexpected(h.error_response(req, upload.error()));
  return ScriptRequest{std::move(*conn), std::move(*upload)};
}

constexpr std::size_t kEventStatementRunes = 600;

Json statement_event(const db::ScriptStatementResult& r) {
  Json j = Json::object();
  j["index"] = r.index;
  j["file"] = db::displayable_text(r.file);
  j["line"] = r.line;
  j["statement"] = db::displayable_text(text::truncate_runes(r.statement, kEventStatementRunes));
  j["kind"] = r.kind;
  j["rows"] = r.kind == "rows" ? r.rows : 0;
  j["affected"] = r.affected;
  j["truncated"] = r.truncated;
  j["duration_ms"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = db::displayable_text(r.error);
  j["bytes_done"] = r.bytes_done;
  j["elapsed_ms"] = r.elapsed_ms;
  // Asked for with the form field "results": the query's own answer, as the
  // query endpoint gives it, so the run can show each result's rows.
  if (r.result) j["result"] = Json(*r.result);
  return j;
}

// Query statements whose rows a run reports, at most: each costs up to the
// run's row limit in the stream and in the browser.
constexpr int kMaxRunResults = 50;

Json progress_event(const db::ScriptProgress& p) {
  Json j = Json::object();
  j["index"] = p.index;
  j["bytes_done"] = p.bytes_done;
  j["rows_copied"] = p.rows_copied;
  j["elapsed_ms"] = p.elapsed_ms;
  return j;
}

}  // namespace

Response Handlers::preview_sql_file(Request& req, const Context& ctx) const {
  auto script = script_request(*this, req, ctx);
  if (!script) return std::move(script.error());
  return ok(preview_of(script->upload, config->server.max_upload_mb));
}

Response Handlers::execute_sql_file(Request& req, const Context& ctx) const {
  auto script = script_request(*this, req, ctx);
  if (!script) return std::move(script.error());
  auto* conn = &script->conn;
  auto* upload = &script->upload;

  const std::string database(text::trim_space(upload->field("database")));
  const std::string schema(text::trim_space(upload->field("schema")));
  const bool transaction = !text::iequals_ascii(text::trim_space(upload->field("transaction")), "false");
  int results = 0;
  // The field is a copy: the trimmed view must not outlive it.
  const std::string results_field = upload->field("results");
  if (auto n = text::trim_space(results_field); !n.empty()) {
    (void)std::from_chars(n.data(), n.data() + n.size(), results);
    results = std::clamp(results, 0, kMaxRunResults);
  }
  auto files = pick_script_files(std::move(upload->files), upload->field_values("files"));

  std::int64_t total = 0, writes = 0, bytes = 0, copy_rows = 0;
  for (const auto& f : files) {
    total += f.scan.statements;
    writes += f.scan.writes;
    bytes += f.size;
    copy_rows += f.scan.copy_rows;
  }
  if (total == 0) return error_response(req, client_error("文件里没有可执行的 SQL 语句"));
  const bool allow_write = config->server.allow_write_sql;
  if (!allow_write && writes > 0)
    return error_response(req, client_error(fmt::format("当前配置禁止执行写操作 SQL（server.allow_write_sql = false），脚本里有 {} 条写语句", writes)));

  auto scope = long_work_service(ctx, database, *conn);
  if (!scope) return db_error_response(req, scope.error());

  Json start = Json::object();
  start["bytes"] = bytes;
  start["copy_rows"] = copy_rows;
  start["database"] = db::displayable_text(database);
  start["file_name"] = upload->name;
  start["files"] = preview_files_of(files);
  start["schema"] = db::displayable_text(schema);
  start["total"] = total;
  start["transaction"] = transaction;

  Response res;
  res.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Accel-Buffering", "no");
  // The run has no deadline of its own: it ends when it is done or when the
  // client goes away (the request's context), which cancels the running
  // statement on the server. The upload's spool file lives as long as the
  // stream does.
  res.stream = [this, &req, ctx, service = scope->service, inputs = script_inputs(*upload, files),
                keep = std::make_shared<ScriptUpload>(std::move(*upload)), start = std::move(start),
                database, schema, transaction, allow_write, results](StreamWriter& out) {
    const std::string file_name = keep->name;
    if (!send_event(out, "start", start)) return;
    // A write that fails means the client has gone away; the run then ends
    // as the client leaving, never as an error of lumio's own.
    auto on_statement = [&out](const db::ScriptStatementResult& r) -> Status {
      if (!send_event(out, "statement", statement_event(r)))
        return fail(ErrorKind::Cancelled, "client connection closed");
      return {};
    };
    db::ScriptRun run{.transaction = transaction,
                      .schema = schema,
                      .limit = 0,
                      .writes = allow_write ? db::Writes::Allowed : db::Writes::Refused,
                      .progress = [&out](const db::ScriptProgress& p) -> Status {
                        if (!send_event(out, "progress", progress_event(p)))
                          return fail(ErrorKind::Cancelled, "client connection closed");
                        return {};
                      },
                      .results = results};
    auto [summary, err] = db::run_script(ctx, service, inputs, on_statement, run);
    end_run_stream(out, ctx, err, Json(summary));
    logger->info("执行 SQL 文件", {{"connection_id", req.param("id")},
                                   {"file", file_name},
                                   {"database", db::displayable_text(database)},
                                   {"transaction", transaction},
                                   {"statements", summary.total},
                                   {"succeeded", summary.succeeded},
                                   {"failed", summary.failed},
                                   {"rolled_back", summary.rolled_back},
                                   {"duration_ms", summary.duration_ms}});
  };
  return res;
}

}  // namespace lumio::api
