// CSV import into a table of a saved connection: the preview of an uploaded
// file (its header, first rows, row count, the first reason it cannot be
// imported, the table's columns and a suggested mapping), and the import as
// a server-sent event stream with progress and a final summary. Both read
// the upload like the script requests (streamed to a spool file under
// max_upload_mb); nothing is stored between them.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "api/script_upload.hpp"
#include "base/text.hpp"
#include "db/browse.hpp"
#include "db/csv_import.hpp"
#include "db/sql_service.hpp"

namespace lumio::api {

namespace {

// Converts the upload's byte count for the over-limit message: 1572864 bytes are shown as 1.5 MB.
constexpr std::int64_t kMiB = 1048576;
constexpr std::size_t kPreviewRows = 20;
// Applied to each header name and sample cell separately, so one huge cell cannot swell the
// preview.
constexpr std::size_t kPreviewRunes = 200;
// Answer of import_csv only; the preview works with writes switched off because it changes no
// table.
constexpr std::string_view kWriteRefused = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";

// The form's choices of one import.
struct ImportForm {
  db::TableRef table;
  db::CsvDialect dialect;
  bool header = true;
  std::string null_marker;
  db::CsvMatch match = db::CsvMatch::ByName;
  // Unset when the form sent no mapping. That differs from "[]", which gives a set but empty list.
  std::optional<std::vector<std::string>> mapping;
  bool per_batch = false;
  std::int64_t batch_rows = db::CsvImport::kDefaultBatchRows;
};

// The first field of that name decides, even if a later one is clearer. Text that is none of true,
// false, 1 or 0 counts as absent, so header=maybe keeps the default of true.
bool form_flag(const SpooledUpload& up, std::string_view name, bool fallback) {
  for (const auto& [k, v] : up.fields) {
    if (k != name) continue;
    const std::string_view t = text::trim_space(v);
    if (text::iequals_ascii(t, "false") || t == "0") return false;
    if (text::iequals_ascii(t, "true") || t == "1") return true;
    return fallback;
  }
  return fallback;
}

// An absent field and an empty one both read as "". Where that matters the caller has to look for
// the field itself, as import_form does for quote: absent means the double quote, while present
// but empty is passed on as empty.
std::string form_value(const SpooledUpload& up, std::string_view name) {
  for (const auto& [k, v] : up.fields)
    if (k == name) return v;
  return {};
}

// Checks the fields one after the other and stops at the first bad one, whose message becomes the
// client error. Nothing here looks at the file or the database, so a missing table name passes and
// is left to the callers.
Result<ImportForm> import_form(const SpooledUpload& up) {
  ImportForm f;
  f.table.database = text::trimmed(form_value(up, "database"));
  f.table.schema = text::trimmed(form_value(up, "schema"));
  f.table.table = text::trimmed(form_value(up, "table"));
  // The delimiter and quote are taken untrimmed: a tab is white space.
  auto dialect = db::csv_dialect_of(form_value(up, "delimiter"),
                                    up.fields.end() == std::find_if(up.fields.begin(), up.fields.end(),
                                                                    [](const auto& kv) { return kv.first == "quote"; })
                                        ? std::string_view("\"")
                                        : std::string_view(form_value(up, "quote")),
                                    form_value(up, "encoding"));
  if (!dialect) return fail(client_error(dialect.error().message()));
  f.dialect = *dialect;
  // Has to be read before match, because an empty match takes its default from the header flag.
  f.header = form_flag(up, "header", true);
  // Left untrimmed, since cells are compared with it exactly and blanks may be part of the marker.
  f.null_marker = form_value(up, "null");
  const std::string match = text::to_lower_ascii(text::trim_space(form_value(up, "match")));
  if (match == "position") f.match = db::CsvMatch::ByPosition;
  else if (match == "name") f.match = db::CsvMatch::ByName;
  else if (match.empty()) f.match = f.header ? db::CsvMatch::ByName : db::CsvMatch::ByPosition;
  else return fail(client_error(fmt::format("映射方式 {} 无效：可选 name 或 position", match)));
  if (const std::string m(text::trim_space(form_value(up, "mapping"))); !m.empty()) {
    // With exceptions switched off, malformed text parses to a discarded value. That is not an
    // array, so it gets the same answer as valid JSON of the wrong shape.
    Json j = Json::parse(m, nullptr, false);
    if (!j.is_array()) return fail(client_error("列映射 mapping 应为 JSON 数组：每个文件列一项，表的列名或空串（跳过）"));
    std::vector<std::string> names;
    // A null entry and "" both become an empty name: ["id", null, "name"] is stored as "id", "",
    // "name". Positions must be kept, because each entry belongs to the file column at the same
    // index.
    for (const auto& e : j) {
      if (e.is_null()) names.emplace_back();
      else if (e.is_string()) names.push_back(e.get<std::string>());
      else return fail(client_error("列映射 mapping 应为 JSON 数组：每个文件列一项，表的列名或空串（跳过）"));
    }
    f.mapping = std::move(names);
  }
  // An empty mode means the same as "transaction" and leaves per_batch false.
  const std::string mode = text::to_lower_ascii(text::trim_space(form_value(up, "mode")));
  if (mode == "batch") f.per_batch = true;
  else if (!mode.empty() && mode != "transaction")
    return fail(client_error(fmt::format("提交方式 {} 无效：可选 transaction（一个事务）或 batch（逐批提交）", mode)));
  if (const std::string b(text::trim_space(form_value(up, "batch_rows"))); !b.empty()) {
    std::int64_t n = 0;
    auto r = std::from_chars(b.data(), b.data() + b.size(), n);
    // from_chars stops quietly at the first character it cannot use, so the end pointer is checked
    // too: "500x" parses as 500 but is refused. Overflow shows up in ec, and zero or a negative
    // number fails the range test.
    if (r.ec != std::errc() || r.ptr != b.data() + b.size() || n < 1 || n > db::CsvImport::kMaxBatchRows)
      return fail(client_error(fmt::format("每批行数 {} 无效：应为 1 到 {} 之间的整数", b, db::CsvImport::kMaxBatchRows)));
    f.batch_rows = n;
  }
  return f;
}

// What both requests do first: the saved connection (answered by itself
// when the id is bad), an SQL engine, the upload under the upload limit and
// the form's choices. Any failure is the answer.
struct ImportRequest {
  model::Connection conn;
  SpooledUpload upload;
  ImportForm form;
};
// The error side is a finished Response, so callers return it unchanged. Connection and engine are
// checked before the upload is read, so that a request bound to fail spools no file.
Answered<ImportRequest> import_request(const Handlers& h, Request& req, const Context& ctx) {
  auto conn = h.connection(req, ctx);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  const std::string engine = conn->engine.value();
  if (engine != "mysql" && engine != "postgres")
    return tl::unexpected(h.error_response(req, client_error(fmt::format("{} 连接不能导入 CSV", conn->engine.display_name()))));
  const std::int64_t limit = h.config->server.max_upload_mb;
  auto upload = spool_upload(req, limit, upload_spool_dir(h.config->server.data_dir));
  if (!upload) return tl::unexpected(h.error_response(req, upload.error()));
  // Too large a file arrives as a flag on a successful result, not as an error, which lets the
  // message state the size next to the limit.
  if (upload->over_limit)
    return tl::unexpected(h.error_response(
        req, client_error(fmt::format("{:.1f} MB 的文件超过上传上限 {} MB，可在配置里调大 server.max_upload_mb",
                                      static_cast<double>(upload->size) / kMiB, limit))));
  auto form = import_form(*upload);
  if (!form) return tl::unexpected(h.error_response(req, form.error()));
  // Moving the upload hands over the spool file as well; from here it lives as long as the
  // ImportRequest.
  return ImportRequest{std::move(*conn), std::move(*upload), std::move(*form)};
}

// Each call builds a fresh reader over the spool file from offset 0, which is what allows
// import_csv to scan the file first and read it again for the import. The descriptor belongs to r,
// so r has to outlive the reader.
db::CsvReader open_reader(const ImportRequest& r) {
  return db::CsvReader(r.form.dialect, db::file_source(r.upload.spool->fd(), 0, r.upload.spool->size()));
}

Json shown(const std::string& s) { return text::truncate_runes(s, kPreviewRunes); }

}  // namespace

// A fault in the file's content is no error answer here: it is reported in "problem" beside the
// rows that were read. Only a bad request or a database failure replaces the preview.
Response Handlers::preview_csv_import(Request& req, const Context& ctx) const {
  auto r = import_request(*this, req, ctx);
  if (!r) return std::move(r.error());
  auto reader = open_reader(*r);
  db::CsvScan scan = db::scan_csv(reader, r->form.header, kPreviewRows);

  Json data = Json::object();
  data["file_name"] = upload_file_name(r->upload.filename);
  data["size"] = r->upload.size;
  data["columns"] = scan.columns;
  // Stays null when the form says there is no header or the scan found none, so a client can tell
  // that from a list of names.
  Json header = nullptr;
  if (r->form.header && !scan.header.empty()) {
    header = Json::array();
    for (const auto& h : scan.header) header.push_back(shown(h));
  }
  data["header"] = header;
  Json rows = Json::array();
  for (const auto& rec : scan.samples) {
    Json row = Json::array();
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
      // Only an unquoted cell can be null. With the marker NULL, a bare NULL is shown as null
      // while "NULL" in quotes stays text. The comparison uses the full cell, before it is cut for
      // display.
      if (!rec.quoted[i] && rec.fields[i] == r->form.null_marker) row.push_back(nullptr);
      else row.push_back(shown(rec.fields[i]));
    }
    rows.push_back(std::move(row));
  }
  data["rows"] = std::move(rows);
  data["rows_total"] = scan.rows;
  data["problem"] = scan.problem ? Json(scan.problem->message()) : Json(nullptr);
  data["max_upload_mb"] = config->server.max_upload_mb;

  // With a table named: its columns and the mapping the import would use
  // without an explicit one (by name with a header, else by position).
  data["table_columns"] = nullptr;
  // Both keys exist from the start, so a preview without a table still answers with explicit
  // nulls.
  data["mapping"] = nullptr;
  if (!r->form.table.table.empty()) {
    auto scope = sql_service(ctx, r->form.table.database, r->conn);
    if (!scope) return db_error_response(req, scope.error());
    auto cols = db::list_columns(scope->ctx, scope->service, r->form.table.database, r->form.table.schema,
                                 r->form.table.table);
    if (!cols) return db_error_response(req, cols.error());
    data["table_columns"] = *cols;
    std::vector<std::string> names;
    for (const auto& c : *cols) names.push_back(c.name);
    // The form's own match and mapping are left out on purpose of this call; only the header flag
    // counts for the suggestion.
    const db::CsvMatch match = r->form.header ? db::CsvMatch::ByName : db::CsvMatch::ByPosition;
    Json mapping = Json::array();
    // Every file column gets an entry first, because the targets are written by field index. With
    // three columns and targets for fields 0 and 2, entry 1 remains "", which import_form reads
    // back as a skipped column.
    for (std::size_t i = 0; i < scan.columns; ++i) mapping.push_back("");
    if (auto targets = db::match_csv_columns(scan.header, scan.columns, names, match, std::nullopt)) {
      for (const auto& t : *targets) mapping[t.field] = t.column;
    } else if (match == db::CsvMatch::ByPosition || scan.header.empty()) {
      // Pairs columns by position as far as both sides reach: four file columns against a table of
      // a, b, c give "a", "b", "c", "". When matching by name fails although a header exists, this
      // is skipped and the entries stay empty.
      for (std::size_t i = 0; i < scan.columns && i < names.size(); ++i) mapping[i] = names[i];
    }
    data["mapping"] = std::move(mapping);
  }
  return ok(std::move(data));
}

// Everything that can be refused is settled before the Response is built: write permission,
// upload, file content, column match and database service. Up to there a failure is an ordinary
// error answer; once the stream runs, the outcome can only be told as an event.
Response Handlers::import_csv(Request& req, const Context& ctx) const {
  if (!config->server.allow_write_sql) {
    // The body is still read by the transport's drain; nothing is spooled.
    return error_response(req, client_error(std::string(kWriteRefused)));
  }
  auto r = import_request(*this, req, ctx);
  if (!r) return std::move(r.error());
  ImportForm& form = r->form;
  if (form.table.table.empty()) return error_response(req, client_error("请指定要导入的表"));

  // The first pass: a file that cannot be imported whole is refused before
  // anything is written, in either commit mode.
  std::int64_t rows_total = 0;
  // Declared outside the block because the column match below still needs the header and the
  // column count.
  db::CsvScan scan;
  {
    auto reader = open_reader(*r);
    // Zero samples are asked for, as this pass only looks for a problem, counts rows and finds the
    // columns.
    scan = db::scan_csv(reader, form.header, 0);
    if (scan.problem) return error_response(req, client_error(scan.problem->message()));
    rows_total = scan.rows;
  }

  std::vector<db::CsvTarget> targets;
  {
    // This service serves the column lookup only and is gone at the end of the block, before the
    // one for the import itself is opened.
    auto scope = sql_service(ctx, form.table.database, r->conn);
    if (!scope) return db_error_response(req, scope.error());
    auto cols = db::list_columns(scope->ctx, scope->service, form.table.database, form.table.schema, form.table.table);
    if (!cols) return db_error_response(req, cols.error());
    // The lookup succeeds with an empty list for an unknown table, so this case needs its own
    // answer.
    if (cols->empty())
      return error_response(req, client_error(fmt::format("表 {} 不存在或没有列", form.table.qualified_name())));
    std::vector<std::string> names;
    for (const auto& c : *cols) names.push_back(c.name);
    // Unlike the preview, this passes the form's match and explicit mapping, so the result may
    // differ from the suggestion.
    auto matched = db::match_csv_columns(scan.header, scan.columns, names, form.match, form.mapping);
    if (!matched) return error_response(req, client_error(matched.error().message()));
    targets = std::move(*matched);
  }

  // Opened before the stream exists, so that a failed connection is still answered as a normal
  // database error.
  auto scope = long_work_service(ctx, form.table.database, r->conn);
  if (!scope) return db_error_response(req, scope.error());

  // Built now because the request data is moved into the stream below; form and r must not be used
  // after that.
  Json start = Json::object();
  start["file_name"] = upload_file_name(r->upload.filename);
  start["bytes"] = r->upload.size;
  start["rows_total"] = rows_total;
  start["table"] = form.table.qualified_name();
  Json columns = Json::array();
  for (const auto& t : targets) {
    Json c = Json::object();
    c["field"] = t.field;
    c["column"] = t.column;
    columns.push_back(std::move(c));
  }
  start["columns"] = std::move(columns);
  start["transaction"] = !form.per_batch;
  start["batch_rows"] = form.batch_rows;

  Response res;
  res.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  // Asks a reverse proxy that honours this header not to buffer, as progress events would
  // otherwise arrive late and in bulk.
  res.headers.set("X-Accel-Buffering", "no");
  // Like a script run, the import has no deadline of its own: it ends when
  // done or when the client goes away. The spool file lives as long as the
  // stream does.
  res.stream = [this, &req, ctx, service = scope->service, keep = std::make_shared<ImportRequest>(std::move(*r)),
                targets = std::move(targets), rows_total, start = std::move(start)](StreamWriter& out) {
    // If the client is already gone, the function returns before import_csv is called, so no row
    // is written and no record is logged.
    if (!send_event(out, "start", start)) return;
    // Refers to the request kept by the stream. The outer variable of the same name belongs to a
    // function that has returned by the time this runs.
    const ImportForm& form = keep->form;
    db::CsvImport import{.table = form.table,
                         .targets = targets,
                         .null_marker = form.null_marker,
                         .header = form.header,
                         .per_batch = form.per_batch,
                         .batch_rows = form.batch_rows,
                         .rows_total = rows_total,
                         .progress = [this, &out, &req](const db::CsvProgress& p) -> Status {
                           // The notice is logged before the event is sent, so the reason is
                           // recorded even if the client has left.
                           if (!p.notice.empty())
                             logger->warn("导入 CSV 改用 INSERT",
                                          {{"connection_id", req.param("id")}, {"reason", p.notice}});
                           // This is how a vanished client reaches the import: the failed send
                           // becomes a Cancelled error handed back to import_csv.
                           if (!send_event(out, "progress", Json(p)))
                             return fail(ErrorKind::Cancelled, "client connection closed");
                           return {};
                         }};
    import.table.database = service.database();
    // The second pass over the file, again from its beginning; the reader of the first scan is
    // gone.
    auto reader = open_reader(*keep);
    // Summary and error come back side by side, so a run that failed halfway still has counts to
    // report.
    auto [summary, err] = db::import_csv(ctx, service.handle(), service.dialect(), reader, import);
    Json done(summary);
    // Error entries carry text from the file and the database, so both fields go through
    // displayable_text before they are sent. get throws on anything but a string, so each entry
    // must hold both keys as strings.
    for (auto& e : done["errors"]) {
      e["message"] = db::displayable_text(e["message"].get<std::string>());
      e["value"] = db::displayable_text(e["value"].get<std::string>());
    }
    // err is not examined here but passed on together with the summary, which leaves the choice of
    // the closing event to end_run_stream.
    end_run_stream(out, ctx, err, done);
    logger->info("导入 CSV", {{"connection_id", req.param("id")},
                              {"file", upload_file_name(keep->upload.filename)},
                              {"table", form.table.qualified_name()},
                              {"transaction", !form.per_batch},
                              {"rows", summary.rows_read},
                              {"imported", summary.rows_imported},
                              {"failed", summary.rows_failed},
                              {"rolled_back", summary.rolled_back},
                              {"method", summary.method},
                              {"duration_ms", summary.duration_ms}});
  };
  // Nothing has been imported at this point; the work starts when the transport runs the stream.
  return res;
}

}  // namespace lumio::api
