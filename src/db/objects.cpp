#include "db/objects.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "db/browse.hpp"
#include "db/catalog.hpp"
#include "db/export_mysql.hpp"
#include "db/export_postgres.hpp"
#include "db/structure.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const SchemaObject& v) {
  j = Json{{"kind", v.kind}, {"name", v.name}};
  if (!v.table.empty()) j["table"] = v.table;
  if (!v.detail.empty()) j["detail"] = v.detail;
}

void to_json(Json& j, const ObjectDefinition& v) {
  j = Json{{"kind", v.kind}, {"name", v.name}, {"schema", v.schema}, {"table", v.table}, {"definition", v.definition}};
}

namespace {

Error missing(std::string_view name) { return Error(ErrorKind::Client, fmt::format("{} 不存在", name)); }

constexpr std::string_view kMysqlTableTriggers =
    "SELECT t.TRIGGER_NAME, CONCAT(t.ACTION_TIMING, ' ', t.EVENT_MANIPULATION)\n"
    "FROM information_schema.TRIGGERS t\n"
    "WHERE t.TRIGGER_SCHEMA = ? AND t.EVENT_OBJECT_TABLE = ?\n"
    "ORDER BY t.ACTION_TIMING, t.EVENT_MANIPULATION, t.ACTION_ORDER";

constexpr std::string_view kMysqlPartitions =
    "SELECT p.PARTITION_NAME, TRIM(CONCAT(COALESCE(p.PARTITION_METHOD, ''), ' ',\n"
    "  COALESCE(p.PARTITION_DESCRIPTION, '')))\n"
    "FROM information_schema.PARTITIONS p\n"
    "WHERE p.TABLE_SCHEMA = ? AND p.TABLE_NAME = ? AND p.PARTITION_NAME IS NOT NULL\n"
    "ORDER BY p.PARTITION_ORDINAL_POSITION";

// The tables, views and materialized views of the schema as the tree has
// always listed them.
Status add_relations(const Context& ctx, const SQLService& service, std::string_view database, std::string_view schema,
                     std::vector<SchemaObject>& out) {
  auto tables = list_tables(ctx, service, database, schema, "");
  if (!tables) return fail(tables.error());
  for (const char* kind : {"table", "view", "materialized_view"}) {
    for (const auto& t : *tables) {
      const std::string type = t.type == "foreign_table" ? "table" : t.type;
      if (type == kind) out.push_back(SchemaObject{type, t.name, "", t.comment});
    }
  }
  return {};
}

// A name the catalog wrote with format('%I.%I') without its schema, unquoted
// (%I quotes only a name that needs it, so the schema may come either way).
std::string bare_name(const PgSchemaObjects& s, const std::string& qualified_name, bool unquote) {
  std::string bare = qualified_name;
  for (const std::string& prefix : {s.quoted_schema + ".", s.schema + "."}) {
    if (qualified_name.starts_with(prefix)) {
      bare = qualified_name.substr(prefix.size());
      break;
    }
  }
  if (!unquote || bare.size() < 2 || bare.front() != '"' || bare.back() != '"') return bare;
  std::string plain;
  for (std::size_t i = 1; i + 1 < bare.size(); ++i) {
    plain += bare[i];
    if (bare[i] == '"') ++i;
  }
  return plain;
}

// The tree's name of a PostgreSQL routine: its signature without the schema.
std::string routine_name(const PgSchemaObjects& s, const PgRoutine& r) { return bare_name(s, r.signature, false); }
std::string sequence_name(const PgSchemaObjects& s, const PgSchemaSequence& q) {
  return bare_name(s, q.sequence.name, true);
}
std::string type_name(const PgSchemaObjects& s, const PgType& t) { return bare_name(s, t.qualified, true); }

Result<PgSchemaObjects> read_schema(const Context& ctx, const SQLService& service, std::string_view schema,
                                    std::string_view table) {
  const std::string name = service.dialect().schema_of(TableRef{"", std::string(schema), ""});
  std::set<std::string> wanted;
  if (!table.empty()) wanted.insert(std::string(table));
  return read_postgres_schema(ctx, service, name, wanted);
}

std::string pg_kind_word(char kind) {
  switch (kind) {
    case 'p': return "primary key";
    case 'u': return "unique";
    case 'x': return "exclude";
    case 'i': return "index";
    default: return "";
  }
}

}  // namespace

Result<std::vector<SchemaObject>> list_schema_objects(const Context& ctx, const SQLService& service,
                                                      std::string_view database, std::string_view schema) {
  std::vector<SchemaObject> out;
  if (auto st = add_relations(ctx, service, database, schema, out); !st) return fail(st.error());
  if (is_mysql_dialect(service.dialect())) {
    const TableRef ref = normalize_ref(service, database, schema, "");
    const std::string db = service.dialect().schema_of(ref);
    std::set<std::string> tables;
    for (const auto& o : out)
      if (o.kind == "table") tables.insert(o.name);
    auto programs = read_mysql_programs(ctx, service, db, tables);
    if (!programs) return fail(programs.error());
    for (const char* kind : {"FUNCTION", "PROCEDURE"}) {
      for (const auto& p : programs->routines)
        if (p.kind == kind) out.push_back(SchemaObject{text::to_lower_ascii(kind), p.name, "", ""});
    }
    for (const auto& p : programs->triggers) out.push_back(SchemaObject{"trigger", p.name, p.table, p.table});
    for (const auto& p : programs->events) out.push_back(SchemaObject{"event", p.name, "", ""});
    return out;
  }
  auto s = read_schema(ctx, service, schema, "");
  if (!s) return fail(s.error());
  for (const char kind : {'f', 'p'}) {
    for (const auto& r : s->routines) {
      const bool procedure = r.kind == 'p';
      if (procedure == (kind == 'p'))
        out.push_back(SchemaObject{procedure ? "procedure" : "function", routine_name(*s, r), "", ""});
    }
  }
  for (const auto& o : s->objects)
    if (o.kind == 't') out.push_back(SchemaObject{"trigger", o.name, o.relation, o.relation});
  for (const auto& q : s->sequences)
    out.push_back(SchemaObject{"sequence", sequence_name(*s, q), "", q.owner_name.empty() ? "" : q.owner_name});
  for (const auto& t : s->types) {
    const std::string kind = t.kind == 'e' ? "enum" : t.kind == 'd' ? "domain" : t.kind == 'c' ? "composite" : "range";
    out.push_back(SchemaObject{"type", type_name(*s, t), "", kind});
  }
  return out;
}

Result<std::vector<SchemaObject>> list_table_objects(const Context& ctx, const SQLService& service,
                                                     std::string_view database, std::string_view schema,
                                                     std::string_view table) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  const Dialect& d = service.dialect();
  std::vector<SchemaObject> out;
  auto columns = list_columns(ctx, service, database, schema, table);
  if (!columns) return fail(columns.error());
  for (const auto& c : *columns)
    out.push_back(SchemaObject{"column", c.name, ref.table, c.data_type + (c.nullable ? "" : " NOT NULL")});

  if (is_mysql_dialect(d)) {
    auto design = load_table_design(ctx, service, ref);
    if (!design) return fail(design.error());
    const TableDesign& t = design->design;
    if (!t.primary_key.empty())
      out.push_back(SchemaObject{"index", "PRIMARY", ref.table, "primary key (" + fmt::format("{}", fmt::join(t.primary_key, ", ")) + ")"});
    for (const auto& i : t.indexes)
      out.push_back(SchemaObject{"index", i.name, ref.table,
                                 std::string(i.unique ? "unique " : "") + "(" + fmt::format("{}", fmt::join(i.columns, ", ")) + ")"});
    for (const auto& f : t.foreign_keys)
      out.push_back(SchemaObject{"foreign_key", f.name, ref.table, "→ " + f.ref_table});
    const sql::Args args{d.schema_of(ref), ref.table};
    for (const auto& [query, kind] : {std::pair{kMysqlTableTriggers, "trigger"}, {kMysqlPartitions, "partition"}}) {
      auto st = each_row(ctx, service.handle(), query, args, [&](const sql::Rows& rows) -> Status {
        SchemaObject o{kind, "", ref.table, ""};
        if (auto s = rows.scan(o.name, o.detail); !s) return s;
        out.push_back(std::move(o));
        return {};
      });
      if (!st) return fail(st.error());
    }
    return out;
  }

  auto s = read_schema(ctx, service, ref.schema, ref.table);
  if (!s) return fail(s.error());
  for (const auto& o : s->objects) {
    if (o.relation != ref.table) continue;
    if (o.kind == 'p' || o.kind == 'u' || o.kind == 'x' || o.kind == 'i')
      out.push_back(SchemaObject{"index", o.name, ref.table, pg_kind_word(o.kind)});
  }
  for (const auto& o : s->objects)
    if (o.relation == ref.table && o.kind == 'f') out.push_back(SchemaObject{"foreign_key", o.name, ref.table, o.definition});
  for (const auto& o : s->objects)
    if (o.relation == ref.table && o.kind == 't') out.push_back(SchemaObject{"trigger", o.name, ref.table, ""});
  for (const auto& r : s->relations)
    if (r.parent_name == ref.table) out.push_back(SchemaObject{"partition", r.name, ref.table, r.bound});
  return out;
}

Result<std::string> postgres_routine_signature(const Context& ctx, const SQLService& service, std::string_view schema,
                                               std::string_view name) {
  auto s = read_schema(ctx, service, schema, "");
  if (!s) return fail(s.error());
  for (const auto& r : s->routines)
    if (routine_name(*s, r) == name) return r.signature;
  return fail(missing(name));
}

namespace {

Result<std::string> mysql_definition(const Context& ctx, const SQLService& service, const TableRef& ref,
                                     const std::string& kind, const std::string& name) {
  const Dialect& d = service.dialect();
  const std::string db = d.schema_of(ref);
  if (kind == "function" || kind == "procedure" || kind == "trigger" || kind == "event") {
    std::set<std::string> tables;
    if (!ref.table.empty()) tables.insert(ref.table);
    auto programs = read_mysql_programs(ctx, service, db, tables);
    if (!programs) return fail(programs.error());
    const auto& list = kind == "trigger" ? programs->triggers : kind == "event" ? programs->events : programs->routines;
    for (const auto& p : list)
      if (p.name == name && text::iequals_ascii(p.kind, kind)) return p.definition;
    return fail(missing(name));
  }
  if (kind == "partition") {
    auto def = d.table_definition(ctx, service.handle(), ref);
    if (!def) return fail(def.error());
    return def->definition;
  }
  auto design = load_table_design(ctx, service, ref);
  if (!design) return fail(design.error());
  const TableDesign& t = design->design;
  if (kind == "index") {
    if (name == "PRIMARY" && !t.primary_key.empty())
      return "ALTER TABLE " + qualified(d, ref) + " ADD PRIMARY KEY (" + fmt::format("{}", fmt::join(t.primary_key, ", ")) + ")";
    for (const auto& i : t.indexes)
      if (i.name == name) return create_index_statement(d, ref, i);
  }
  if (kind == "foreign_key") {
    for (const auto& f : t.foreign_keys)
      if (f.name == name) return create_foreign_key_statement(d, ref, f);
  }
  return fail(missing(name));
}

Result<std::string> postgres_definition(const Context& ctx, const SQLService& service, const TableRef& ref,
                                        const std::string& kind, const std::string& name) {
  const Dialect& d = service.dialect();
  auto s = read_schema(ctx, service, ref.schema, (kind == "partition" || kind == "index" || kind == "foreign_key" ||
                                                  kind == "trigger") ? ref.table : "");
  if (!s) return fail(s.error());
  const std::string table = qualified(d, ref);
  if (kind == "function" || kind == "procedure") {
    for (const auto& r : s->routines)
      if (routine_name(*s, r) == name) return strip_statement_end(r.definition) + ";";
  } else if (kind == "trigger") {
    for (const auto& o : s->objects)
      if (o.kind == 't' && o.name == name && (ref.table.empty() || o.relation == ref.table)) return o.definition + ";";
  } else if (kind == "sequence") {
    for (const auto& q : s->sequences) {
      if (sequence_name(*s, q) != name) continue;
      std::string text = create_sequence_statement(q.sequence);
      text += q.sequence.last_value ? fmt::format("\n-- 当前值：{}", *q.sequence.last_value) : "\n-- 当前值：尚未使用";
      if (!q.owner.empty()) text += "\n-- 属于列：" + q.owner + "." + d.quote(q.sequence.column);
      return text;
    }
  } else if (kind == "type") {
    for (const auto& t : s->types)
      if (type_name(*s, t) == name) return t.definition + ";";
  } else if (kind == "index" || kind == "foreign_key") {
    for (const auto& o : s->objects) {
      if (o.relation != ref.table || o.name != name) continue;
      if (o.kind == 'i') return strip_statement_end(o.definition) + ";";
      const bool key = o.kind == 'p' || o.kind == 'u' || o.kind == 'x';
      if ((kind == "index" && key) || (kind == "foreign_key" && o.kind == 'f'))
        return "ALTER TABLE " + table + " ADD CONSTRAINT " + d.quote(o.name) + " " + o.definition + ";";
    }
  } else if (kind == "partition") {
    for (const auto& r : s->relations)
      if (r.name == name && !r.parent.empty()) return "CREATE TABLE " + r.qualified + " PARTITION OF " + r.parent + "\n" + r.bound + ";";
  }
  return fail(missing(name));
}

}  // namespace

Result<ObjectDefinition> object_definition(const Context& ctx, const SQLService& service, std::string_view database,
                                           std::string_view schema, std::string_view kind, std::string_view name,
                                           std::string_view table) {
  static const std::set<std::string, std::less<>> kKinds{"table",    "view",     "materialized_view", "function",
                                                        "procedure", "trigger",  "sequence",          "type",
                                                        "event",     "index",    "foreign_key",       "partition"};
  const std::string object = text::trimmed(name);
  if (kKinds.count(kind) == 0) return fail(ErrorKind::Client, fmt::format("不支持的对象类型：{}", kind));
  if (object.empty()) return fail(ErrorKind::Client, "对象名不能为空");
  const std::string k(kind);
  if (k == "table" || k == "view" || k == "materialized_view") {
    auto def = db::table_definition(ctx, service, database, schema, object);
    if (!def) return fail(def.error());
    return ObjectDefinition{k, object, def->schema, "", std::move(def->definition)};
  }
  TableRef ref = normalize_ref(service, database, schema, table);
  // A MySQL partition's definition is its table's (the PARTITION BY clause).
  auto text = is_mysql_dialect(service.dialect()) ? mysql_definition(ctx, service, ref, k, object)
                                          : postgres_definition(ctx, service, ref, k, object);
  if (!text) return fail(text.error());
  return ObjectDefinition{k, object, service.dialect().schema_of(ref), ref.table, std::move(*text)};
}

}  // namespace lumio::db
