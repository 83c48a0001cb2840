#include "db/structure.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/catalog.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

using Json = nlohmann::ordered_json;

namespace {

// ------------------------------------------------------------------ MySQL

constexpr std::string_view kMysqlTable =
    "SELECT t.TABLE_TYPE, COALESCE(t.ENGINE, ''), COALESCE(t.TABLE_COLLATION, ''),\n"
    "  COALESCE(c.CHARACTER_SET_NAME, ''), COALESCE(t.TABLE_COMMENT, '')\n"
    "FROM information_schema.TABLES t\n"
    "LEFT JOIN information_schema.COLLATIONS c ON c.COLLATION_NAME = t.TABLE_COLLATION\n"
    "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?";

// MariaDB shows a literal default quoted and an explicit NULL default as the
// word NULL; no default at all is SQL NULL.
constexpr std::string_view kMysqlColumns =
    "SELECT c.COLUMN_NAME, c.COLUMN_TYPE, (c.IS_NULLABLE = 'YES'), COALESCE(c.COLUMN_DEFAULT, ''),\n"
    "  COALESCE(c.COLLATION_NAME, ''), COALESCE(c.EXTRA, ''), COALESCE(c.COLUMN_COMMENT, '')\n"
    "FROM information_schema.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

constexpr std::string_view kMysqlIndexes =
    "SELECT s.INDEX_NAME, s.NON_UNIQUE, COALESCE(s.COLUMN_NAME, ''), COALESCE(s.INDEX_TYPE, '')\n"
    "FROM information_schema.STATISTICS s\n"
    "WHERE s.TABLE_SCHEMA = ? AND s.TABLE_NAME = ?\n"
    "ORDER BY s.INDEX_NAME <> 'PRIMARY', s.INDEX_NAME, s.SEQ_IN_INDEX";

constexpr std::string_view kMysqlForeignKeys =
    "SELECT k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME,\n"
    "  k.REFERENCED_COLUMN_NAME, r.DELETE_RULE, r.UPDATE_RULE\n"
    "FROM information_schema.KEY_COLUMN_USAGE k\n"
    "JOIN information_schema.REFERENTIAL_CONSTRAINTS r\n"
    "  ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME\n"
    " AND r.TABLE_NAME = k.TABLE_NAME\n"
    "WHERE k.TABLE_SCHEMA = ? AND k.TABLE_NAME = ? AND k.REFERENCED_TABLE_NAME IS NOT NULL\n"
    "ORDER BY k.CONSTRAINT_NAME, k.ORDINAL_POSITION";

// "on update current_timestamp()" → "current_timestamp()".
std::string mysql_on_update(std::string_view extra) {
  const std::string lower = text::to_lower_ascii(extra);
  const auto at = lower.find("on update ");
  if (at == std::string::npos) return "";
  return text::trimmed(extra.substr(at + 10));
}

Status load_mysql(const Context& ctx, const SQLService& service, const TableRef& ref, TableDesign& d) {
  sql::Pool& pool = service.handle();
  const Dialect& dialect = service.dialect();
  const std::string schema = dialect.schema_of(ref);
  const sql::Args args{schema, ref.table};
  std::string type;
  auto st = pool.query_row(ctx, kMysqlTable, args).scan(type, d.engine, d.collation, d.charset, d.comment);
  if (!st && st.error().kind() == ErrorKind::NoRows)
    return fail(ErrorKind::Client, fmt::format("表 {} 不存在", ref.qualified_name()));
  if (!st) return fail(wrap_error(std::string(kMysqlTable), st.error()));
  if (type == "VIEW") return fail(ErrorKind::Client, fmt::format("{} 是视图，不能编辑表结构", ref.qualified_name()));

  st = each_row(ctx, pool, kMysqlColumns, args, [&](const sql::Rows& rows) -> Status {
    DesignColumn c;
    std::string extra;
    if (auto s = rows.scan(c.name, c.type, c.nullable, c.default_value, c.collation, extra, c.comment); !s) return s;
    c.original = c.name;
    if (c.default_value == "NULL") c.default_value.clear();
    if (c.collation == d.collation) c.collation.clear();
    c.auto_increment = text::to_lower_ascii(extra).find("auto_increment") != std::string::npos;
    c.on_update = mysql_on_update(extra);
    d.columns.push_back(std::move(c));
    return {};
  });
  if (!st) return st;
  st = each_row(ctx, pool, kMysqlIndexes, args, [&](const sql::Rows& rows) -> Status {
    std::string name, column, method;
    std::int64_t non_unique = 1;
    if (auto s = rows.scan(name, non_unique, column, method); !s) return s;
    if (name == "PRIMARY") {
      d.primary_key.push_back(column);
      return {};
    }
    // Full-text and spatial indexes stay outside the model: a save never touches them.
    if (method != "BTREE" && method != "HASH") return {};
    if (d.indexes.empty() || d.indexes.back().original != name) {
      DesignIndex index;
      index.name = index.original = name;
      index.unique = non_unique == 0;
      index.method = method;
      d.indexes.push_back(std::move(index));
    }
    d.indexes.back().columns.push_back(column);
    return {};
  });
  if (!st) return st;
  return each_row(ctx, pool, kMysqlForeignKeys, args, [&](const sql::Rows& rows) -> Status {
    std::string name, column, ref_schema, ref_table, ref_column, on_delete, on_update;
    if (auto s = rows.scan(name, column, ref_schema, ref_table, ref_column, on_delete, on_update); !s) return s;
    if (d.foreign_keys.empty() || d.foreign_keys.back().original != name) {
      DesignForeignKey fk;
      fk.name = fk.original = name;
      fk.ref_schema = ref_schema == schema ? "" : ref_schema;
      fk.ref_table = ref_table;
      fk.on_delete = on_delete;
      fk.on_update = on_update;
      d.foreign_keys.push_back(std::move(fk));
    }
    d.foreign_keys.back().columns.push_back(column);
    d.foreign_keys.back().ref_columns.push_back(ref_column);
    return {};
  });
}

// ------------------------------------------------------------------ PostgreSQL

constexpr std::string_view kPgTable =
    "SELECT c.oid::bigint, c.relkind::text, COALESCE(obj_description(c.oid, 'pg_class'), '')\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname::text = $1 AND c.relname::text = $2";

constexpr std::string_view kPgColumns =
    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull,\n"
    "  COALESCE(pg_get_expr(ad.adbin, ad.adrelid), ''), a.attidentity::text,\n"
    "  COALESCE(col_description(a.attrelid, a.attnum), '')\n"
    "FROM pg_attribute a\n"
    "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
    "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

// Column lists travel as JSON arrays: a name may hold any character.
#define LUMIO_PG_NAMES(keys, rel)                                                                      \
  "COALESCE((SELECT json_agg(a.attname ORDER BY k.o)::text FROM unnest(" keys ") WITH ORDINALITY k(n, o)" \
  " JOIN pg_attribute a ON a.attrelid = " rel " AND a.attnum = k.n), '[]')"

constexpr std::string_view kPgConstraints =
    "SELECT con.conname::text, con.contype::text, " LUMIO_PG_NAMES("con.conkey", "con.conrelid") ",\n"
    "  COALESCE(fn.nspname::text, ''), COALESCE(fc.relname::text, ''),\n"
    "  " LUMIO_PG_NAMES("con.confkey", "con.confrelid") ",\n"
    "  con.confdeltype::text, con.confupdtype::text\n"
    "FROM pg_constraint con\n"
    "LEFT JOIN pg_class fc ON fc.oid = con.confrelid\n"
    "LEFT JOIN pg_namespace fn ON fn.oid = fc.relnamespace\n"
    "WHERE con.conrelid = $1::oid AND con.contype IN ('p', 'u', 'f')\n"
    "ORDER BY con.contype, con.conname";

constexpr std::string_view kPgIndexes =
    "SELECT ic.relname::text, i.indisunique, am.amname::text, " LUMIO_PG_NAMES("i.indkey::int2[]", "i.indrelid") "\n"
    "FROM pg_index i\n"
    "JOIN pg_class ic ON ic.oid = i.indexrelid\n"
    "JOIN pg_am am ON am.oid = ic.relam\n"
    "WHERE i.indrelid = $1::oid AND i.indexprs IS NULL AND i.indpred IS NULL\n"
    "  AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid AND k.contype IN ('p', 'u', 'x'))\n"
    "ORDER BY ic.relname";

#undef LUMIO_PG_NAMES

std::vector<std::string> json_names(const std::string& text) {
  std::vector<std::string> out;
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string pg_rule(const std::string& code) {
  if (code == "r") return "RESTRICT";
  if (code == "c") return "CASCADE";
  if (code == "n") return "SET NULL";
  if (code == "d") return "SET DEFAULT";
  return "";  // 'a': NO ACTION, the default
}

Status load_postgres(const Context& ctx, const SQLService& service, const TableRef& ref, TableDesign& d) {
  sql::Pool& pool = service.handle();
  const std::string schema = service.dialect().schema_of(ref);
  std::int64_t oid = 0;
  std::string kind;
  auto st = pool.query_row(ctx, kPgTable, {schema, ref.table}).scan(oid, kind, d.comment);
  if (!st && st.error().kind() == ErrorKind::NoRows)
    return fail(ErrorKind::Client, fmt::format("表 {} 不存在", ref.qualified_name()));
  if (!st) return fail(wrap_error(std::string(kPgTable), st.error()));
  if (kind != "r" && kind != "p")
    return fail(ErrorKind::Client, fmt::format("{} 不是表，不能编辑表结构", ref.qualified_name()));

  st = each_row(ctx, pool, kPgColumns, {oid}, [&](const sql::Rows& rows) -> Status {
    DesignColumn c;
    std::string identity;
    if (auto s = rows.scan(c.name, c.type, c.nullable, c.default_value, identity, c.comment); !s) return s;
    c.original = c.name;
    c.auto_increment = identity == "a" || identity == "d";
    c.identity_always = identity == "a";
    d.columns.push_back(std::move(c));
    return {};
  });
  if (!st) return st;
  st = each_row(ctx, pool, kPgConstraints, {oid}, [&](const sql::Rows& rows) -> Status {
    std::string name, type, columns, ref_schema, ref_table, ref_columns, on_delete, on_update;
    if (auto s = rows.scan(name, type, columns, ref_schema, ref_table, ref_columns, on_delete, on_update); !s) return s;
    if (type == "p") {
      d.primary_key = json_names(columns);
      d.primary_key_name = name;
    } else if (type == "u") {
      DesignIndex index;
      index.name = index.original = name;
      index.columns = json_names(columns);
      index.unique = true;
      index.constraint = true;
      d.indexes.push_back(std::move(index));
    } else {
      DesignForeignKey fk;
      fk.name = fk.original = name;
      fk.columns = json_names(columns);
      fk.ref_schema = ref_schema == schema ? "" : ref_schema;
      fk.ref_table = ref_table;
      fk.ref_columns = json_names(ref_columns);
      fk.on_delete = pg_rule(on_delete);
      fk.on_update = pg_rule(on_update);
      d.foreign_keys.push_back(std::move(fk));
    }
    return {};
  });
  if (!st) return st;
  return each_row(ctx, pool, kPgIndexes, {oid}, [&](const sql::Rows& rows) -> Status {
    DesignIndex index;
    std::string columns;
    if (auto s = rows.scan(index.name, index.unique, index.method, columns); !s) return s;
    index.original = index.name;
    index.columns = json_names(columns);
    if (index.method == "btree") index.method.clear();  // the default: no USING clause
    d.indexes.push_back(std::move(index));
    return {};
  });
}

Result<bool> table_exists(const Context& ctx, const SQLService& service, const TableRef& ref) {
  const Dialect& d = service.dialect();
  const std::string_view query = is_mysql_dialect(d) ? std::string_view(kMysqlTable) : std::string_view(kPgTable);
  auto rows = service.handle().query(ctx, query, {d.schema_of(ref), ref.table});
  if (!rows) return fail(wrap_error(std::string(query), rows.error()));
  const bool found = rows->next();
  if (rows->err()) return fail(wrap_error(std::string(query), *rows->err()));
  rows->close();
  return found;
}

}  // namespace

std::string design_version(const TableDesign& design) {
  const std::string text = Json(design).dump();
  std::uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

Result<LoadedDesign> load_table_design(const Context& ctx, const SQLService& service, const TableRef& ref) {
  if (text::trim_space(ref.table).empty()) return fail(ErrorKind::Client, "表名不能为空");
  LoadedDesign out;
  auto st = is_mysql_dialect(service.dialect()) ? load_mysql(ctx, service, ref, out.design)
                                        : load_postgres(ctx, service, ref, out.design);
  if (!st) return fail(st.error());
  out.version = design_version(out.design);
  return out;
}

Result<bool> table_has_rows(const Context& ctx, const SQLService& service, const TableRef& ref) {
  const std::string query = "SELECT 1 FROM " + qualified(service.dialect(), ref) + " LIMIT 1";
  auto rows = service.handle().query(ctx, query, {});
  if (!rows) return fail(wrap_error(query, rows.error()));
  const bool found = rows->next();
  if (rows->err()) return fail(wrap_error(query, *rows->err()));
  rows->close();
  return found;
}

Result<std::vector<std::string>> plan_structure(const Context& ctx, const SQLService& service, const TableRef& ref,
                                                bool create, std::string_view version, const TableDesign& edited) {
  const Dialect& d = service.dialect();
  if (create) {
    if (text::trim_space(ref.table).empty()) return fail(ErrorKind::Client, "表名不能为空");
    auto exists = table_exists(ctx, service, ref);
    if (!exists) return fail(exists.error());
    if (*exists) return fail(ErrorKind::Client, fmt::format("表 {} 已存在", ref.qualified_name()));
    return create_table_statements(d, ref, edited);
  }
  auto loaded = load_table_design(ctx, service, ref);
  if (!loaded) return fail(loaded.error());
  if (loaded->version != version)
    return fail(ErrorKind::Client,
                fmt::format("表 {} 的结构在加载后已被修改，请重新加载后再编辑", ref.qualified_name()));
  auto statements = alter_table_statements(d, ref, loaded->design, edited);
  if (!statements) return fail(statements.error());
  const auto required = new_required_columns(loaded->design, edited);
  if (!required.empty()) {
    auto rows = table_has_rows(ctx, service, ref);
    if (!rows) return fail(rows.error());
    if (*rows)
      return fail(ErrorKind::Client, fmt::format("表 {} 已有数据，新增的非空列 {} 需要默认值", ref.qualified_name(),
                                                 fmt::join(required, "、")));
  }
  return statements;
}

void to_json(Json& j, const ApplyOutcome& v) {
  Json steps = Json::array();
  for (const auto& s : v.steps) {
    steps.push_back(
        {{"statement", s.statement}, {"status", s.status}, {"error", s.error}, {"duration_ms", s.duration_ms}});
  }
  j = Json{{"applied", v.applied}, {"transactional", v.transactional}, {"steps", std::move(steps)}, {"error", v.error}};
}

ApplyOutcome apply_statements(const Context& ctx, const SQLService& service, const std::vector<std::string>& statements,
                              const std::function<void(const QueryResult&)>& ran) {
  ApplyOutcome out;
  out.transactional = !is_mysql_dialect(service.dialect());
  for (const auto& s : statements) out.steps.push_back(AppliedStep{s, "not_run", "", 0});
  const auto run_all = [&](sql::Execer& on) -> bool {
    for (auto& step : out.steps) {
      auto r = exec_on(ctx, on, step.statement, {});
      if (!r) {
        step.status = "failed";
        step.error = r.error().message();
        out.error = step.error;
        return false;
      }
      step.status = "done";
      step.duration_ms = r->duration_ms;
      if (ran) ran(*r);
    }
    return true;
  };
  if (!out.transactional) {
    out.applied = run_all(service.handle());
    return out;
  }
  auto tx = service.handle().begin(ctx);
  if (!tx) {
    out.error = tx.error().message();
    return out;
  }
  const auto undone = [&] {
    for (auto& step : out.steps)
      if (step.status == "done") step.status = "rolled_back";
  };
  if (!run_all(**tx)) {
    (void)(*tx)->rollback(ctx);
    undone();
    return out;
  }
  if (auto st = (*tx)->commit(ctx); !st) {
    out.error = st.error().message();
    undone();
    return out;
  }
  out.applied = true;
  return out;
}

// ------------------------------------------------------------------ actions

Result<std::string> action_statement(const Dialect& d, const TableRef& where, const ObjectAction& a) {
  const auto unsupported = [&] { return fail(ErrorKind::Client, fmt::format("不支持的操作：{} {}", a.action, a.kind)); };
  if (text::trim_space(a.name).empty()) return fail(ErrorKind::Client, "对象名不能为空");
  const bool mysql = is_mysql_dialect(d);
  const auto in_schema = [&](const std::string& name) {
    return qualified(d, TableRef{where.database, where.schema, name});
  };
  const std::string object = in_schema(a.name);
  const bool relation = a.kind == "table" || a.kind == "view" || a.kind == "materialized_view";
  const std::string relation_word = a.kind == "table" ? "TABLE" : a.kind == "view" ? "VIEW" : "MATERIALIZED VIEW";

  if (a.action == "rename") {
    if (!relation || (mysql && a.kind == "materialized_view")) return unsupported();
    if (text::trim_space(a.new_name).empty()) return fail(ErrorKind::Client, "新名称不能为空");
    if (text::count_runes(a.new_name) > 64) return fail(ErrorKind::Client, "新名称过长（最多 64 个字符）");
    if (mysql) return "RENAME TABLE " + object + " TO " + in_schema(a.new_name);
    return "ALTER " + relation_word + " " + object + " RENAME TO " + d.quote(a.new_name);
  }
  if (a.action == "truncate") {
    if (a.kind != "table") return unsupported();
    return "TRUNCATE TABLE " + object;
  }
  if (a.action == "empty") {
    if (a.kind != "table") return unsupported();
    return "DELETE FROM " + object;
  }
  if (a.action == "create_index") {
    if (text::trim_space(a.table).empty()) return fail(ErrorKind::Client, "表名不能为空");
    TableDesign probe;
    // The index's own checks (name, method, columns present) without a table's columns at hand.
    for (const auto& c : a.index.columns) {
      DesignColumn column;
      column.name = column.original = c;
      column.type = "int";
      probe.columns.push_back(std::move(column));
    }
    probe.indexes.push_back(a.index);
    if (auto st = check_design(d, probe); !st) return fail(st.error());
    return create_index_statement(d, TableRef{where.database, where.schema, a.table}, a.index);
  }
  if (a.action == "drop_index" || (a.action == "drop" && a.kind == "index")) {
    if (mysql) {
      if (text::trim_space(a.table).empty()) return fail(ErrorKind::Client, "表名不能为空");
      return "DROP INDEX " + d.quote(a.name) + " ON " + in_schema(a.table);
    }
    return "DROP INDEX " + object;
  }
  if (a.action != "drop") return unsupported();
  if (relation) {
    if (mysql && a.kind == "materialized_view") return unsupported();
    return "DROP " + relation_word + " " + object;
  }
  if (a.kind == "function" || a.kind == "procedure") {
    const std::string word = a.kind == "function" ? "FUNCTION" : "PROCEDURE";
    if (mysql) return "DROP " + word + " " + object;
    if (a.signature.empty()) return fail(ErrorKind::Client, fmt::format("{} 不存在", a.name));
    return "DROP " + word + " " + a.signature;
  }
  if (a.kind == "trigger") {
    if (mysql) return "DROP TRIGGER " + object;
    if (text::trim_space(a.table).empty()) return fail(ErrorKind::Client, "表名不能为空");
    return "DROP TRIGGER " + d.quote(a.name) + " ON " + in_schema(a.table);
  }
  if (a.kind == "sequence" && !mysql) return "DROP SEQUENCE " + object;
  if (a.kind == "event" && mysql) return "DROP EVENT " + object;
  return unsupported();
}

}  // namespace lumio::db
