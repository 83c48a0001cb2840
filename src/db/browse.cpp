/*
 * Resolves the name parts a caller passes into one TableRef and hands it, with the service's pool
 * handle, to the service's dialect, which supplies the catalog data. A blank database falls back
 * to the service's own, while a blank schema is passed on empty. Operations on a single object
 * refuse an empty table name before the dialect is called. Most results pass through unchanged;
 * the column list is the exception, being put together from two dialect calls.
 */
#include "db/browse.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace lumio::db {

TableRef normalize_ref(const SQLService& service, std::string_view database, std::string_view schema,
                       std::string_view table) {
  std::string db = text::trimmed(database);
  // The test follows the trim, so a database of only spaces also falls back. With a bound database
  // "shop", the parts "  ", "" and " orders " give {"shop", "", "orders"}.
  if (db.empty()) db = service.database();
  return TableRef{std::move(db), text::trimmed(schema), text::trimmed(table)};
}

Result<std::vector<Database>> list_databases(const Context& ctx, const SQLService& service,
                                             const model::Connection& conn) {
  return service.dialect().list_databases(ctx, service.handle(), conn);
}

Result<std::vector<std::string>> list_schemas(const Context& ctx, const SQLService& service,
                                              std::string_view database) {
  std::string db = text::trimmed(database);
  if (db.empty()) db = service.database();
  return service.dialect().list_schemas(ctx, service.handle(), db);
}

Result<std::vector<Table>> list_tables(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table) {
  return service.dialect().list_tables(ctx, service.handle(), normalize_ref(service, database, schema, table));
}

Result<std::vector<Column>> list_columns(const Context& ctx, const SQLService& service, std::string_view database,
                                         std::string_view schema, std::string_view table) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  // Tested on the trimmed name, so a table of only spaces is refused here too and costs no query.
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  auto columns = service.dialect().list_columns(ctx, service.handle(), ref);
  if (!columns) return fail(columns.error());
  // Asked only once the columns were read. A failure here fails the whole call, so a caller never
  // gets columns whose key flags are merely unset.
  auto keys = service.dialect().list_primary_keys(ctx, service.handle(), ref);
  if (!keys) return fail(keys.error());
  // Overwrites the flag on each column, whatever the dialect left there. Composite keys need no
  // special case: keys {a, b} over columns a, b, c give true, true, false.
  for (auto& column : *columns)
    column.primary_key = std::find(keys->begin(), keys->end(), column.name) != keys->end();
  return columns;
}

Result<ViewDefinition> view_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "视图名不能为空");
  return service.dialect().view_definition(ctx, service.handle(), ref);
}

Result<ViewDefinition> table_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                        std::string_view schema, std::string_view table) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  return service.dialect().table_definition(ctx, service.handle(), ref);
}

}  // namespace lumio::db
