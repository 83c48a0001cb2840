// The schema objects of the connection tree and their definitions, the table
// structure editor (load, review the statements, apply) and the tree's object
// actions. Everything that writes is refused under allow_write_sql = false
// with the editor's message, and every statement that ran is logged like the
// editor's.
#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "base/text.hpp"
#include "db/browse.hpp"
#include "db/ddl.hpp"
#include "db/objects.hpp"
#include "db/structure.hpp"

namespace lumio::api {

namespace {

using SqlOp = std::function<Result<Json>(const SqlScope&)>;

// Loads the connection, opens the service for the database and answers the
// operation's JSON; failures go through db_error_response.
Response with_sql(const Handlers& h, Request& req, const Context& ctx, std::string_view database, const SqlOp& op) {
  // On failure the error is itself a finished Response, so it is moved out as it is instead of
  // going through db_error_response.
  auto conn = h.connection(req, ctx);
  if (!conn) return std::move(conn.error());
  // Held until the function returns, because op works through the context and service inside it.
  // The call to op is synchronous, which is why the handlers' lambdas may capture their locals by
  // reference.
  auto scope = h.sql_service(ctx, database, *conn);
  if (!scope) return h.db_error_response(req, scope.error());
  Result<Json> data = op(*scope);
  if (!data) return h.db_error_response(req, data.error());
  return ok(std::move(*data));
}

// The names shared by the reading endpoints, with surrounding blanks removed: " public " is looked
// up as "public".
struct ObjectQuery {
  std::string database, schema, table;
};
ObjectQuery object_query(const Request& req) {
  return {text::trimmed(req.query("database")), text::trimmed(req.query("schema")), text::trimmed(req.query("table"))};
}

// What the web client needs to show writes as disabled, with the reason.
void add_write_state(Json& out, const config::Config& cfg) {
  out["writable"] = cfg.server.allow_write_sql;
  // Empty when writes are allowed, so the client can show the text whenever it is not blank.
  out["write_refused"] = cfg.server.allow_write_sql ? "" : std::string(kWriteSqlRefused);
}

// The body of a structure save: where, whether it creates, the version it was
// edited from, and the edited design. Names are taken as sent: a name may
// begin or end with a space.
struct StructureBody {
  std::string database, schema, table, version;
  bool create = false;
  db::TableDesign design;
};
Result<StructureBody> decode_structure(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  StructureBody out;
  // Each key is paired with the member it fills, and the first key that cannot be read ends the
  // decoding with its error. Spelling out std::pair once fixes the element type for the other
  // entries.
  for (auto [key, field] : {std::pair{"database", &out.database}, {"schema", &out.schema}, {"table", &out.table},
                            {"version", &out.version}}) {
    auto v = json_string(*body, key);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  // Only these two are trimmed; the table name keeps its blanks, so "orders " and "orders" remain
  // different tables.
  out.database = text::trimmed(out.database);
  out.schema = text::trimmed(out.schema);
  auto create = json_bool(*body, "create");
  if (!create) return fail(create.error());
  out.create = *create;
  // A body without a design is parsed as an empty object, which leaves the verdict on it to
  // design_from_json.
  auto design = db::design_from_json(body->contains("design") ? (*body)["design"] : Json::object());
  if (!design) return fail(design.error());
  out.design = std::move(*design);
  return out;
}

// The statements of a save, planned against the table as it is now. The
// table's name is used as sent.
Result<std::vector<std::string>> plan_save(const SqlScope& s, const StructureBody& body) {
  // The table is left out of the normalization, so that only the database and schema are resolved
  // and body.table reaches the planner unchanged.
  const db::TableRef ref = db::normalize_ref(s.service, body.database, body.schema, "");
  // Preview and apply both plan here. Applying therefore runs statements worked out afresh from
  // the design, never statement text sent back by the client.
  return db::plan_structure(s.ctx, s.service, db::TableRef{ref.database, ref.schema, body.table}, body.create,
                            body.version, body.design);
}

// The decoded request of an object action. confirm_name is the table name typed by the user;
// running the action compares it, previewing ignores it.
struct ActionBody {
  std::string database, schema, confirm_name;
  db::ObjectAction action;
};
Result<ActionBody> decode_action(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  ActionBody out;
  db::ObjectAction& a = out.action;
  for (auto [key, field] : {std::pair{"database", &out.database}, {"schema", &out.schema},
                            {"confirm_name", &out.confirm_name}, {"action", &a.action}, {"kind", &a.kind},
                            {"name", &a.name}, {"table", &a.table}, {"new_name", &a.new_name}}) {
    auto v = json_string(*body, key);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  out.database = text::trimmed(out.database);
  out.schema = text::trimmed(out.schema);
  // These two are compared with fixed words such as "drop" and "table" in plan_action, so stray
  // blanks must go. The name, table and new_name stay as sent, since blanks can be part of an
  // identifier.
  a.action = text::trimmed(a.action);
  a.kind = text::trimmed(a.kind);
  if (body->contains("index")) {
    // The single index is wrapped as a design with one entry, so it passes through the same parser
    // as the structure editor's indexes. front() relies on that entry coming back.
    Json design = {{"indexes", Json::array({(*body)["index"]})}};
    auto parsed = db::design_from_json(design);
    if (!parsed) return fail(parsed.error());
    a.index = parsed->indexes.front();
  }
  return out;
}

// The action's statement, a PostgreSQL routine's signature read from the
// catalog first, and whether dropping a table must be confirmed by its name.
struct PlannedAction {
  std::string statement;
  bool has_rows = false;
};
Result<PlannedAction> plan_action(const SqlScope& s, const ActionBody& body) {
  // A copy, because the signature is filled in below while the decoded body stays as it was sent.
  db::ObjectAction a = body.action;
  const db::TableRef where = db::normalize_ref(s.service, body.database, body.schema, a.table);
  const db::Dialect& d = s.service.dialect();
  // PostgreSQL can overload routines, so a name alone may not tell which one is meant. The
  // signature has to be set before action_statement builds the text from it.
  if ((a.kind == "function" || a.kind == "procedure") && !db::is_mysql_dialect(d)) {
    auto signature = db::postgres_routine_signature(s.ctx, s.service, where.schema, a.name);
    if (!signature) return fail(signature.error());
    a.signature = std::move(*signature);
  }
  auto statement = db::action_statement(d, where, a);
  if (!statement) return fail(statement.error());
  PlannedAction out{std::move(*statement), false};
  // Only dropping a table looks for rows; for every other action has_rows stays false and no
  // confirmation is asked. The table checked is a.name, the object being dropped, not a.table,
  // which went into the reference above.
  if (a.action == "drop" && a.kind == "table") {
    auto rows = db::table_has_rows(s.ctx, s.service, db::TableRef{where.database, where.schema, a.name});
    if (!rows) return fail(rows.error());
    out.has_rows = *rows;
  }
  return out;
}

}  // namespace

Response Handlers::list_objects(Request& req, const Context& ctx) const {
  const ObjectQuery q = object_query(req);
  return with_sql(*this, req, ctx, q.database, [&](const SqlScope& s) -> Result<Json> {
    auto objects = db::list_schema_objects(s.ctx, s.service, q.database, q.schema);
    if (!objects) return fail(objects.error());
    // The nested braces make a JSON object with one member, which add_write_state then extends by
    // key.
    Json out = {{"objects", *objects}};
    add_write_state(out, *config);
    return out;
  });
}

Response Handlers::list_table_objects(Request& req, const Context& ctx) const {
  const ObjectQuery q = object_query(req);
  return with_sql(*this, req, ctx, q.database, [&](const SqlScope& s) -> Result<Json> {
    auto objects = db::list_table_objects(s.ctx, s.service, q.database, q.schema, q.table);
    if (!objects) return fail(objects.error());
    return Json{{"objects", *objects}};
  });
}

Response Handlers::object_definition(Request& req, const Context& ctx) const {
  const ObjectQuery q = object_query(req);
  const std::string kind = text::trimmed(req.query("kind"));
  // Unlike the kind, the name is not trimmed, so an object whose name has outer blanks can still
  // be found.
  const std::string name = req.query("name");
  return with_sql(*this, req, ctx, q.database, [&](const SqlScope& s) -> Result<Json> {
    auto def = db::object_definition(s.ctx, s.service, q.database, q.schema, kind, name, q.table);
    if (!def) return fail(def.error());
    return Json(*def);
  });
}

Response Handlers::table_structure(Request& req, const Context& ctx) const {
  const ObjectQuery q = object_query(req);
  return with_sql(*this, req, ctx, q.database, [&](const SqlScope& s) -> Result<Json> {
    db::LoadedDesign loaded;
    // Without a table nothing is loaded and the default design and version are answered, still
    // with the engine, its types and the write state, as a form for a new table needs.
    if (!q.table.empty()) {
      auto r = db::load_table_design(s.ctx, s.service, db::normalize_ref(s.service, q.database, q.schema, q.table));
      if (!r) return fail(r.error());
      loaded = std::move(*r);
    }
    Json out = {{"engine", s.service.engine().value()},
                {"design", loaded.design},
                {"version", loaded.version},
                {"types", db::engine_types(s.service.dialect())}};
    add_write_state(out, *config);
    return out;
  });
}

// Does not check allow_write_sql, since it plans the statements and answers them without applying
// them.
Response Handlers::preview_structure(Request& req, const Context& ctx) const {
  auto body = decode_structure(req);
  if (!body) return db_error_response(req, body.error());
  return with_sql(*this, req, ctx, body->database, [&](const SqlScope& s) -> Result<Json> {
    auto statements = plan_save(s, *body);
    if (!statements) return fail(statements.error());
    // MySQL commits implicitly around DDL, so a failure midway can leave earlier statements in
    // effect, whereas PostgreSQL can roll DDL back.
    return Json{{"statements", *statements}, {"transactional", !db::is_mysql_dialect(s.service.dialect())}};
  });
}

Response Handlers::apply_structure(Request& req, const Context& ctx) const {
  // Checked first, so a refused save neither decodes the body nor opens a connection.
  if (!config->server.allow_write_sql) return error_response(req, client_error(std::string(kWriteSqlRefused)));
  auto body = decode_structure(req);
  if (!body) return db_error_response(req, body.error());
  return with_sql(*this, req, ctx, body->database, [&](const SqlScope& s) -> Result<Json> {
    auto statements = plan_save(s, *body);
    if (!statements) return fail(statements.error());
    // A design equal to the current table plans no statements; that is answered as an error, and
    // apply_statements always gets at least one.
    if (statements->empty()) return fail(client_error("表结构没有变化"));
    // The callback logs results as the run reports them, and the outcome is answered as data.
    auto outcome = db::apply_statements(s.ctx, s.service, *statements,
                                        [&](const db::QueryResult& r) { log_execution(req, r); });
    return Json(outcome);
  });
}

Response Handlers::preview_object_action(Request& req, const Context& ctx) const {
  auto body = decode_action(req);
  if (!body) return db_error_response(req, body.error());
  return with_sql(*this, req, ctx, body->database, [&](const SqlScope& s) -> Result<Json> {
    auto plan = plan_action(s, *body);
    if (!plan) return fail(plan.error());
    // In this answer confirm_name is a flag saying that the name must be typed; in the request the
    // same key carries the typed text.
    return Json{{"statement", plan->statement}, {"has_rows", plan->has_rows}, {"confirm_name", plan->has_rows}};
  });
}

Response Handlers::run_object_action(Request& req, const Context& ctx) const {
  if (!config->server.allow_write_sql) return error_response(req, client_error(std::string(kWriteSqlRefused)));
  auto body = decode_action(req);
  if (!body) return db_error_response(req, body.error());
  return with_sql(*this, req, ctx, body->database, [&](const SqlScope& s) -> Result<Json> {
    // Planned again rather than taken from the preview, so the check for rows reflects the table
    // at this moment.
    auto plan = plan_action(s, *body);
    if (!plan) return fail(plan.error());
    // The comparison is exact: for a filled table "orders", "Orders" or "orders " is refused. An
    // empty table is dropped without a confirmation.
    if (plan->has_rows && body->confirm_name != body->action.name)
      return fail(client_error(fmt::format("表 {} 中有数据，请输入表名确认删除", body->action.name)));
    auto result = db::exec_on(s.ctx, s.service.handle(), plan->statement, {});
    if (!result) return fail(result.error());
    log_execution(req, *result);
    return Json(*result);
  });
}

}  // namespace lumio::api
