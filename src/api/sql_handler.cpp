// The SQL features of a saved connection: the editor's query endpoint with
// its write guard, schema browsing, the data grid's row endpoints, and
// creating and dropping databases and schemas.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "api/query_answer.hpp"
#include "base/text.hpp"
#include "db/admin.hpp"
#include "db/browse.hpp"
#include "db/exec.hpp"
#include "db/row_batch.hpp"
#include "db/rows.hpp"
#include "db/statement.hpp"

namespace lumio::api {

namespace {

constexpr std::string_view kWriteRefused = kWriteSqlRefused;

// Whether the user's own SQL (the editor's statement, a row filter) may
// write. Refused, it runs in a read-only transaction, so the server refuses
// what the keyword guard cannot see.
db::Writes user_sql_writes(const config::Config& cfg) {
  return cfg.server.allow_write_sql ? db::Writes::Allowed : db::Writes::Refused;
}

// The object a browsing or paging request names in its query parameters.
struct QueryRef {
  std::string database, schema, table;
};
QueryRef table_ref(const Request& req) {
  return {text::trimmed(req.query("database")), text::trimmed(req.query("schema")), text::trimmed(req.query("table"))};
}

// The common order of an endpoint on a saved SQL connection: load the
// connection (answered by itself on failure), get the service for the
// database, run the operation under the service's deadline, answer its data;
// database failures go through db_error_response. The deadline ends with the scope.
template <class Op>
Response on_sql(const Handlers& h, Request& req, const Context& ctx, std::string_view database, Op&& op) {
  auto conn = h.connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto scope = h.sql_service(ctx, database, *conn);
  if (!scope) return h.db_error_response(req, scope.error());
  Result<Json> data = op(*scope, *conn);
  if (!data) return h.db_error_response(req, data.error());
  return ok(std::move(*data));
}

// Turns an operation's typed result into its JSON form.
template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// The reference parts of a row request body, trimmed.
struct RowBody {
  Json body;
  std::string database, schema, table;
};
Result<RowBody> decode_row_body(Request& req) {
  auto body = decode_json_object(req, Numbers::Exact);
  if (!body) return fail(body.error());
  RowBody out{std::move(*body), {}, {}, {}};
  for (auto [key, field] : {std::pair{"database", &out.database}, {"schema", &out.schema}, {"table", &out.table}}) {
    auto v = json_string(out.body, key);
    if (!v) return fail(v.error());
    *field = text::trimmed(*v);
  }
  return out;
}

// A member of the body as bound row values; absent or null is none.
Result<db::RowValues> row_values(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return db::RowValues{};
  return db::normalize_row_values(*it);
}

}  // namespace

namespace {

void log_statement(log::Logger& logger, const Request& req, const std::string& statement, const std::string& kind,
                   std::size_t rows, std::int64_t affected, std::int64_t duration_ms) {
  logger.info("执行语句", {{"connection_id", req.param("id")},
                           {"statement", statement},
                           {"kind", kind},
                           {"rows", rows},
                           {"affected", affected},
                           {"duration_ms", duration_ms}});
}

// An answer up to this size is sent whole, with its length, and a failure
// while reading it is answered like any other (status and message). Beyond
// it the rows stream: pieces of about kStreamPiece leave as they are made,
// so the answer's size no longer costs memory.
constexpr std::size_t kWholeAnswer = 1 << 20;
constexpr std::size_t kStreamPiece = 64 << 10;

// Everything a streamed answer needs after the handler has returned.
struct QueryStream {
  SqlScope scope;  // the deadline lives as long as the reading
  std::unique_ptr<db::QueryCursor> cursor;
  QueryAnswer answer;
};

}  // namespace

void Handlers::log_execution(const Request& req, const db::QueryResult& result) const {
  log_statement(*logger, req, result.statement, result.kind, result.rows.size(), result.affected,
                result.duration_ms);
}

Response Handlers::execute_query(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto database = json_string(*body, "database");
  if (!database) return db_error_response(req, database.error());
  auto sql_text = json_string(*body, "sql");
  if (!sql_text) return db_error_response(req, sql_text.error());
  auto max_rows = json_int64(*body, "max_rows", 0);
  if (!max_rows) return db_error_response(req, max_rows.error());

  const std::string statement = text::trimmed(*sql_text);
  if (statement.empty()) return error_response(req, client_error("SQL 语句不能为空"));
  // Refused before the saved connection is even loaded: a forbidden
  // statement never reaches a server, nor costs a dial. The keyword (and the
  // INTO OUTFILE / DUMPFILE test, since the server writes such files even in
  // a read-only transaction) only sees the obvious; what passes it still runs in a read-only transaction
  // (user_sql_writes), where the server refuses any write.
  if (!config->server.allow_write_sql && !db::is_query_statement(statement))
    return error_response(req, client_error(std::string(kWriteRefused)));

  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto scope = sql_service(ctx, *database, *conn);
  if (!scope) return db_error_response(req, scope.error());
  auto started = db::start_execute(scope->ctx, scope->service, statement, *max_rows, user_sql_writes(*config));
  if (!started) return db_error_response(req, started.error());
  if (started->done) {
    log_execution(req, *started->done);
    return ok(Json(*started->done));
  }

  // Rows are encoded as they are read, never kept as values. A small answer
  // is complete before anything is sent; a large one streams from here.
  QueryAnswer answer(started->rows->columns(), started->rows->column_types());
  auto run = std::make_shared<QueryStream>(
      QueryStream{std::move(*scope), std::move(started->rows), std::move(answer)});
  db::QueryCursor& cursor = *run->cursor;
  while (run->answer.text().size() < kWholeAnswer) {
    auto more = cursor.next();
    if (!more) return db_error_response(req, more.error());
    if (!*more) break;
    run->answer.add_row(cursor.row());
  }
  auto finish = [this, &req](QueryStream& q) {
    q.answer.finish(q.cursor->count(), q.cursor->duration_ms(), q.cursor->truncated(), q.cursor->statement());
    log_statement(*logger, req, q.cursor->statement(), "rows", static_cast<std::size_t>(q.cursor->count()),
                  q.cursor->count(), q.cursor->duration_ms());
  };
  Response res;
  res.headers.set("Content-Type", std::string(kJsonContentType));
  if (!cursor.open()) {
    finish(*run);
    res.body = std::move(run->answer.text());
    return res;
  }

  // The status is sent before the rest is read. A failure from here on can
  // no longer become an error answer: the body is cut instead (the client
  // sees an incomplete transfer, never a shorter result that looks whole)
  // and the failure is logged.
  res.stream = [this, &req, run, finish](StreamWriter& out) {
    db::QueryCursor& rows = *run->cursor;
    std::string& text = run->answer.text();
    while (true) {
      if (text.size() >= kStreamPiece) {
        if (!out.write(text)) return;  // the client left; the cursor's end stops the statement
        text.clear();
      }
      auto more = rows.next();
      if (!more) {
        logger->error("查询结果发送中途失败，已中断响应",
                      {{"connection_id", req.param("id")},
                       {"statement", rows.statement()},
                       {"rows", rows.count()},
                       {"error", more.error().message()}});
        out.abort();
        return;
      }
      if (!*more) break;
      run->answer.add_row(rows.row());
    }
    finish(*run);
    out.write(text);
    text.clear();
  };
  return res;
}

Response Handlers::list_databases(Request& req, const Context& ctx) const {
  return on_sql(*this, req, ctx, "", [](const SqlScope& s, const model::Connection& conn) {
    return as_json(db::list_databases(s.ctx, s.service, conn));
  });
}

Response Handlers::list_schemas(Request& req, const Context& ctx) const {
  const std::string database = text::trimmed(req.query("database"));
  return on_sql(*this, req, ctx, database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::list_schemas(s.ctx, s.service, database));
  });
}

Response Handlers::list_tables(Request& req, const Context& ctx) const {
  const QueryRef ref = table_ref(req);
  return on_sql(*this, req, ctx, ref.database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::list_tables(s.ctx, s.service, ref.database, ref.schema, ref.table));
  });
}

Response Handlers::list_columns(Request& req, const Context& ctx) const {
  const QueryRef ref = table_ref(req);
  return on_sql(*this, req, ctx, ref.database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::list_columns(s.ctx, s.service, ref.database, ref.schema, ref.table));
  });
}

Response Handlers::view_definition(Request& req, const Context& ctx) const {
  const QueryRef ref = table_ref(req);
  return on_sql(*this, req, ctx, ref.database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::view_definition(s.ctx, s.service, ref.database, ref.schema, ref.table));
  });
}

Response Handlers::table_definition(Request& req, const Context& ctx) const {
  const QueryRef ref = table_ref(req);
  return on_sql(*this, req, ctx, ref.database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::table_definition(s.ctx, s.service, ref.database, ref.schema, ref.table));
  });
}

Response Handlers::select_rows(Request& req, const Context& ctx) const {
  const QueryRef ref = table_ref(req);
  db::RowQuery query;
  query.database = ref.database;
  query.schema = ref.schema;
  query.table = ref.table;
  query.page = query_int64(req, "page", 1);
  query.page_size = query_int64(req, "page_size", 100);
  query.order_by = text::trimmed(req.query("order_by"));
  query.descending = text::iequals_ascii(text::trim_space(req.query("order_dir")), "desc");
  query.filter = text::trimmed(req.query("filter"));
  query.filter_writes = user_sql_writes(*config);
  return on_sql(*this, req, ctx, ref.database, [&](const SqlScope& s, const model::Connection&) {
    return as_json(db::select_rows(s.ctx, s.service, query));
  });
}

Response Handlers::insert_row(Request& req, const Context& ctx) const {
  auto body = decode_row_body(req);
  if (!body) return db_error_response(req, body.error());
  return on_sql(*this, req, ctx, body->database, [&](const SqlScope& s, const model::Connection&) -> Result<Json> {
    auto values = row_values(body->body, "values");
    if (!values) return fail(values.error());
    auto result = db::insert_row(s.ctx, s.service, body->database, body->schema, body->table, *values);
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

Response Handlers::update_row(Request& req, const Context& ctx) const {
  auto body = decode_row_body(req);
  if (!body) return db_error_response(req, body.error());
  // Checked before anything else, so an empty edit costs no connection.
  auto sent = body->body.find("values");
  if (sent == body->body.end() || sent->is_null() || (sent->is_structured() && sent->empty()))
    return error_response(req, client_error("没有需要更新的字段"));
  return on_sql(*this, req, ctx, body->database, [&](const SqlScope& s, const model::Connection&) -> Result<Json> {
    auto keys = row_values(body->body, "keys");
    if (!keys) return fail(keys.error());
    auto values = row_values(body->body, "values");
    if (!values) return fail(values.error());
    auto result = db::update_row(s.ctx, s.service, body->database, body->schema, body->table, *keys, *values);
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

Response Handlers::delete_row(Request& req, const Context& ctx) const {
  auto body = decode_row_body(req);
  if (!body) return db_error_response(req, body.error());
  return on_sql(*this, req, ctx, body->database, [&](const SqlScope& s, const model::Connection&) -> Result<Json> {
    auto keys = row_values(body->body, "keys");
    if (!keys) return fail(keys.error());
    auto result = db::delete_row(s.ctx, s.service, body->database, body->schema, body->table, *keys);
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

Response Handlers::apply_row_batch(Request& req, const Context& ctx) const {
  // Inline edits write like the editor's statements would, so a server that
  // allows reads only refuses them before the connection is loaded.
  if (!config->server.allow_write_sql) return error_response(req, client_error(std::string(kWriteRefused)));
  auto body = decode_row_body(req);
  if (!body) return db_error_response(req, body.error());
  auto preview = json_bool(body->body, "preview");
  if (!preview) return db_error_response(req, preview.error());
  // Checked before anything else, so a malformed batch costs no connection.
  auto changes = db::normalize_row_changes(body->body.contains("changes") ? body->body["changes"] : Json());
  if (!changes) return db_error_response(req, changes.error());
  return on_sql(*this, req, ctx, body->database, [&](const SqlScope& s, const model::Connection&) -> Result<Json> {
    auto result = *preview ? db::preview_row_batch(s.ctx, s.service, body->database, body->schema, body->table, *changes)
                           : db::apply_row_batch(s.ctx, s.service, body->database, body->schema, body->table, *changes);
    if (!result) return fail(result.error());
    for (const auto& step : result->steps)
      if (result->applied)
        log_statement(*logger, req, step.statement.sql, "exec", 0, step.affected, result->duration_ms);
    return Json(*result);
  });
}

Response Handlers::create_database(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto name = json_string(*body, "name");
  if (!name) return db_error_response(req, name.error());
  DbContext dctx = db_context(ctx);
  auto result = db::create_database(dctx, *name, *conn);
  if (!result) return db_error_response(req, result.error());
  log_execution(req, *result);
  return ok(Json(*result));
}

Response Handlers::drop_database(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  const std::string name = text::trimmed(req.query("name"));
  if (db::is_protected_database(conn->engine, name))
    return error_response(req, client_error(fmt::format("{} 是系统数据库，不能删除", name)));
  DbContext dctx = db_context(ctx);
  // No pooled session of this connection may keep the database in use; the
  // drop closes them once the name has passed its checks.
  auto result = db::drop_database(dctx, name, *conn, *manager, logger.get());
  if (!result) return db_error_response(req, result.error());
  log_execution(req, *result);
  return ok(Json(*result));
}

Response Handlers::create_schema(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto body = decode_json_object(req);
  if (!body) return db_error_response(req, body.error());
  auto database = json_string(*body, "database");
  if (!database) return db_error_response(req, database.error());
  auto schema = json_string(*body, "schema");
  if (!schema) return db_error_response(req, schema.error());
  DbContext dctx = db_context(ctx);
  auto result = db::create_schema(dctx, *database, *schema, *conn);
  if (!result) return db_error_response(req, result.error());
  log_execution(req, *result);
  return ok(Json(*result));
}

Response Handlers::drop_schema(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  const std::string schema = text::trimmed(req.query("schema"));
  if (db::is_protected_schema(schema))
    return error_response(req, client_error(fmt::format("{} 是系统模式，不能删除", schema)));
  DbContext dctx = db_context(ctx);
  auto result = db::drop_schema(dctx, text::trimmed(req.query("database")), schema, *conn);
  if (!result) return db_error_response(req, result.error());
  log_execution(req, *result);
  return ok(Json(*result));
}

}  // namespace lumio::api
