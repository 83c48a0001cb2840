// The route table under /api/v1, one line per route; a path not listed here
// answers not-found.
#include "api/handlers.hpp"
#include "api/middleware.hpp"
#include "api/router.hpp"

namespace lumio::api {

namespace {

using Method = Response (Handlers::*)(Request&, const Context&) const;

// Decides only whether new_router puts the token check in front of a handler. Open does not mean
// unfiltered: the global middleware runs around both kinds.
enum class Access { Open, Token };

// One row of kRoutes. It holds plain pointers and an enum, so the table can be constexpr; the
// Handlers object is joined to the member pointer later, in new_router.
struct RouteSpec {
  const char* method;
  // Must start with a slash, since it is appended to the prefix as it stands: "/health" becomes
  // "/api/v1/health". A ":id" segment is what handlers read back as req.param("id").
  const char* path;  // below "/api/v1"
  // The type accepts const member functions only, because one Handlers object serves all requests,
  // possibly several at once.
  Method handler;
  // Spell this out in every row: an aggregate member left out is value-initialised, which here
  // gives Access::Open, the enumerator with value zero, and so a route without the token check.
  Access access;
};

// A route is the pair of method and path, so "/connections/:id" stands here once each for GET, PUT
// and DELETE. A listed path asked with a method it has no row for is not found, not a 405. Literal
// segments win over ":id", so "/connections/validate" needs no special position among the rows.
constexpr RouteSpec kRoutes[] = {
    {"GET", "/health", &Handlers::health, Access::Open},
    {"GET", "/auth/status", &Handlers::auth_status, Access::Open},
    {"POST", "/auth/setup", &Handlers::setup_password, Access::Open},
    {"POST", "/auth/login", &Handlers::login, Access::Open},
    {"GET", "/auth/session", &Handlers::session, Access::Token},
    {"POST", "/auth/logout", &Handlers::logout, Access::Token},
    {"POST", "/auth/password", &Handlers::change_password, Access::Token},

    {"GET", "/connections", &Handlers::list_connections, Access::Token},
    {"POST", "/connections", &Handlers::create_connection, Access::Token},
    {"POST", "/connections/validate", &Handlers::validate_connection, Access::Token},
    {"GET", "/connections/:id", &Handlers::get_connection, Access::Token},
    {"PUT", "/connections/:id", &Handlers::update_connection, Access::Token},
    {"DELETE", "/connections/:id", &Handlers::delete_connection, Access::Token},
    {"POST", "/connections/:id/test", &Handlers::test_connection, Access::Token},
    {"POST", "/connections/:id/close", &Handlers::close_connection, Access::Token},

    {"GET", "/connections/:id/databases", &Handlers::list_databases, Access::Token},
    {"POST", "/connections/:id/databases", &Handlers::create_database, Access::Token},
    {"DELETE", "/connections/:id/databases", &Handlers::drop_database, Access::Token},
    {"GET", "/connections/:id/schemas", &Handlers::list_schemas, Access::Token},
    {"POST", "/connections/:id/schemas", &Handlers::create_schema, Access::Token},
    {"DELETE", "/connections/:id/schemas", &Handlers::drop_schema, Access::Token},
    {"GET", "/connections/:id/tables", &Handlers::list_tables, Access::Token},
    {"GET", "/connections/:id/columns", &Handlers::list_columns, Access::Token},
    {"GET", "/connections/:id/view", &Handlers::view_definition, Access::Token},
    {"GET", "/connections/:id/ddl", &Handlers::table_definition, Access::Token},
    {"GET", "/connections/:id/rows", &Handlers::select_rows, Access::Token},
    {"POST", "/connections/:id/rows", &Handlers::insert_row, Access::Token},
    {"PUT", "/connections/:id/rows", &Handlers::update_row, Access::Token},
    {"DELETE", "/connections/:id/rows", &Handlers::delete_row, Access::Token},
    {"POST", "/connections/:id/rows/batch", &Handlers::apply_row_batch, Access::Token},
    {"POST", "/connections/:id/query", &Handlers::execute_query, Access::Token},
    // Schema objects, the structure editor and object actions.
    {"GET", "/connections/:id/objects", &Handlers::list_objects, Access::Token},
    {"GET", "/connections/:id/table-objects", &Handlers::list_table_objects, Access::Token},
    {"GET", "/connections/:id/object", &Handlers::object_definition, Access::Token},
    {"GET", "/connections/:id/structure", &Handlers::table_structure, Access::Token},
    {"POST", "/connections/:id/structure/preview", &Handlers::preview_structure, Access::Token},
    {"POST", "/connections/:id/structure/apply", &Handlers::apply_structure, Access::Token},
    {"POST", "/connections/:id/object-action/preview", &Handlers::preview_object_action, Access::Token},
    {"POST", "/connections/:id/object-action", &Handlers::run_object_action, Access::Token},
    {"POST", "/connections/:id/sql-file/preview", &Handlers::preview_sql_file, Access::Token},
    {"POST", "/connections/:id/sql-file/execute", &Handlers::execute_sql_file, Access::Token},
    // CSV import into a table: the preview, then the run as an event stream.
    {"POST", "/connections/:id/import/csv/preview", &Handlers::preview_csv_import, Access::Token},
    {"POST", "/connections/:id/import/csv", &Handlers::import_csv, Access::Token},
    {"POST", "/connections/:id/export", &Handlers::create_export, Access::Token},
    {"GET", "/connections/:id/export/objects", &Handlers::export_objects, Access::Token},
    // The ticket in the query is the permission: a plain browser link carries no token.
    {"GET", "/export/download", &Handlers::download_export, Access::Open},

    {"GET", "/connections/:id/monitor/metrics", &Handlers::monitor_metrics, Access::Token},
    {"GET", "/connections/:id/monitor/sessions", &Handlers::monitor_sessions, Access::Token},
    {"GET", "/connections/:id/monitor/slow-queries", &Handlers::monitor_slow_queries, Access::Token},
    {"POST", "/connections/:id/monitor/kill", &Handlers::monitor_kill, Access::Token},
    // Incident console: blocking chains and replication.
    {"GET", "/connections/:id/monitor/locks", &Handlers::monitor_locks, Access::Token},
    {"GET", "/connections/:id/monitor/replication", &Handlers::monitor_replication, Access::Token},

    {"GET", "/connections/:id/redis/databases", &Handlers::redis_databases, Access::Token},
    {"GET", "/connections/:id/redis/keys", &Handlers::redis_keys, Access::Token},
    {"GET", "/connections/:id/redis/key", &Handlers::redis_key_detail, Access::Token},
    {"PUT", "/connections/:id/redis/key", &Handlers::redis_set_key, Access::Token},
    {"DELETE", "/connections/:id/redis/key", &Handlers::redis_delete_key, Access::Token},
    {"POST", "/connections/:id/redis/key/detail", &Handlers::redis_key_detail_post, Access::Token},
    {"POST", "/connections/:id/redis/key/delete", &Handlers::redis_delete_key_post, Access::Token},
    {"POST", "/connections/:id/redis/key/page", &Handlers::redis_key_page, Access::Token},
    {"POST", "/connections/:id/redis/key/download", &Handlers::redis_key_download, Access::Token},
    {"POST", "/connections/:id/redis/key/download-ticket", &Handlers::redis_key_download_ticket, Access::Token},
    // As the export download: the single-use ticket is the permission.
    {"GET", "/redis/download", &Handlers::redis_value_download, Access::Open},
    {"POST", "/connections/:id/redis/key/element", &Handlers::redis_edit_element, Access::Token},
    {"POST", "/connections/:id/redis/rename", &Handlers::redis_rename_key, Access::Token},
    {"POST", "/connections/:id/redis/command", &Handlers::redis_command, Access::Token},
    // Keyspace analysis: an event stream, and the Stop of a run.
    {"POST", "/connections/:id/redis/analysis", &Handlers::redis_analysis, Access::Token},
    {"POST", "/connections/:id/redis/analysis/stop", &Handlers::redis_analysis_stop, Access::Token},
};

}  // namespace

// Builds the router in one pass: global middleware first, then the table, then the fallback. h
// must not be null, as its logger, config and auth are read at once. The closures stored in the
// router share ownership of h, so the Handlers object lives at least as long as the router.
std::unique_ptr<Router> new_router(std::shared_ptr<Handlers> h) {
  auto r = std::make_unique<Router>();
  // The order of these calls is the order of running, outermost first. This one therefore
  // surrounds the other middleware, the handlers and the not-found answer.
  r->use(recovery(h->logger));
  // Placed outside the steps that may answer by themselves, so a request stopped by one of them
  // still passes through here.
  r->use(access_log(h->logger));
  // Comes before both the password and the token check, because a browser's preflight request
  // carries no credentials. The table has no OPTIONS row; a preflight still gets here since global
  // middleware also wraps the not-found handler.
  r->use(cors(h->config));
  // Has to precede the handlers, which are what read and decode the body.
  r->use(body_limit(h->config));
  // Being global, this also sees Open routes and static files; the Access column has no influence
  // on it.
  r->use(require_password_set(h->auth));

  // Made once and copied into each Token route. As route middleware it runs after the five global
  // ones, and neither Open routes nor the not-found handler meet it.
  Middleware auth = require_auth(h->auth);
  for (const RouteSpec& spec : kRoutes) {
    // Captures the member pointer by value, not the loop's spec. The call is written (*h).*m
    // because shared_ptr has no ->* operator, and the outer parentheses are needed since a call
    // binds tighter than .* does.
    Handler fn = [h, m = spec.handler](Request& req, const Context& ctx) { return ((*h).*m)(req, ctx); };
    std::vector<Middleware> mws;
    if (spec.access == Access::Token) mws.push_back(auth);
    r->add(spec.method, std::string("/api/v1") + spec.path, std::move(fn), std::move(mws));
  }
  // Receives every unmatched request, both unknown paths under /api/v1 and those outside it,
  // without a token check on the way.
  r->set_not_found([h](Request& req, const Context& ctx) { return h->serve_static(req, ctx); });
  return r;
}

}  // namespace lumio::api
