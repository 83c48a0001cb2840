#include "db/admin.hpp"

#include <chrono>

#include "base/text.hpp"
#include "db/manager.hpp"
#include "log/logger.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxNameRunes = 64;
}  // namespace

bool is_protected_database(const model::Engine& engine, std::string_view name) {
  const std::string n = text::to_lower_ascii(text::trim_space(name));
  if (engine == model::Engine::mysql())
    return n == "information_schema" || n == "performance_schema" || n == "mysql" || n == "sys";
  if (engine == model::Engine::postgres()) return n == "postgres" || n == "template0" || n == "template1";
  return false;
}

bool is_protected_schema(std::string_view name) {
  const std::string n = text::to_lower_ascii(text::trim_space(name));
  return n == "public" || n == "information_schema" || n.starts_with("pg_");
}

Status check_droppable_database(const model::Engine& engine, std::string_view name) {
  if (is_protected_database(engine, name)) return fail(ErrorKind::Client, std::string(name) + " 是系统数据库，不能删除");
  return {};
}

Status check_droppable_schema(std::string_view name) {
  if (is_protected_schema(name)) return fail(ErrorKind::Client, std::string(name) + " 是系统模式，不能删除");
  return {};
}

Status check_creatable_schema(std::string_view name) {
  if (is_protected_schema(name)) return fail(ErrorKind::Client, std::string(name) + " 是系统模式，不能创建");
  return {};
}

Result<std::string> validate_object_name(std::string_view label, std::string_view name) {
  const std::string trimmed(text::trim_space(name));
  if (trimmed.empty()) return fail(ErrorKind::Client, std::string(label) + "名不能为空");
  if (text::count_runes(trimmed) > kMaxNameRunes)
    return fail(ErrorKind::Client,
                std::string(label) + "名过长（最多 " + std::to_string(kMaxNameRunes) + " 个字符）");
  return trimmed;
}

std::string admin_database(std::string_view target, const model::Connection& conn) {
  const std::string configured = conn.effective_database();
  if (!configured.empty() && configured != target) return configured;
  if (conn.engine == model::Engine::postgres()) return target == "postgres" ? "template1" : "postgres";
  return "";
}

Result<std::pair<const Dialect*, std::string>> schema_target(std::string_view database,
                                                             const model::Connection& conn) {
  if (conn.engine != model::Engine::postgres())
    return fail(ErrorKind::Client, conn.engine.display_name() + " 的库与模式是同一个概念，请直接新建数据库");
  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());
  std::string db(text::trim_space(database));
  if (db.empty()) db = conn.effective_database();
  if (db.empty()) db = "postgres";
  return std::pair<const Dialect*, std::string>{*dialect, std::move(db)};
}

Result<QueryResult> exec_admin(const Context& ctx, const Dialect& dialect, std::string_view database,
                               std::string_view statement, const model::Connection& conn) {
  // The pool exists for this one statement; nothing of it outlives the call.
  return on_own_pool<QueryResult>(ctx, dialect, database, conn,
                                  [&](sql::Pool& pool) { return exec_on(ctx, pool, statement, {}); });
}

std::string build_create_database(const Dialect& dialect, std::string_view name) {
  return "CREATE DATABASE " + dialect.quote(name);
}
std::string build_drop_database(const Dialect& dialect, std::string_view name) {
  return "DROP DATABASE " + dialect.quote(name);
}
std::string build_create_schema(const Dialect& dialect, std::string_view name) {
  return "CREATE SCHEMA " + dialect.quote(name);
}
std::string build_drop_schema(const Dialect& dialect, std::string_view name) {
  return "DROP SCHEMA " + dialect.quote(name);
}

Result<QueryResult> create_database(const Context& ctx, std::string_view name, const model::Connection& conn) {
  auto valid = validate_object_name("数据库", name);
  if (!valid) return fail(valid.error());
  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());
  return exec_admin(ctx, **dialect, admin_database(*valid, conn), build_create_database(**dialect, *valid), conn);
}

Result<QueryResult> drop_database(const Context& ctx, std::string_view name, const model::Connection& conn,
                                  const std::function<Status()>& release_pools, log::Logger* logger) {
  auto valid = validate_object_name("数据库", name);
  if (!valid) return fail(valid.error());
  if (auto st = check_droppable_database(conn.engine, *valid); !st) return fail(st.error());
  if (release_pools) {
    if (auto st = release_pools(); !st && logger != nullptr)
      logger->warn("释放连接池失败", {{"connection_id", std::to_string(conn.id)}, {"error", st.error().message()}});
  }
  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());
  return exec_admin(ctx, **dialect, admin_database(*valid, conn), build_drop_database(**dialect, *valid), conn);
}

Result<QueryResult> drop_database(const Context& ctx, std::string_view name, const model::Connection& conn,
                                  Manager& manager, log::Logger* logger) {
  return drop_database(
      ctx, name, conn, [&] { return manager.close_connection(conn.id); }, logger);
}

Result<QueryResult> create_schema(const Context& ctx, std::string_view database, std::string_view schema,
                                  const model::Connection& conn) {
  auto valid = validate_object_name("模式", schema);
  if (!valid) return fail(valid.error());
  if (auto st = check_creatable_schema(*valid); !st) return fail(st.error());
  auto target = schema_target(database, conn);
  if (!target) return fail(target.error());
  const Dialect& dialect = *target->first;
  return exec_admin(ctx, dialect, target->second, build_create_schema(dialect, *valid), conn);
}

Result<QueryResult> drop_schema(const Context& ctx, std::string_view database, std::string_view schema,
                                const model::Connection& conn) {
  auto valid = validate_object_name("模式", schema);
  if (!valid) return fail(valid.error());
  if (auto st = check_droppable_schema(*valid); !st) return fail(st.error());
  auto target = schema_target(database, conn);
  if (!target) return fail(target.error());
  const Dialect& dialect = *target->first;
  return exec_admin(ctx, dialect, target->second, build_drop_schema(dialect, *valid), conn);
}

}  // namespace lumio::db
