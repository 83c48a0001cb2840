#include "db/mysql.hpp"

#include <map>

#include "base/text.hpp"
#include "db/address.hpp"
#include "db/catalog.hpp"
#include "db/exec.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

// mysql://user[:password]@host:port/[database]?params — every component
// percent-encoded, so any byte in a password or database name survives.
// Settings of our own come first in the map; a saved parameter of the same
// name replaces them, like any other client option the operator chooses.
Result<std::string> MysqlDialect::dsn(const model::Connection& conn, std::string_view database) const {
  std::map<std::string, std::string> params{{"timeout", "10s"}};
  for (const auto& [k, v] : conn.params) {
    std::string key = text::trimmed(k), value = text::trimmed(v);
    if (!key.empty() && !value.empty()) params.insert_or_assign(std::move(key), std::move(value));
  }
  // The connection's TLS settings win over parameters of the same names.
  if (conn.tls.mode != tls::Mode::Off) {
    params["tls"] = std::string(tls::mode_name(conn.tls.mode));
    for (const auto& [k, v] : {std::pair{"tls-ca", &conn.tls.ca_cert}, {"tls-cert", &conn.tls.client_cert},
                               {"tls-key", &conn.tls.client_key}}) {
      if (v->empty() || (k == std::string_view("tls-ca") && !tls::verifies(conn.tls.mode))) {
        params.erase(k);
      } else {
        params[k] = *v;
      }
    }
  } else {
    for (const char* k : {"tls", "tls-ca", "tls-cert", "tls-key"}) params.erase(k);
  }
  // Where the driver connects is ours to say: a saved parameter never
  // points it at a local socket.
  params.erase("unix_socket");
  if (!conn.via_socket.empty()) params["unix_socket"] = conn.via_socket;
  const std::string user = text::trimmed(conn.username);
  std::string out = "mysql://";
  if (!user.empty() || !conn.password.empty()) {
    out += text::percent_encode(user);
    if (!conn.password.empty()) out += ":" + text::percent_encode(conn.password);
    out += "@";
  }
  out += host_port(conn);
  out += "/" + text::percent_encode(text::trimmed(database));
  out += "?" + encode_query(params);
  return out;
}

std::string MysqlDialect::default_database(const model::Connection& conn) const {
  return conn.effective_database();
}

std::string MysqlDialect::driver_name() const { return "mysql"; }

model::Engine MysqlDialect::engine() const { return model::Engine::mysql(); }

std::string MysqlDialect::placeholder(int) const { return "?"; }

std::string MysqlDialect::quote(std::string_view identifier) const {
  std::string out = "`";
  for (const char c : identifier) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string MysqlDialect::schema_of(const TableRef& ref) const {
  std::string schema = text::trimmed(ref.schema);
  return schema.empty() ? text::trimmed(ref.database) : schema;
}

// MySQL has no table inheritance: a table's rows are its own.
Result<std::string> MysqlDialect::row_source(const Context&, sql::Pool&, const TableRef& ref) const {
  return qualified(*this, ref);
}

Result<std::vector<std::string>> MysqlDialect::list_schemas(const Context&, sql::Pool&,
                                                            std::string_view database) const {
  // A MySQL database is its own only schema: nothing to ask the server.
  if (text::trim_space(database).empty()) return std::vector<std::string>{};
  return std::vector<std::string>{std::string(database)};
}

// ------------------------------------------------------------------ catalog

namespace {

constexpr std::string_view kListDatabases =
    "SELECT s.SCHEMA_NAME, COALESCE(s.DEFAULT_CHARACTER_SET_NAME, '')\n"
    "FROM information_schema.SCHEMATA s\n"
    "WHERE s.SCHEMA_NAME NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')\n"
    "ORDER BY s.SCHEMA_NAME";

constexpr std::string_view kListTables =
    "SELECT t.TABLE_SCHEMA, t.TABLE_NAME,\n"
    "  CASE t.TABLE_TYPE WHEN 'VIEW' THEN 'view' ELSE 'table' END,\n"
    "  COALESCE(t.TABLE_ROWS, 0),\n"
    "  COALESCE(t.ENGINE, ''),\n"
    "  COALESCE(t.TABLE_COMMENT, '')\n"
    "FROM information_schema.TABLES t\n"
    "WHERE t.TABLE_SCHEMA = ?\n"
    "ORDER BY t.TABLE_NAME";

constexpr std::string_view kListColumns =
    "SELECT c.COLUMN_NAME,\n"
    "  c.COLUMN_TYPE,\n"
    "  (c.IS_NULLABLE = 'YES'),\n"
    "  COALESCE(c.COLUMN_DEFAULT, ''),\n"
    "  COALESCE(c.COLUMN_COMMENT, ''),\n"
    "  c.ORDINAL_POSITION\n"
    "FROM information_schema.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

constexpr std::string_view kListPrimaryKeys =
    "SELECT kcu.COLUMN_NAME\n"
    "FROM information_schema.TABLE_CONSTRAINTS tc\n"
    "JOIN information_schema.KEY_COLUMN_USAGE kcu\n"
    "  ON kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
    " AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA\n"
    " AND kcu.TABLE_NAME = tc.TABLE_NAME\n"
    "WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    "  AND tc.TABLE_SCHEMA = ?\n"
    "  AND tc.TABLE_NAME = ?\n"
    "ORDER BY kcu.ORDINAL_POSITION";

constexpr std::string_view kObjectKind =
    "SELECT t.TABLE_TYPE FROM information_schema.TABLES t\n"
    "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?";

// The object's TABLE_TYPE ("BASE TABLE", "VIEW", "SYSTEM VIEW", ...).
Result<std::string> object_kind(const Context& ctx, sql::Pool& pool, const std::string& schema,
                                const TableRef& ref) {
  std::string kind;
  auto st = pool.query_row(ctx, kObjectKind, {schema, ref.table}).scan(kind);
  if (!st && st.error().kind() == ErrorKind::NoRows) return fail(ErrorKind::Client, ref.qualified_name() + " 不存在");
  if (!st) return fail(wrap_error(std::string(kObjectKind), st.error()));
  return kind;
}

struct ShowCreate {
  std::string statement;
  std::string column;           // "Create View" or "Create Table"
  std::string missing_column;   // message when the column is absent
  std::string missing_row;      // message when no row came back
};

// The text of the named column of a SHOW CREATE statement's first row,
// exactly as the server sent it (empty when it is not text).
Result<std::string> show_create(const Context& ctx, sql::Pool& pool, const ShowCreate& show) {
  auto rows = pool.query(ctx, show.statement, {});
  if (!rows) return fail(wrap_error(show.statement, rows.error()));
  std::optional<std::size_t> index;
  const auto& columns = rows->columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (text::iequals_ascii(columns[i], show.column)) index = i;
  }
  if (!index) return fail(ErrorKind::Client, show.missing_column);
  if (!rows->next()) {
    if (rows->err()) return fail(wrap_error(show.statement, *rows->err()));
    return fail(ErrorKind::Client, show.missing_row);
  }
  auto row = scan_row(*rows, columns.size());
  if (!row) return fail(wrap_error(show.statement, row.error()));
  rows->close();
  const auto* text = (*row)[*index].get_if<std::string>();
  return text ? *text : std::string();
}

}  // namespace

Result<std::vector<Database>> MysqlDialect::list_databases(const Context& ctx, sql::Pool& pool,
                                                           const model::Connection&) const {
  std::vector<Database> out;
  out.reserve(8);
  auto st = each_row(ctx, pool, kListDatabases, {}, [&](const sql::Rows& rows) -> Status {
    Database d;
    if (auto s = rows.scan(d.name, d.charset); !s) return s;
    out.push_back(std::move(d));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Table>> MysqlDialect::list_tables(const Context& ctx, sql::Pool& pool,
                                                     const TableRef& ref) const {
  std::vector<Table> out;
  out.reserve(32);
  auto st = each_row(ctx, pool, kListTables, {schema_of(ref)}, [&](const sql::Rows& rows) -> Status {
    Table t;
    if (auto s = rows.scan(t.schema, t.name, t.type, t.rows, t.engine, t.comment); !s) return s;
    out.push_back(std::move(t));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Column>> MysqlDialect::list_columns(const Context& ctx, sql::Pool& pool,
                                                       const TableRef& ref) const {
  return read_columns(ctx, pool, kListColumns, {schema_of(ref), ref.table});
}

Result<std::vector<std::string>> MysqlDialect::list_primary_keys(const Context& ctx, sql::Pool& pool,
                                                                 const TableRef& ref) const {
  return read_strings(ctx, pool, kListPrimaryKeys, {schema_of(ref), ref.table});
}

Result<ViewDefinition> MysqlDialect::view_definition(const Context& ctx, sql::Pool& pool,
                                                     const TableRef& ref) const {
  const std::string schema = schema_of(ref);
  auto kind = object_kind(ctx, pool, schema, ref);
  if (!kind) return fail(kind.error());
  const std::string name = ref.qualified_name();
  if (!text::iequals_ascii(*kind, "VIEW")) return fail(ErrorKind::Client, name + " 不是视图");
  auto text = show_create(ctx, pool,
                          {"SHOW CREATE VIEW " + qualified(*this, ref), "Create View",
                           "未能定位 " + name + " 的建视图语句", "未能读取 " + name + " 的视图定义"});
  if (!text) return fail(text.error());
  return ViewDefinition{ref.table, schema, "view", std::move(*text)};
}

Result<ViewDefinition> MysqlDialect::table_definition(const Context& ctx, sql::Pool& pool,
                                                      const TableRef& ref) const {
  const std::string schema = schema_of(ref);
  auto kind = object_kind(ctx, pool, schema, ref);
  if (!kind) return fail(kind.error());
  if (text::iequals_ascii(*kind, "VIEW")) return view_definition(ctx, pool, ref);
  const std::string name = ref.qualified_name();
  auto text = show_create(ctx, pool,
                          {"SHOW CREATE TABLE " + qualified(*this, ref), "Create Table",
                           "未能定位 " + name + " 的建表语句", "未能读取 " + name + " 的建表语句"});
  if (!text) return fail(text.error());
  return ViewDefinition{ref.table, schema, "table", strip_statement_end(*text) + ";"};
}

}  // namespace lumio::db
