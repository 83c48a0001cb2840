// Schema browsing: the object tree (databases, schemas, tables and views,
// columns) and the DDL viewer, read through the service's dialect.
//
// Blocking: every operation runs catalog queries on the service's pool within
// ctx. Failures: the plain texts below (kind Client), the dialect's own
// messages, or statement errors carrying the catalog query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

// The reference an operation works on: the database given when it is not
// blank, else the service's bound database; schema and table trimmed.
TableRef normalize_ref(const SQLService& service, std::string_view database, std::string_view schema,
                       std::string_view table);

// The dialect's database list (the pool of the connection's default database
// serves it).
Result<std::vector<Database>> list_databases(const Context& ctx, const SQLService& service,
                                             const model::Connection& conn);
// Schemas of the database given (trimmed) or of the bound one.
Result<std::vector<std::string>> list_schemas(const Context& ctx, const SQLService& service,
                                              std::string_view database);
// Tables and views; the table part plays no role.
Result<std::vector<Table>> list_tables(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table);
// Columns in ordinal order, primary_key set for names equal (case included)
// to a primary-key column. A missing table gives an empty list. An empty
// table fails with "表名不能为空".
Result<std::vector<Column>> list_columns(const Context& ctx, const SQLService& service, std::string_view database,
                                         std::string_view schema, std::string_view table);
// An empty table fails with "视图名不能为空".
Result<ViewDefinition> view_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table);
// An empty table fails with "表名不能为空".
Result<ViewDefinition> table_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                        std::string_view schema, std::string_view table);

}  // namespace lumio::db
