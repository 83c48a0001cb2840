#include "db/postgres.hpp"

#include <map>

#include "base/host.hpp"
#include "base/text.hpp"
#include "db/address.hpp"
#include "db/catalog.hpp"
#include "db/exec.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

// The URI's host and port. libpq percent-decodes the host, so the zone of a
// link-local IPv6 literal ("fe80::1%eth0") travels as "%25".
std::string uri_host_port(const model::Connection& conn) {
  const std::string host = dial_host(conn);
  if (!net::is_ipv6_literal(host)) return host_port(conn);
  std::string escaped;
  for (const char c : host) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  return "[" + escaped + "]:" + std::to_string(dial_port(conn));
}
// Where Debian keeps the bundle of the system's trusted CAs, for
// verification without a CA of the connection's own (libpq 15 has no
// "sslrootcert=system").
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The connection's TLS settings, which win over saved parameters of the
// same names; with TLS off the saved parameters stay as they are. PEM texts
// travel as parameters of the driver's own ("lumio-tls-*"), which it turns
// into files for libpq. "required" sends no CA: libpq would verify with one.
void add_tls_params(const tls::Settings& t, std::map<std::string, std::string>& params) {
  if (t.mode == tls::Mode::Off) return;
  params["sslmode"] = t.mode == tls::Mode::Required ? "require" : std::string(tls::mode_name(t.mode));
  for (const char* k : {"sslrootcert", "sslcert", "sslkey", "lumio-tls-ca", "lumio-tls-cert", "lumio-tls-key"}) {
    params.erase(k);
  }
  if (tls::verifies(t.mode)) {
    if (t.ca_cert.empty()) {
      params["sslrootcert"] = kSystemCaBundle;
    } else {
      params["lumio-tls-ca"] = t.ca_cert;
    }
  }
  if (!t.client_cert.empty()) params["lumio-tls-cert"] = t.client_cert;
  if (!t.client_key.empty()) params["lumio-tls-key"] = t.client_key;
}

}  // namespace

// postgres://user[:password]@host:port/database?params. Blanks are encoded
// as %20 rather than "+": libpq decodes only %XX escapes.
Result<std::string> PostgresDialect::dsn(const model::Connection& conn, std::string_view database) const {
  std::map<std::string, std::string> params{{"application_name", "lumio"}, {"connect_timeout", "10"}};
  if (conn.params.find("sslmode") == conn.params.end()) params["sslmode"] = "disable";
  for (const auto& [k, v] : conn.params) {
    std::string key = text::trimmed(k), value = text::trimmed(v);
    if (!key.empty() && !value.empty()) params.insert_or_assign(std::move(key), std::move(value));
  }
  add_tls_params(conn.tls, params);
  // Through a tunnel the socket directory is the host, and the saved
  // parameters may not send the driver anywhere else.
  if (!conn.via_socket.empty()) {
    for (const char* key : {"host", "hostaddr", "port"}) params.erase(key);
  }
  std::string user = text::trimmed(conn.username);
  if (user.empty()) user = "postgres";
  std::string db = text::trimmed(database);
  if (db.empty()) db = default_database(conn);

  std::string out = "postgres://" + text::percent_encode(user);
  if (!conn.password.empty()) out += ":" + text::percent_encode(conn.password);
  out += "@" + (conn.via_socket.empty() ? uri_host_port(conn)
                                         : text::percent_encode(conn.via_socket) + ":" + std::to_string(dial_port(conn)));
  out += "/" + text::percent_encode(db) + "?" + encode_query(params);
  return out;
}

std::string PostgresDialect::default_database(const model::Connection& conn) const {
  std::string db = conn.effective_database();
  return db.empty() ? "postgres" : db;
}

std::string PostgresDialect::driver_name() const { return "postgres"; }

model::Engine PostgresDialect::engine() const { return model::Engine::postgres(); }

std::string PostgresDialect::placeholder(int n) const { return "$" + std::to_string(n); }

std::string PostgresDialect::quote(std::string_view identifier) const {
  std::string out = "\"";
  for (const char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string PostgresDialect::schema_of(const TableRef& ref) const {
  std::string schema = text::trimmed(ref.schema);
  return schema.empty() ? "public" : schema;
}

// ------------------------------------------------------------------ catalog

namespace {

constexpr std::string_view kListDatabases =
    "SELECT d.datname::text, pg_get_userbyid(d.datdba)::text\n"
    "FROM pg_database d\n"
    "WHERE d.datistemplate = false AND d.datallowconn = true\n"
    "ORDER BY d.datname";

constexpr std::string_view kListSchemas =
    "SELECT n.nspname::text\n"
    "FROM pg_namespace n\n"
    "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')\n"
    "  AND n.nspname NOT LIKE 'pg_temp%'\n"
    "  AND n.nspname NOT LIKE 'pg_toast_temp%'\n"
    "  AND (\n"
    "    pg_get_userbyid(n.nspowner)::text = CURRENT_USER::text\n"
    "    OR (n.nspowner = (SELECT oid FROM pg_roles WHERE rolname = 'pg_database_owner')\n"
    "        AND EXISTS (\n"
    "          SELECT 1 FROM pg_database d\n"
    "          WHERE d.datname::text = current_database()::text\n"
    "            AND pg_get_userbyid(d.datdba)::text = CURRENT_USER::text\n"
    "        ))\n"
    "  )\n"
    "ORDER BY n.nspname";

constexpr std::string_view kListTables =
    "SELECT n.nspname::text, c.relname::text,\n"
    "  CASE c.relkind\n"
    "    WHEN 'r' THEN 'table'\n"
    "    WHEN 'p' THEN 'table'\n"
    "    WHEN 'v' THEN 'view'\n"
    "    WHEN 'm' THEN 'materialized_view'\n"
    "    WHEN 'f' THEN 'foreign_table'\n"
    "    ELSE 'other'\n"
    "  END,\n"
    "  CASE WHEN c.reltuples < 0 THEN 0 ELSE c.reltuples::bigint END,\n"
    "  COALESCE(obj_description(c.oid, 'pg_class'), '')\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname::text = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f')\n"
    "ORDER BY c.relname";

constexpr std::string_view kListColumns =
    "SELECT a.attname::text,\n"
    "  format_type(a.atttypid, a.atttypmod),\n"
    "  NOT a.attnotnull,\n"
    "  COALESCE(pg_get_expr(ad.adbin, ad.adrelid), ''),\n"
    "  COALESCE(col_description(a.attrelid, a.attnum), ''),\n"
    "  a.attnum::int\n"
    "FROM pg_attribute a\n"
    "JOIN pg_class c ON c.oid = a.attrelid\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
    "WHERE n.nspname::text = $1 AND c.relname::text = $2\n"
    "  AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

constexpr std::string_view kListPrimaryKeys =
    "SELECT kcu.column_name::text\n"
    "FROM information_schema.table_constraints tc\n"
    "JOIN information_schema.key_column_usage kcu\n"
    "  ON kcu.constraint_name = tc.constraint_name\n"
    " AND kcu.table_schema = tc.table_schema\n"
    " AND kcu.table_name = tc.table_name\n"
    "WHERE tc.constraint_type = 'PRIMARY KEY'\n"
    "  AND tc.table_schema::text = $1\n"
    "  AND tc.table_name::text = $2\n"
    "ORDER BY kcu.ordinal_position";

constexpr std::string_view kViewDefinition =
    "SELECT c.relkind::text, COALESCE(pg_get_viewdef(c.oid), '')\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname::text = $1 AND c.relname::text = $2\n"
    "  AND c.relkind IN ('v', 'm')";

constexpr std::string_view kObjectKind =
    "SELECT c.relkind::text, c.oid::bigint\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname::text = $1 AND c.relname::text = $2";

constexpr std::string_view kTableColumns =
    "SELECT a.attname::text,\n"
    "  format_type(a.atttypid, a.atttypmod),\n"
    "  a.attnotnull,\n"
    "  COALESCE(pg_get_expr(d.adbin, d.adrelid), ''),\n"
    "  COALESCE(col_description(a.attrelid, a.attnum), '')\n"
    "FROM pg_attribute a\n"
    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum\n"
    "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

constexpr std::string_view kTableConstraints =
    "SELECT con.conname::text, pg_get_constraintdef(con.oid)\n"
    "FROM pg_constraint con\n"
    "WHERE con.conrelid = $1::oid AND con.contype IN ('p', 'u', 'f', 'c', 'x')\n"
    "ORDER BY con.contype, con.conname";

constexpr std::string_view kTableIndexes =
    "SELECT pg_get_indexdef(i.indexrelid)\n"
    "FROM pg_index i\n"
    "WHERE i.indrelid = $1::oid\n"
    "  AND NOT EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conindid = i.indexrelid)\n"
    "ORDER BY i.indexrelid";

// True for an ordinary or foreign table that other tables inherit from.
// Partitions also appear in pg_inherits, under their partitioned table
// (relkind 'p'), which the kind test leaves out.
constexpr std::string_view kHasInheritors =
    "SELECT EXISTS (\n"
    "  SELECT 1 FROM pg_class c\n"
    "  JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "  JOIN pg_inherits i ON i.inhparent = c.oid\n"
    "  WHERE n.nspname::text = $1 AND c.relname::text = $2 AND c.relkind IN ('r', 'f'))";

constexpr std::string_view kTableComment = "SELECT COALESCE(obj_description($1::oid, 'pg_class'), '')";

// One column line of a rebuilt CREATE TABLE.
struct PgColumn {
  std::string name;
  std::string definition;  // without indentation
  std::string comment;     // empty when none
};

Result<std::vector<PgColumn>> table_columns(const Context& ctx, sql::Pool& pool, const PostgresDialect& dialect,
                                            std::int64_t oid) {
  std::vector<PgColumn> out;
  auto st = each_row(ctx, pool, kTableColumns, {oid}, [&](const sql::Rows& rows) -> Status {
    std::string name, type, def, comment;
    bool not_null = false;
    if (auto s = rows.scan(name, type, not_null, def, comment); !s) return s;
    std::string line = dialect.quote(name) + " " + type;
    if (not_null) line += " NOT NULL";
    if (!def.empty()) line += " DEFAULT " + def;
    out.push_back({std::move(name), std::move(line), std::move(comment)});
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::string>> table_constraints(const Context& ctx, sql::Pool& pool,
                                                   const PostgresDialect& dialect, std::int64_t oid) {
  std::vector<std::string> out;
  auto st = each_row(ctx, pool, kTableConstraints, {oid}, [&](const sql::Rows& rows) -> Status {
    std::string name, def;
    if (auto s = rows.scan(name, def); !s) return s;
    out.push_back("  CONSTRAINT " + dialect.quote(name) + " " + def);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::string>> table_indexes(const Context& ctx, sql::Pool& pool, std::int64_t oid) {
  std::vector<std::string> out;
  auto st = each_row(ctx, pool, kTableIndexes, {oid}, [&](const sql::Rows& rows) -> Status {
    std::string def;
    if (auto s = rows.scan(def); !s) return s;
    out.push_back(strip_statement_end(def));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

Result<std::vector<Database>> PostgresDialect::list_databases(const Context& ctx, sql::Pool& pool,
                                                              const model::Connection&) const {
  std::vector<Database> out;
  out.reserve(8);
  auto st = each_row(ctx, pool, kListDatabases, {}, [&](const sql::Rows& rows) -> Status {
    Database d;
    if (auto s = rows.scan(d.name, d.owner); !s) return s;
    out.push_back(std::move(d));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::string>> PostgresDialect::list_schemas(const Context& ctx, sql::Pool& pool,
                                                               std::string_view) const {
  auto rows = pool.query(ctx, kListSchemas, {});
  if (!rows) return fail(wrap_error(std::string(kListSchemas), rows.error()));
  return scan_strings(*rows);
}

Result<std::vector<Table>> PostgresDialect::list_tables(const Context& ctx, sql::Pool& pool,
                                                        const TableRef& ref) const {
  std::vector<Table> out;
  out.reserve(32);
  auto st = each_row(ctx, pool, kListTables, {schema_of(ref)}, [&](const sql::Rows& rows) -> Status {
    Table t;
    if (auto s = rows.scan(t.schema, t.name, t.type, t.rows, t.comment); !s) return s;
    out.push_back(std::move(t));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Column>> PostgresDialect::list_columns(const Context& ctx, sql::Pool& pool,
                                                          const TableRef& ref) const {
  return read_columns(ctx, pool, kListColumns, {schema_of(ref), ref.table});
}

Result<std::vector<std::string>> PostgresDialect::list_primary_keys(const Context& ctx, sql::Pool& pool,
                                                                    const TableRef& ref) const {
  return read_strings(ctx, pool, kListPrimaryKeys, {schema_of(ref), ref.table});
}

Result<ViewDefinition> PostgresDialect::view_definition(const Context& ctx, sql::Pool& pool,
                                                        const TableRef& ref) const {
  const std::string schema = schema_of(ref);
  std::string kind, body;
  auto st = pool.query_row(ctx, kViewDefinition, {schema, ref.table}).scan(kind, body);
  if (!st && st.error().kind() == ErrorKind::NoRows)
    return fail(ErrorKind::Client, ref.qualified_name() + " 不是视图");
  if (!st) return fail(wrap_error(std::string(kViewDefinition), st.error()));
  const bool materialized = kind == "m";
  body = std::string(text::trim_space(strip_statement_end(body)));
  std::string definition = std::string(materialized ? "CREATE MATERIALIZED VIEW" : "CREATE OR REPLACE VIEW") + " " +
                           qualified(*this, ref) + " AS\n" + body + ";";
  return ViewDefinition{ref.table, schema, materialized ? "materialized_view" : "view", std::move(definition)};
}

// PostgreSQL prints no DDL for a table, so the script is rebuilt from the
// catalogs: columns, constraints, comments, and the indexes no constraint
// owns (a primary key's index is carried by its constraint line).
Result<ViewDefinition> PostgresDialect::table_definition(const Context& ctx, sql::Pool& pool,
                                                         const TableRef& ref) const {
  const std::string schema = schema_of(ref);
  std::string kind;
  std::int64_t oid = 0;
  auto st = pool.query_row(ctx, kObjectKind, {schema, ref.table}).scan(kind, oid);
  if (!st && st.error().kind() == ErrorKind::NoRows) return fail(ErrorKind::Client, ref.qualified_name() + " 不存在");
  if (!st) return fail(wrap_error(std::string(kObjectKind), st.error()));
  if (kind == "v" || kind == "m") return view_definition(ctx, pool, ref);

  auto columns = table_columns(ctx, pool, *this, oid);
  if (!columns) return fail(columns.error());
  auto constraints = table_constraints(ctx, pool, *this, oid);
  if (!constraints) return fail(constraints.error());
  auto indexes = table_indexes(ctx, pool, oid);
  if (!indexes) return fail(indexes.error());
  std::string comment;
  if (auto c = pool.query_row(ctx, kTableComment, {oid}).scan(comment); !c)
    return fail(wrap_error(std::string(kTableComment), c.error()));

  const std::string name = qualified(*this, ref);
  std::string lines;
  auto add_line = [&](const std::string& line) {
    if (!lines.empty()) lines += ",\n";
    lines += line;
  };
  for (const auto& col : *columns) add_line("  " + col.definition);
  for (const auto& line : *constraints) add_line(line);

  std::string text = "CREATE TABLE " + name + " (\n" + lines + "\n);";
  if (!comment.empty()) text += "\n\nCOMMENT ON TABLE " + name + " IS " + string_literal(comment) + ";";
  for (const auto& col : *columns) {
    if (col.comment.empty()) continue;
    text += "\nCOMMENT ON COLUMN " + name + "." + quote(col.name) + " IS " + string_literal(col.comment) + ";";
  }
  for (const auto& index : *indexes) text += "\n\n" + index + ";";
  return ViewDefinition{ref.table, schema, "table", std::move(text)};
}

Result<std::string> PostgresDialect::row_source(const Context& ctx, sql::Pool& pool, const TableRef& ref) const {
  bool inherited = false;
  if (auto st = pool.query_row(ctx, kHasInheritors, {schema_of(ref), ref.table}).scan(inherited); !st)
    return fail(wrap_error(std::string(kHasInheritors), st.error()));
  return (inherited ? "ONLY " : "") + qualified(*this, ref);
}

}  // namespace lumio::db
