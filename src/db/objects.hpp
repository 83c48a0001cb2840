// The schema objects of the connection tree beyond tables: per MySQL database
// or PostgreSQL schema its tables, views, materialized views, functions,
// procedures, triggers, sequences, types and events; per table its columns,
// indexes, foreign keys, triggers and partitions; and each object's
// definition as the server itself prints it (SHOW CREATE …,
// pg_get_functiondef, pg_get_triggerdef, pg_get_indexdef,
// pg_get_constraintdef, a sequence's parameters and current value).
//
// The PostgreSQL readings and MySQL's stored programs come from the export's
// catalog readers (export_postgres.hpp, export_mysql.hpp), so that the tree
// and a backup never disagree about what a schema holds.
//
// Blocking: catalog queries on the service's pool within ctx. Failures:
// plain texts (kind Client) or statement errors carrying the catalog query.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

// One object of the tree.
struct SchemaObject {
  // Schema level: "table", "view", "materialized_view", "function",
  // "procedure", "trigger", "sequence", "type", "event"; table level:
  // "column", "index", "foreign_key", "trigger", "partition".
  std::string kind;
  std::string name;    // a PostgreSQL routine: name(identity arguments)
  std::string table;   // the table a trigger, index or key belongs to; else ""
  std::string detail;  // a short description (a column's type, an index's columns, …); may be ""
};

// {"kind","name","table","detail"}, empty table and detail left out.
void to_json(nlohmann::ordered_json& j, const SchemaObject& v);

struct ObjectDefinition {
  std::string kind;
  std::string name;
  std::string schema;
  std::string table;
  std::string definition;
};

// {"kind","name","schema","table","definition"}
void to_json(nlohmann::ordered_json& j, const ObjectDefinition& v);

// Every object of the database (MySQL) or schema (PostgreSQL; blank:
// "public"), by kind in the order above, then by name.
Result<std::vector<SchemaObject>> list_schema_objects(const Context& ctx, const SQLService& service,
                                                      std::string_view database, std::string_view schema);

// The table's columns, indexes (PostgreSQL key constraints included),
// foreign keys, triggers and partitions. An empty table fails with "表名不能为空".
Result<std::vector<SchemaObject>> list_table_objects(const Context& ctx, const SQLService& service,
                                                     std::string_view database, std::string_view schema,
                                                     std::string_view table);

// The definition of one object of a kind listed above ("table", "view" and
// "materialized_view" through the DDL viewer's readers). `table` names the
// owner of a trigger, index or foreign key. A name the catalog does not hold
// fails with "%s 不存在"; a kind not listed with "不支持的对象类型：%s".
Result<ObjectDefinition> object_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                           std::string_view schema, std::string_view kind, std::string_view name,
                                           std::string_view table);

// PostgreSQL: the quoted, schema-qualified signature ("s"."f"(integer)) of
// the schema's routine shown in the tree as `name`; fails with "%s 不存在".
Result<std::string> postgres_routine_signature(const Context& ctx, const SQLService& service,
                                               std::string_view schema, std::string_view name);

}  // namespace lumio::db
