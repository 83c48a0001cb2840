// Handlers: the one record every endpoint works on, shared by all request
// threads. Its fields are set once at start and only read afterwards; the
// objects they point to are thread-safe themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "api/http.hpp"
#include "api/response.hpp"
#include "api/website.hpp"
#include "auth/authenticator.hpp"
#include "auth/login_throttle.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "db/exec.hpp"
#include "db/manager.hpp"
#include "log/logger.hpp"
#include "model/connection.hpp"
#include "store/store.hpp"

namespace lumio::api {

// The export ticket store (export_tickets.hpp).
class ExportTickets;
std::shared_ptr<ExportTickets> new_export_tickets();
// The Redis value download ticket store (export_tickets.hpp).
class RedisValueTickets;
std::shared_ptr<RedisValueTickets> new_redis_value_tickets();

// The refusal of every statement that would write under allow_write_sql = false.
inline constexpr std::string_view kWriteSqlRefused = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";

// A value, or the answer already written in its place (the handler returns it).
template <class T>
using Answered = tl::expected<T, Response>;

// A request's database context: the request's context with the
// query_timeout deadline. Cancelled when it goes out of scope, so every way
// out of a handler releases it.
class DbContext {
 public:
  explicit DbContext(Context ctx) : ctx_(std::move(ctx)) {}
  ~DbContext() {
    if (ctx_) ctx_->cancel();
  }
  DbContext(DbContext&& other) noexcept : ctx_(std::exchange(other.ctx_, std::nullopt)) {}
  DbContext& operator=(DbContext&&) = delete;
  DbContext(const DbContext&) = delete;
  DbContext& operator=(const DbContext&) = delete;

  const Context& get() const { return *ctx_; }
  operator const Context&() const { return *ctx_; }  // NOLINT: used where a Context is expected

 private:
  std::optional<Context> ctx_;
};

// An SQL or Redis service of one request together with its database context.
struct SqlScope {
  db::SQLService service;
  DbContext ctx;
};
struct RedisScope {
  db::RedisService service;
  DbContext ctx;
};

struct Handlers {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<auth::Authenticator> auth;
  // Wrong login passwords per peer address (not X-Forwarded-For, which any
  // client can write).
  std::shared_ptr<auth::LoginThrottle> login_throttle = std::make_shared<auth::LoginThrottle>();
  std::shared_ptr<store::Store> store;    // the metadata store
  std::shared_ptr<db::Manager> manager;   // the pool manager
  std::shared_ptr<const FileTree> web;  // the web client's files
  bool has_index = false;                        // whether `web` has "index.html"
  std::shared_ptr<ExportTickets> export_tickets = new_export_tickets();
  std::shared_ptr<RedisValueTickets> redis_value_tickets = new_redis_value_tickets();

  // Shorthands for the shared helpers with this record's logger.
  Response error_response(const Request& req, const Error& err) const { return api::error_response(*logger, req, err); }
  Response db_error_response(const Request& req, const Error& err) const {
    return api::db_error_response(*logger, req, err, config->server.query_timeout);
  }

  // Health and authentication (auth_handler.cpp).
  Response health(Request& req, const Context& ctx) const;
  Response auth_status(Request& req, const Context& ctx) const;
  Response setup_password(Request& req, const Context& ctx) const;
  Response login(Request& req, const Context& ctx) const;
  Response session(Request& req, const Context& ctx) const;
  Response logout(Request& req, const Context& ctx) const;
  Response change_password(Request& req, const Context& ctx) const;

  // The candidate unchanged, or a client error ("密码不能为空", "密码至少 6 位",
  // "密码不能超过 72 字节").
  static Result<std::string> check_password(const std::string& candidate);
  // Hashes the new password, writes the hash into the configuration file and
  // only then makes it the password in memory (which rotates the token key).
  Status persist_password(const std::string& password) const;

  // Saved connections (connection_handler.cpp).
  Response list_connections(Request& req, const Context& ctx) const;
  Response create_connection(Request& req, const Context& ctx) const;
  Response validate_connection(Request& req, const Context& ctx) const;
  Response get_connection(Request& req, const Context& ctx) const;
  Response update_connection(Request& req, const Context& ctx) const;
  Response delete_connection(Request& req, const Context& ctx) const;
  Response test_connection(Request& req, const Context& ctx) const;
  Response close_connection(Request& req, const Context& ctx) const;

  // Helpers of every endpoint whose path carries a connection id.
  // The path's id: trimmed, a decimal above 0; else the answer 400
  // "连接 ID <text> 无效" (the text double-quoted).
  Answered<std::int64_t> connection_id(const Request& req) const;
  // The saved connection of the path's id; else the answer (the id's 400,
  // 400 "连接 %d 不存在", or a store failure through fail).
  Answered<model::Connection> connection(const Request& req, const Context& ctx) const;
  // The request's context with a deadline query_timeout seconds ahead.
  DbContext db_context(const Context& ctx) const;
  // The shared SQL pool for the database ("" = the connection's default)
  // under a fresh db_context; errors go to db_error_response.
  Result<SqlScope> sql_service(const Context& ctx, std::string_view database, const model::Connection& conn) const;
  // The same for long-running work (exports, SQL file runs): a service on
  // the connection's bounded long-work share (db::Manager::long_work), so
  // that browsing and queries always keep a connection; a full share is a
  // client error with a plain message, answered at once.
  Result<SqlScope> long_work_service(const Context& ctx, std::string_view database,
                                     const model::Connection& conn) const;
  // The shared Redis client for the logical database under a fresh db_context.
  Result<RedisScope> redis_service(const Context& ctx, int index, const model::Connection& conn) const;
  // The body as a normalised Connection (id 0, no times). Without a required
  // name a blank one becomes "未命名连接". Errors are client errors.
  Result<model::Connection> bind_connection(Request& req, bool name_required) const;
  // Dials and pings the connection once and answers the test result.
  Response run_connection_test(const Context& ctx, const Request& req, const model::Connection& conn) const;

  // SQL features (sql_handler.cpp).
  Response execute_query(Request& req, const Context& ctx) const;
  Response list_databases(Request& req, const Context& ctx) const;
  Response list_schemas(Request& req, const Context& ctx) const;
  Response list_tables(Request& req, const Context& ctx) const;
  Response list_columns(Request& req, const Context& ctx) const;
  Response view_definition(Request& req, const Context& ctx) const;
  Response table_definition(Request& req, const Context& ctx) const;
  Response select_rows(Request& req, const Context& ctx) const;
  Response insert_row(Request& req, const Context& ctx) const;
  Response update_row(Request& req, const Context& ctx) const;
  Response delete_row(Request& req, const Context& ctx) const;
  // The grid's pending edits in one transaction, or (preview) their statements.
  Response apply_row_batch(Request& req, const Context& ctx) const;
  Response create_database(Request& req, const Context& ctx) const;
  Response drop_database(Request& req, const Context& ctx) const;
  Response create_schema(Request& req, const Context& ctx) const;
  Response drop_schema(Request& req, const Context& ctx) const;

  // Schema objects, their definitions, the structure editor and object
  // actions (objects_handler.cpp).
  Response list_objects(Request& req, const Context& ctx) const;
  Response list_table_objects(Request& req, const Context& ctx) const;
  Response object_definition(Request& req, const Context& ctx) const;
  Response table_structure(Request& req, const Context& ctx) const;
  Response preview_structure(Request& req, const Context& ctx) const;
  Response apply_structure(Request& req, const Context& ctx) const;
  Response preview_object_action(Request& req, const Context& ctx) const;
  Response run_object_action(Request& req, const Context& ctx) const;

  // SQL scripts (sqlfile_handler.cpp).
  Response preview_sql_file(Request& req, const Context& ctx) const;
  Response execute_sql_file(Request& req, const Context& ctx) const;

  // CSV import into a table (import_handler.cpp): the preview, then the run.
  Response preview_csv_import(Request& req, const Context& ctx) const;
  Response import_csv(Request& req, const Context& ctx) const;

  // Exports (export_handler.cpp): the ticket, then the download it permits.
  Response create_export(Request& req, const Context& ctx) const;
  // The object kinds an objects export of ?database= / ?schema= holds, with
  // their counts, for the export dialog.
  Response export_objects(Request& req, const Context& ctx) const;
  Response download_export(Request& req, const Context& ctx) const;

  // Server monitoring (monitor_handler.cpp).
  Response monitor_metrics(Request& req, const Context& ctx) const;
  Response monitor_sessions(Request& req, const Context& ctx) const;
  Response monitor_slow_queries(Request& req, const Context& ctx) const;
  Response monitor_kill(Request& req, const Context& ctx) const;
  Response monitor_locks(Request& req, const Context& ctx) const;
  Response monitor_replication(Request& req, const Context& ctx) const;

  // Redis features (redis_handler.cpp).
  Response redis_databases(Request& req, const Context& ctx) const;
  Response redis_keys(Request& req, const Context& ctx) const;
  Response redis_key_detail(Request& req, const Context& ctx) const;
  Response redis_key_detail_post(Request& req, const Context& ctx) const;
  Response redis_key_page(Request& req, const Context& ctx) const;
  Response redis_key_download(Request& req, const Context& ctx) const;
  Response redis_key_download_ticket(Request& req, const Context& ctx) const;
  Response redis_value_download(Request& req, const Context& ctx) const;
  Response redis_edit_element(Request& req, const Context& ctx) const;
  Response redis_set_key(Request& req, const Context& ctx) const;
  Response redis_delete_key(Request& req, const Context& ctx) const;
  Response redis_delete_key_post(Request& req, const Context& ctx) const;
  Response redis_rename_key(Request& req, const Context& ctx) const;
  Response redis_command(Request& req, const Context& ctx) const;
  // Keyspace analysis (redis_analysis_handler.cpp).
  Response redis_analysis(Request& req, const Context& ctx) const;
  Response redis_analysis_stop(Request& req, const Context& ctx) const;

  // The "执行语句" record of a statement that ran.
  void log_execution(const Request& req, const db::QueryResult& result) const;

  // The not-found handler: a JSON 404 under "/api/", the web client elsewhere
  // (static.cpp).
  Response serve_static(Request& req, const Context& ctx) const;
};

}  // namespace lumio::api
