// The postgres implementation of the SQL dialect contract. Stateless.
#pragma once

#include "db/dialect.hpp"

namespace lumio::db {

class PostgresDialect final : public Dialect {
 public:
  Result<std::string> dsn(const model::Connection& conn, std::string_view database) const override;
  std::string default_database(const model::Connection& conn) const override;
  std::string driver_name() const override;
  model::Engine engine() const override;

  Result<std::vector<Column>> list_columns(const Context& ctx, sql::Pool& pool,
                                           const TableRef& ref) const override;
  Result<std::vector<Database>> list_databases(const Context& ctx, sql::Pool& pool,
                                               const model::Connection& conn) const override;
  Result<std::vector<std::string>> list_primary_keys(const Context& ctx, sql::Pool& pool,
                                                     const TableRef& ref) const override;
  Result<std::vector<std::string>> list_schemas(const Context& ctx, sql::Pool& pool,
                                                std::string_view database) const override;
  Result<std::vector<Table>> list_tables(const Context& ctx, sql::Pool& pool,
                                         const TableRef& ref) const override;

  std::string placeholder(int n) const override;
  std::string quote(std::string_view identifier) const override;
  std::string schema_of(const TableRef& ref) const override;

  Result<ViewDefinition> table_definition(const Context& ctx, sql::Pool& pool,
                                          const TableRef& ref) const override;
  Result<ViewDefinition> view_definition(const Context& ctx, sql::Pool& pool,
                                         const TableRef& ref) const override;
  Result<std::string> row_source(const Context& ctx, sql::Pool& pool, const TableRef& ref) const override;
};

}  // namespace lumio::db
