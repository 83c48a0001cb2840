// Creating and dropping databases (MySQL, PostgreSQL) and schemas
// (PostgreSQL). Each operation sends exactly one statement built from a
// validated, dialect-quoted name, over a short-lived pool of its own opened
// against a database that is not the target, and closed afterwards; the
// manager's pools are never used for it. System databases and schemas are
// refused.
//
// Blocking: dials (ping bounded by 10 s and ctx), runs the statement within
// ctx. Thread-safe (nothing shared). Failures: plain texts of kind Client, a
// connect error (kind Connect) when the server cannot be reached, or the
// server's refusal as a statement error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"
#include "model/connection.hpp"

namespace lumio::log {
class Logger;
}

namespace lumio::db {

class Manager;

// Compared after trimming and lower-casing. MySQL: information_schema,
// performance_schema, mysql, sys; PostgreSQL: postgres, template0,
// template1; other engines: none.
bool is_protected_database(const model::Engine& engine, std::string_view name);
// public, information_schema and every name beginning with pg_.
bool is_protected_schema(std::string_view name);

// "%s 是系统数据库，不能删除" / "%s 是系统模式，不能删除" for protected names.
Status check_droppable_database(const model::Engine& engine, std::string_view name);
Status check_droppable_schema(std::string_view name);
// "%s 是系统模式，不能创建": a schema that could never be dropped again
// (Public, PG_x: distinct names to the server once quoted) is not created.
Status check_creatable_schema(std::string_view name);

// The trimmed name; empty: "%s名不能为空", more than 64 code points:
// "%s名过长（最多 64 个字符）", with the label ("数据库" or "模式").
Result<std::string> validate_object_name(std::string_view label, std::string_view name);

// The database an administrative session connects to: the connection's
// configured database when set and not the target; else on PostgreSQL
// "template1" for the target "postgres" and "postgres" otherwise; else none.
std::string admin_database(std::string_view target, const model::Connection& conn);

// The PostgreSQL dialect and the database a schema operation runs in (given,
// else configured, else "postgres"). Other engines fail with
// "%s 的库与模式是同一个概念，请直接新建数据库".
Result<std::pair<const Dialect*, std::string>> schema_target(std::string_view database,
                                                             const model::Connection& conn);

// Opens a pool of its own on `database`, pings it within 10 s, runs the
// statement under ctx without arguments, and closes the pool on every path.
Result<QueryResult> exec_admin(const Context& ctx, const Dialect& dialect, std::string_view database,
                               std::string_view statement, const model::Connection& conn);

std::string build_create_database(const Dialect& dialect, std::string_view name);
std::string build_drop_database(const Dialect& dialect, std::string_view name);
std::string build_create_schema(const Dialect& dialect, std::string_view name);
std::string build_drop_schema(const Dialect& dialect, std::string_view name);

Result<QueryResult> create_database(const Context& ctx, std::string_view name, const model::Connection& conn);
// After the name checks and before dialling, `release_pools` (when given)
// closes the manager's pools of the connection, so that no pooled session
// keeps the database in use; its failure is logged as a warning
// "释放连接池失败" (when a logger is given) and the drop goes on.
Result<QueryResult> drop_database(const Context& ctx, std::string_view name, const model::Connection& conn,
                                  const std::function<Status()>& release_pools = {},
                                  log::Logger* logger = nullptr);
// drop_database releasing the manager's pools of the connection (by its id).
Result<QueryResult> drop_database(const Context& ctx, std::string_view name, const model::Connection& conn,
                                  Manager& manager, log::Logger* logger);
// A protected schema name is refused like on drop, before any dialling.
Result<QueryResult> create_schema(const Context& ctx, std::string_view database, std::string_view schema,
                                  const model::Connection& conn);
Result<QueryResult> drop_schema(const Context& ctx, std::string_view database, std::string_view schema,
                                const model::Connection& conn);

}  // namespace lumio::db
