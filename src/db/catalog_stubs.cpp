// Placeholders for the catalog queries of both dialects until they are
// written; each fails plainly so a caller never mistakes it for an empty
// catalog.
#include "db/mysql.hpp"
#include "db/postgres.hpp"

namespace lumio::db {

namespace {
// T cannot be deduced from the argument, so each caller names the value type of the Result it
// returns. The dialect is passed only for its engine's name.
template <class T>
Result<T> not_built(const Dialect& d) {
  // Kind Internal keeps this apart from the Client errors that browsing returns for an empty table
  // name.
  return fail(ErrorKind::Internal, d.engine().display_name() + " 目录查询尚未实现");
}
}  // namespace

// The free list_columns in browse.cpp returns this error at once and does not go on to ask for the
// primary keys.
Result<std::vector<Column>> MysqlDialect::list_columns(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<std::vector<Column>>(*this);
}
// The parameters stay unnamed because none is used: the error comes back without a query being
// sent.
Result<std::vector<Database>> MysqlDialect::list_databases(const Context&, sql::Pool&,
                                                           const model::Connection&) const {
  return not_built<std::vector<Database>>(*this);
}
// Names returned from here are compared with the column names by exact equality, so both lists
// must spell them alike, case included.
Result<std::vector<std::string>> MysqlDialect::list_primary_keys(const Context&, sql::Pool&,
                                                                 const TableRef&) const {
  return not_built<std::vector<std::string>>(*this);
}
// Called through browse.cpp, the reference has its database already filled in from the service
// when the caller gave none, and its table may be empty.
Result<std::vector<Table>> MysqlDialect::list_tables(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<std::vector<Table>>(*this);
}
Result<ViewDefinition> MysqlDialect::table_definition(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<ViewDefinition>(*this);
}
Result<ViewDefinition> MysqlDialect::view_definition(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<ViewDefinition>(*this);
}

// read_columns fits this return type, provided the query selects name, type, nullable, default,
// comment and position in that order.
Result<std::vector<Column>> PostgresDialect::list_columns(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<std::vector<Column>>(*this);
}
Result<std::vector<Database>> PostgresDialect::list_databases(const Context&, sql::Pool&,
                                                              const model::Connection&) const {
  return not_built<std::vector<Database>>(*this);
}
Result<std::vector<std::string>> PostgresDialect::list_primary_keys(const Context&, sql::Pool&,
                                                                    const TableRef&) const {
  return not_built<std::vector<std::string>>(*this);
}
// The unnamed string is the database name, which browse.cpp has trimmed and defaulted before the
// call.
Result<std::vector<std::string>> PostgresDialect::list_schemas(const Context&, sql::Pool&,
                                                               std::string_view) const {
  return not_built<std::vector<std::string>>(*this);
}
Result<std::vector<Table>> PostgresDialect::list_tables(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<std::vector<Table>>(*this);
}
Result<ViewDefinition> PostgresDialect::table_definition(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<ViewDefinition>(*this);
}
// Views and tables share the ViewDefinition result type; browse.cpp has refused an empty name
// before either is reached.
Result<ViewDefinition> PostgresDialect::view_definition(const Context&, sql::Pool&, const TableRef&) const {
  return not_built<ViewDefinition>(*this);
}

}  // namespace lumio::db
