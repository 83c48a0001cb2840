// The SQL dialect contract: everything that differs between MySQL and
// PostgreSQL (reaching the server, quoting names, placeholders, the schema a
// table lives in, reading the catalog) and the records in which catalog
// information travels to the web client.
//
// Dialects are stateless singletons: dialect_for hands out pointers to
// process-wide instances that are safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/connection.hpp"
#include "model/engine.hpp"

namespace lumio::sql {
class Pool;
class Rows;
}  // namespace lumio::sql

namespace lumio::db {

// Names an object; never sent as JSON.
struct TableRef {
  std::string database;  // MySQL: same as schema; PostgreSQL: the pool's database
  std::string schema;    // may be empty
  std::string table;     // table or view name

  // database "." schema "." table, leaving out the empty parts before the
  // table; no quoting, no trimming. For messages only.
  std::string qualified_name() const;
};

struct Database {
  std::string name;
  std::string owner;           // PostgreSQL; omitted when empty
  std::string charset;         // MySQL; omitted when empty
  int index = 0;               // Redis logical database; omitted when 0
  std::int64_t key_count = 0;  // Redis; omitted when 0
};

struct Table {
  std::string name;
  std::string schema;
  std::string type;  // "table", "view", "materialized_view", "foreign_table", "other"
  std::int64_t rows = 0;
  std::string engine;   // MySQL storage engine; omitted when empty
  std::string comment;  // omitted when empty
};

struct Column {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::string default_value;  // JSON "default"; omitted when empty
  std::string comment;        // omitted when empty
  bool primary_key = false;
  int position = 0;  // 1-based
};

struct ViewDefinition {
  std::string name;
  std::string schema;
  std::string type;  // "view", "table", "materialized_view"
  std::string definition;
};

void to_json(nlohmann::json& j, const Database& v);
void to_json(nlohmann::ordered_json& j, const Database& v);
void to_json(nlohmann::json& j, const Table& v);
void to_json(nlohmann::ordered_json& j, const Table& v);
void to_json(nlohmann::json& j, const Column& v);
void to_json(nlohmann::ordered_json& j, const Column& v);
void to_json(nlohmann::json& j, const ViewDefinition& v);
void to_json(nlohmann::ordered_json& j, const ViewDefinition& v);

// The contract both dialects implement. Catalog operations run one fixed
// query on the pool under ctx, binding the reference's parts as arguments;
// they block on the network and fail with statement errors carrying the
// catalog query (ErrorKind::Statement, field "statement").
class Dialect {
 public:
  virtual ~Dialect() = default;

  // The driver's connection text for the saved connection and database.
  virtual Result<std::string> dsn(const model::Connection& conn, std::string_view database) const = 0;
  // The database to use when a request names none.
  virtual std::string default_database(const model::Connection& conn) const = 0;
  // The driver name for sql::open.
  virtual std::string driver_name() const = 0;
  virtual model::Engine engine() const = 0;

  virtual Result<std::vector<Column>> list_columns(const Context& ctx, sql::Pool& pool,
                                                   const TableRef& ref) const = 0;
  virtual Result<std::vector<Database>> list_databases(const Context& ctx, sql::Pool& pool,
                                                       const model::Connection& conn) const = 0;
  virtual Result<std::vector<std::string>> list_primary_keys(const Context& ctx, sql::Pool& pool,
                                                             const TableRef& ref) const = 0;
  virtual Result<std::vector<std::string>> list_schemas(const Context& ctx, sql::Pool& pool,
                                                        std::string_view database) const = 0;
  // The reference's table part plays no role.
  virtual Result<std::vector<Table>> list_tables(const Context& ctx, sql::Pool& pool,
                                                 const TableRef& ref) const = 0;

  // Placeholder for the 1-based argument number n.
  virtual std::string placeholder(int n) const = 0;
  // The identifier in the dialect's quotes, inner quote characters doubled.
  virtual std::string quote(std::string_view identifier) const = 0;
  // The schema that qualifies the table in SQL text.
  virtual std::string schema_of(const TableRef& ref) const = 0;

  virtual Result<ViewDefinition> table_definition(const Context& ctx, sql::Pool& pool,
                                                  const TableRef& ref) const = 0;
  virtual Result<ViewDefinition> view_definition(const Context& ctx, sql::Pool& pool,
                                                 const TableRef& ref) const = 0;

  // The table as the data grid's SELECT, COUNT, UPDATE and DELETE name it, so
  // that a page shows, and an edit reaches, only the rows stored in that very
  // table. MySQL: qualified(), no query. PostgreSQL: "ONLY " + qualified()
  // when other tables inherit from it (their rows would otherwise show up in
  // its pages and be changed by its edits), else qualified(); a partitioned
  // table keeps every row in its partitions and is never read with ONLY.
  virtual Result<std::string> row_source(const Context& ctx, sql::Pool& pool, const TableRef& ref) const = 0;
};

// The dialect of an SQL engine; any other engine fails (ErrorKind::Invalid)
// with "%s 不支持 SQL 方言" filled with its display name. The pointer is to a
// process-wide instance and never dangles.
Result<const Dialect*> dialect_for(const model::Engine& engine);

// The table reference as written into SQL text: quoted schema "." quoted
// table, or the quoted table alone when schema_of (trimmed) is empty. The
// table name is quoted untrimmed.
std::string qualified(const Dialect& dialect, const TableRef& ref);

// key=value pairs joined by "&", keys and values percent-encoded, in the
// map's (sorted) key order.
std::string encode_query(const std::map<std::string, std::string>& params);

}  // namespace lumio::db
