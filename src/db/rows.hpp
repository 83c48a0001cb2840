// Table data editing: paging, sorting and filtering a table's rows, and
// inserting, updating and deleting single rows, with the builders that write
// their SQL.
//
// Generated statements quote every identifier with the dialect, qualify the
// table with qualified(), and bind every value through the dialect's
// placeholders; only the user's filter is inserted as text (it is SQL by
// design, and the drivers run exactly one statement per call, so a filter
// cannot carry a second one). Updates and deletes locate the row by its
// primary key and refuse tables without one; each runs in a transaction of
// its own that is rolled back when the server reports more than one changed
// row. Pages, counts and edits name the table through Dialect::row_source, so
// on PostgreSQL they see only the table's own rows, never those of tables
// inheriting from it. Pages have a fixed order whenever the table has a
// primary key, so paging neither repeats nor skips rows.
//
// Blocking: the operations run catalog queries and one statement (two for a
// page; an edit's within BEGIN and COMMIT) on the service's pool within ctx. Failures: the plain texts below
// (kind Client), or statement errors carrying the generated statement.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"
#include "db/sql_service.hpp"
#include "sql/value.hpp"

namespace lumio::db {

// Column name to bound value; std::map keeps the names in byte order, the
// order every builder uses.
using RowValues = std::map<std::string, sql::Value>;
// The table's columns by name.
using ColumnMap = std::map<std::string, Column>;

// One page of a table.
struct RowPage {
  QueryResult result;  // kind "rows"
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::int64_t> total;  // rows matching the filter; omitted when absent
};
void to_json(nlohmann::json& j, const RowPage& v);
void to_json(nlohmann::ordered_json& j, const RowPage& v);

// What the data grid asks for.
struct RowQuery {
  std::string database;
  std::string schema;
  std::string table;
  std::int64_t page = 1;        // 0 or less: 1
  std::int64_t page_size = 100; // 0 or less: 20; above 1000: 1000
  std::string order_by;         // empty: primary-key order; must name a column exactly
  bool descending = false;
  std::string filter;           // SQL condition; empty: none
  // A filter is the user's SQL: the page and the count then run as user SQL
  // (run_user_sql), in a read-only transaction when writes are refused.
  Writes filter_writes = Writes::Allowed;
};

// A statement and its arguments, in placeholder order.
struct BuiltStatement {
  std::string sql;
  sql::Args args;
};

// The table's columns (primary keys marked) and its primary-key column names
// in column order.
struct ColumnMeta {
  ColumnMap columns;
  std::vector<std::string> primary_keys;
};

Result<ColumnMeta> column_meta(const Context& ctx, const SQLService& service, const TableRef& ref);

// The page statement, then the count with the same filter. A sort column
// that is not exactly one of the table's columns fails with "排序列 %s 不存在".
// Runs the catalog queries for the sort column, the primary key and
// row_source before the page.
// Without a filter both run on the shared pool; with one, on a user session
// (see RowQuery::filter_writes).
Result<RowPage> select_rows(const Context& ctx, const SQLService& service, const RowQuery& query);

Result<QueryResult> insert_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& values);
// `keys` must hold a value for every primary-key column; other entries are
// ignored. No matching row is a success with affected 0. Runs through
// exec_row_edit.
Result<QueryResult> update_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& keys,
                               const RowValues& values);
Result<QueryResult> delete_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& keys);

// Runs a row UPDATE or DELETE in a transaction of its own on the pool and
// commits it when the server reports at most one changed row. More is
// rolled back and fails (kind Client) with
// "该操作会影响 %d 行（按主键应只有 1 行），已回滚，数据未作修改":
// an edit of one grid row must never change others. MySQL counts changed
// rows (a row set to the values it already has is not counted) and cannot
// roll back tables of a non-transactional engine (MyISAM). Other failures
// are statement errors carrying the statement.
Result<QueryResult> exec_row_edit(const Context& ctx, sql::Pool& pool, const BuiltStatement& statement);

// `source` below is the table as Dialect::row_source writes it.

// "SELECT * FROM source [WHERE filter] [ORDER BY ...] LIMIT p1 OFFSET p2"
// with the arguments page size and offset. ORDER BY: the sort column
// (ASC|DESC) when given, then the primary-key columns in key order, each
// ASC, leaving out the sort column; a table without a key and without a
// sort column is read in the server's order.
BuiltStatement build_select(const Dialect& dialect, std::string_view source, std::string_view filter,
                            std::string_view order_by, bool descending,
                            const std::vector<std::string>& primary_keys, std::int64_t page_size,
                            std::int64_t offset);
// "SELECT COUNT(*) FROM source [WHERE filter]", no arguments.
std::string build_count(std::string_view source, std::string_view filter);
// Names in byte order, each a column of the table (else unknown_column);
// no values: "没有需要写入的字段".
Result<BuiltStatement> build_insert(const Dialect& dialect, const TableRef& ref, const ColumnMap& columns,
                                    const RowValues& values);
// Assignments numbered from 1, the key condition numbered after them;
// arguments: new values in name order, then key values in key-name order.
Result<BuiltStatement> build_update(const Dialect& dialect, std::string_view source, const ColumnMap& columns,
                                    const RowValues& values, const RowValues& keys);
Result<BuiltStatement> build_delete(const Dialect& dialect, std::string_view source, const ColumnMap& columns,
                                    const RowValues& keys);
// The key condition "a = pk+1 AND b = pk+2 ..." (k = first_number) and its
// arguments; a null key is bound as null and so matches no row.
Result<BuiltStatement> build_where(const Dialect& dialect, const ColumnMap& columns, const RowValues& keys,
                                   int first_number);

// "列 %s 不存在。可用列: %s" with the table's column names in byte order
// (the first 30, then "..."), joined by ", ". Kind Client.
Error unknown_column(std::string_view name, const ColumnMap& columns);

// The bound form of a request's "keys" or "values" object: null, booleans
// and strings as they are; a number as its text exactly as written (a
// binary node holds a number's source text, as the api's exact decoding
// keeps it); an object or array as compact JSON (keys in byte order, <, >
// and & as \u003c, \u003e, \u0026). Null or absent reads as no values;
// anything but an object fails (kind Client).
Result<RowValues> normalize_row_values(const nlohmann::ordered_json& object);

}  // namespace lumio::db
