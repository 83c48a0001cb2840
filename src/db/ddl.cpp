/*
 * Turns an edited table design into the SQL that creates or alters the table, for MySQL and for
 * PostgreSQL. JSON becomes a TableDesign with only its shape checked. The checks then test names,
 * references and SQL fragments before either statement builder writes anything. CREATE is
 * assembled from small clause builders. ALTER compares the loaded design with the edited one,
 * pairing items through `original`, and collects statements in Alter. Nothing is executed here,
 * and the returned statements are meant to run in the order given, because later ones rely on
 * earlier ones.
 */
#include "db/ddl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "db/export_writers.hpp"

namespace lumio::db {

using Json = nlohmann::ordered_json;

// Each branch below has two sides: this engine, and PostgreSQL syntax for whatever is not it.
bool is_mysql_dialect(const Dialect& d) { return d.engine() == model::Engine::mysql(); }

// ------------------------------------------------------------------ JSON

void to_json(Json& j, const TableDesign& v) {
  // The keys written here are the ones design_from_json reads, so a field added on one side needs
  // the other as well, or it is lost on the round trip.
  Json columns = Json::array();
  for (const auto& c : v.columns) {
    columns.push_back({{"name", c.name},
                       {"original", c.original},
                       {"type", c.type},
                       {"nullable", c.nullable},
                       {"default", c.default_value},
                       {"auto_increment", c.auto_increment},
                       {"identity_always", c.identity_always},
                       {"collation", c.collation},
                       {"on_update", c.on_update},
                       {"comment", c.comment}});
  }
  Json indexes = Json::array();
  for (const auto& i : v.indexes) {
    indexes.push_back({{"name", i.name},
                       {"original", i.original},
                       {"columns", i.columns},
                       {"unique", i.unique},
                       {"method", i.method},
                       {"constraint", i.constraint}});
  }
  Json fks = Json::array();
  for (const auto& f : v.foreign_keys) {
    fks.push_back({{"name", f.name},
                   {"original", f.original},
                   {"columns", f.columns},
                   {"ref_schema", f.ref_schema},
                   {"ref_table", f.ref_table},
                   {"ref_columns", f.ref_columns},
                   {"on_delete", f.on_delete},
                   {"on_update", f.on_update}});
  }
  j = Json{{"columns", std::move(columns)},
           {"primary_key", v.primary_key},
           {"primary_key_name", v.primary_key_name},
           {"indexes", std::move(indexes)},
           {"foreign_keys", std::move(fks)},
           {"engine", v.engine},
           {"charset", v.charset},
           {"collation", v.collation},
           {"comment", v.comment}};
}

namespace {

Error shape_error(std::string_view what) { return Error(ErrorKind::Client, fmt::format("表结构格式错误：{}", what)); }

// An absent key and an explicit null both leave `out` as it was, so the struct's own default
// stands. A value of another type is an error and is not converted.
Status read_string(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(shape_error(fmt::format("{} 应为字符串", key)));
  out = it->get<std::string>();
  return {};
}

Status read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(shape_error(fmt::format("{} 应为布尔值", key)));
  out = it->get<bool>();
  return {};
}

// Names are appended to `out`, not assigned. When a later element is not a string the earlier ones
// stay in it, which does no harm here because design_from_json then returns the error instead of
// the design.
Status read_names(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(shape_error(fmt::format("{} 应为字符串数组", key)));
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(shape_error(fmt::format("{} 应为字符串数组", key)));
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Each element of the array member as an object handed to `read`.
template <class Read>
Status read_objects(const Json& obj, const char* key, Read read) {
  // An absent or null array counts as having no elements. The first element that is no object, or
  // that `read` refuses, ends the loop, and the elements before it have already been handed over.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(shape_error(fmt::format("{} 应为数组", key)));
  for (const auto& v : *it) {
    if (!v.is_object()) return fail(shape_error(fmt::format("{} 的元素应为对象", key)));
    if (auto st = read(v); !st) return st;
  }
  return {};
}

}  // namespace

// Checks only the JSON types, and unknown keys are ignored. Empty names, duplicates or references
// to missing columns pass here and are left to check_design.
Result<TableDesign> design_from_json(const Json& j) {
  if (!j.is_object()) return fail(shape_error("应为对象"));
  TableDesign d;
  auto st = read_objects(j, "columns", [&](const Json& o) -> Status {
    DesignColumn c;
    // The first pair fixes the element type for the whole braced list, so the entries must all
    // point to the same type. That is why strings and booleans go through separate loops.
    for (auto [key, field] : {std::pair{"name", &c.name}, {"original", &c.original}, {"type", &c.type},
                              {"default", &c.default_value}, {"collation", &c.collation}, {"on_update", &c.on_update},
                              {"comment", &c.comment}}) {
      if (auto s = read_string(o, key, *field); !s) return s;
    }
    for (auto [key, field] :
         {std::pair{"nullable", &c.nullable}, {"auto_increment", &c.auto_increment}, {"identity_always", &c.identity_always}}) {
      if (auto s = read_bool(o, key, *field); !s) return s;
    }
    d.columns.push_back(std::move(c));
    return {};
  });
  if (!st) return fail(st.error());
  if (auto s = read_names(j, "primary_key", d.primary_key); !s) return fail(s.error());
  // `i` and, further down, `f` are built completely before they are moved into the design, so a
  // failing element is never added half read.
  st = read_objects(j, "indexes", [&](const Json& o) -> Status {
    DesignIndex i;
    for (auto [key, field] : {std::pair{"name", &i.name}, {"original", &i.original}, {"method", &i.method}}) {
      if (auto s = read_string(o, key, *field); !s) return s;
    }
    if (auto s = read_names(o, "columns", i.columns); !s) return s;
    if (auto s = read_bool(o, "unique", i.unique); !s) return s;
    if (auto s = read_bool(o, "constraint", i.constraint); !s) return s;
    d.indexes.push_back(std::move(i));
    return {};
  });
  if (!st) return fail(st.error());
  st = read_objects(j, "foreign_keys", [&](const Json& o) -> Status {
    DesignForeignKey f;
    for (auto [key, field] : {std::pair{"name", &f.name}, {"original", &f.original}, {"ref_schema", &f.ref_schema},
                              {"ref_table", &f.ref_table}, {"on_delete", &f.on_delete}, {"on_update", &f.on_update}}) {
      if (auto s = read_string(o, key, *field); !s) return s;
    }
    if (auto s = read_names(o, "columns", f.columns); !s) return s;
    if (auto s = read_names(o, "ref_columns", f.ref_columns); !s) return s;
    d.foreign_keys.push_back(std::move(f));
    return {};
  });
  if (!st) return fail(st.error());
  for (auto [key, field] : {std::pair{"primary_key_name", &d.primary_key_name}, {"engine", &d.engine},
                            {"charset", &d.charset}, {"collation", &d.collation}, {"comment", &d.comment}}) {
    if (auto s = read_string(j, key, *field); !s) return fail(s.error());
  }
  return d;
}

// ------------------------------------------------------------------ checks

namespace {

// A name of blanks alone counts as empty, but the name itself is not trimmed. The limit counts
// characters, not bytes: 64 Chinese characters pass although they take 192 bytes in UTF-8.
Status check_name(std::string_view label, const std::string& name) {
  if (text::trim_space(name).empty()) return fail(ErrorKind::Client, fmt::format("{}名不能为空", label));
  if (text::count_runes(name) > 64)
    return fail(ErrorKind::Client, fmt::format("{}名过长（最多 64 个字符）：{}", label, name));
  return {};
}

// Names compare as the engine compares them: MySQL column and index names
// ignore case, PostgreSQL's quoted names do not.
std::string name_key(const Dialect& d, std::string_view name) {
  // With MySQL "Id" and "id" give the same key and collide as duplicates; with PostgreSQL they
  // remain two names.
  return is_mysql_dialect(d) ? text::to_lower_ascii(name) : std::string(name);
}

// An empty string passes, because all_of holds for no characters. Callers depend on that: an
// option left unset is valid and its clause is simply not written.
bool is_word(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Changes ASCII letters only and does not depend on the locale, so other bytes of a UTF-8 text
// stay as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The text is trimmed and put in upper case before the lookup, so " set null " is accepted. Blanks
// inside are not collapsed, so "SET  NULL" with two of them is refused. The empty string means
// that no clause is wanted.
Status check_rule(const DesignForeignKey& fk, std::string_view rule) {
  static const std::set<std::string> kRules{"", "RESTRICT", "CASCADE", "SET NULL", "SET DEFAULT", "NO ACTION"};
  if (kRules.count(upper(text::trim_space(rule))) == 0)
    return fail(ErrorKind::Client, fmt::format("外键 {} 的引用动作不受支持：{}", fk.name, rule));
  return {};
}

// An empty method leaves the choice to the server. The cases used for comparison are the ones
// index_method writes, so what is looked up here is also what reaches the statement.
Status check_method(const Dialect& d, const DesignIndex& index) {
  static const std::set<std::string> kMysql{"", "BTREE", "HASH"};
  static const std::set<std::string> kPostgres{"", "btree", "hash", "gin", "gist", "brin", "spgist"};
  const std::string m = text::trimmed(index.method);
  const bool known = is_mysql_dialect(d) ? kMysql.count(upper(m)) > 0 : kPostgres.count(text::to_lower_ascii(m)) > 0;
  if (!known) return fail(ErrorKind::Client, fmt::format("索引 {} 的方法不受支持：{}", index.name, index.method));
  return {};
}

}  // namespace

// Types, defaults and ON UPDATE values go into the statement as SQL text and not as quoted
// literals, so they are scanned byte by byte first. For example decimal(10,2) takes the depth to 1
// and back to 0 and passes, while "int; x" stops at the semicolon. An empty fragment passes.
Status check_sql_fragment(std::string_view what, std::string_view fragment) {
  const auto bad = [&] {
    return fail(ErrorKind::Client, fmt::format("{}不合法：不能含有分号或注释，引号与括号必须成对", what));
  };
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    const char c = fragment[i];
    if (quote != 0) {
      // Inside quotes only the same quote character matters, so 'a;b' is accepted with its
      // semicolon. In 'it''s' the two quotes in the middle are skipped as a pair and the last one
      // closes the literal.
      if (c == quote) {
        if (i + 1 < fragment.size() && fragment[i + 1] == quote) {
          ++i;  // a doubled quote stays inside
        } else {
          quote = 0;
        }
      }
      continue;
    }
    // '\0' stands in for the byte after the last one, so a single '-' or '/' at the end is not
    // taken for the start of a comment.
    const char next = i + 1 < fragment.size() ? fragment[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // Testing at each closing bracket catches a wrong order that the final count would miss:
      // ")(" ends at depth 0 but reaches -1 on its first byte.
      if (--depth < 0) return bad();
    } else if (c == ';' || c == '#' || c == '\\' || (c == '-' && next == '-') || (c == '/' && next == '*')) {
      return bad();
    }
  }
  if (quote != 0 || depth != 0) return bad();
  return {};
}

// Both builders run this before they write a statement, and it stops at the first problem. Columns
// come first because the checks of keys and indexes look names up in the set filled here.
Status check_design(const Dialect& d, const TableDesign& design) {
  if (design.columns.empty()) return fail(ErrorKind::Client, "表至少需要一列");
  std::set<std::string> columns;
  for (const auto& c : design.columns) {
    if (auto st = check_name("列", c.name); !st) return st;
    if (!columns.insert(name_key(d, c.name)).second) return fail(ErrorKind::Client, fmt::format("列名重复：{}", c.name));
    if (text::trim_space(c.type).empty()) return fail(ErrorKind::Client, fmt::format("列 {} 的类型不能为空", c.name));
    if (auto st = check_sql_fragment(fmt::format("列 {} 的类型", c.name), c.type); !st) return st;
    if (auto st = check_sql_fragment(fmt::format("列 {} 的默认值", c.name), c.default_value); !st) return st;
    if (auto st = check_sql_fragment(fmt::format("列 {} 的更新时取值", c.name), c.on_update); !st) return st;
    // On MySQL the collation is written without quotes by column_definition, so it may hold only
    // letters, digits and underscores.
    if (!is_word(c.collation))
      return fail(ErrorKind::Client, fmt::format("列 {} 的排序规则不合法：{}", c.name, c.collation));
  }
  // Uses the same key as the duplicate check, so on MySQL a primary key may name "ID" for a column
  // called "id", while PostgreSQL needs the exact spelling.
  const auto has_column = [&](const std::string& name) { return columns.count(name_key(d, name)) > 0; };
  for (const auto& name : design.primary_key) {
    if (!has_column(name)) return fail(ErrorKind::Client, fmt::format("主键引用了不存在的列 {}", name));
  }
  std::set<std::string> names;
  for (const auto& index : design.indexes) {
    if (auto st = check_name("索引", index.name); !st) return st;
    if (!names.insert(name_key(d, index.name)).second)
      return fail(ErrorKind::Client, fmt::format("索引名重复：{}", index.name));
    if (index.columns.empty()) return fail(ErrorKind::Client, fmt::format("索引 {} 至少需要一列", index.name));
    for (const auto& name : index.columns) {
      if (!has_column(name))
        return fail(ErrorKind::Client, fmt::format("索引 {} 引用了不存在的列 {}", index.name, name));
    }
    if (auto st = check_method(d, index); !st) return st;
  }
  for (const auto& fk : design.foreign_keys) {
    if (auto st = check_name("外键", fk.name); !st) return st;
    if (!names.insert(name_key(d, fk.name)).second)
      return fail(ErrorKind::Client, fmt::format("外键名重复：{}", fk.name));
    if (text::trim_space(fk.ref_table).empty())
      return fail(ErrorKind::Client, fmt::format("外键 {} 未指定引用的表", fk.name));
    // Columns are paired by position, the first with the first referenced one and so on, so both
    // lists need the same length. Whether the referenced columns exist is not checked, as the
    // other table's design is not at hand.
    if (fk.columns.empty() || fk.columns.size() != fk.ref_columns.size())
      return fail(ErrorKind::Client, fmt::format("外键 {} 的列与引用列数量必须相同且不为空", fk.name));
    for (const auto& name : fk.columns) {
      if (!has_column(name)) return fail(ErrorKind::Client, fmt::format("外键 {} 引用了不存在的列 {}", fk.name, name));
    }
    if (auto st = check_rule(fk, fk.on_delete); !st) return st;
    if (auto st = check_rule(fk, fk.on_update); !st) return st;
  }
  // These three are table options that MySQL statements carry unquoted, hence the same word test
  // as for a column's collation. Empty values pass and are left out later.
  for (auto [label, value] : {std::pair{"存储引擎", &design.engine}, {"字符集", &design.charset}, {"排序规则", &design.collation}}) {
    if (!is_word(*value)) return fail(ErrorKind::Client, fmt::format("表的{}不合法：{}", label, *value));
  }
  return {};
}

// ------------------------------------------------------------------ pieces

namespace {

std::string column_list(const Dialect& d, const std::vector<std::string>& names) {
  return "(" + quote_columns(d, names) + ")";
}

// Writes the whole definition, used for CREATE, ADD COLUMN and MySQL's CHANGE COLUMN. CHANGE
// replaces the definition, so an attribute missing here would be lost from an existing column. A
// required bigint with AUTO_INCREMENT becomes the quoted name followed by "bigint NOT NULL
// AUTO_INCREMENT". The type and default are expected to have passed check_design.
std::string column_definition(const Dialect& d, const DesignColumn& c) {
  std::string out = d.quote(c.name) + " " + text::trimmed(c.type);
  const std::string def = text::trimmed(c.default_value);
  if (is_mysql_dialect(d)) {
    if (!c.collation.empty()) out += " COLLATE " + c.collation;
    // NULL is spelled out because older MySQL settings make a TIMESTAMP column NOT NULL when
    // neither is given.
    out += c.nullable ? " NULL" : " NOT NULL";
    if (!def.empty()) out += " DEFAULT " + def;
    if (!text::trim_space(c.on_update).empty()) out += " ON UPDATE " + text::trimmed(c.on_update);
    if (c.auto_increment) out += " AUTO_INCREMENT";
    if (!c.comment.empty()) out += " COMMENT " + quote_sql_string(d, c.comment);
    return out;
  }
  // PostgreSQL has no comment clause in a column definition, so callers add a COMMENT ON COLUMN
  // statement of their own. `identity_always` has an effect only together with `auto_increment`.
  if (!c.nullable) out += " NOT NULL";
  if (!def.empty()) out += " DEFAULT " + def;
  if (c.auto_increment) out += c.identity_always ? " GENERATED ALWAYS AS IDENTITY" : " GENERATED BY DEFAULT AS IDENTITY";
  return out;
}

std::string index_method(const Dialect& d, const DesignIndex& index) {
  const std::string m = text::trimmed(index.method);
  return is_mysql_dialect(d) ? upper(m) : text::to_lower_ascii(m);
}

// The table a foreign key references: its own schema unless one is named.
TableRef referenced(const TableRef& table, const DesignForeignKey& fk) {
  // The database is always that of the referencing table. Blanks alone in `ref_schema` count as no
  // schema.
  const std::string schema = text::trimmed(fk.ref_schema);
  return TableRef{table.database, schema.empty() ? table.schema : schema, fk.ref_table};
}

// The actions are normalized just as check_rule compares them. An empty action writes no clause,
// which leaves the server's default in force.
std::string foreign_key_clause(const Dialect& d, const TableRef& table, const DesignForeignKey& fk) {
  std::string out = "CONSTRAINT " + d.quote(fk.name) + " FOREIGN KEY " + column_list(d, fk.columns) + " REFERENCES " +
                    qualified(d, referenced(table, fk)) + " " + column_list(d, fk.ref_columns);
  if (!text::trim_space(fk.on_delete).empty()) out += " ON DELETE " + upper(text::trim_space(fk.on_delete));
  if (!text::trim_space(fk.on_update).empty()) out += " ON UPDATE " + upper(text::trim_space(fk.on_update));
  return out;
}

// MySQL: the index line of CREATE TABLE and the body of ADD.
std::string mysql_index_clause(const Dialect& d, const DesignIndex& index) {
  // Starts at "INDEX" or "UNIQUE INDEX" without a leading ADD, so that the one text fits both
  // places.
  std::string out = std::string(index.unique ? "UNIQUE INDEX " : "INDEX ") + d.quote(index.name) + " " +
                    column_list(d, index.columns);
  const std::string m = index_method(d, index);
  if (!m.empty()) out += " USING " + m;
  return out;
}

// Does not look at `constraint`: both callers handle a unique constraint before they get here,
// since PostgreSQL creates that through the table and not with CREATE INDEX.
std::string postgres_create_index(const Dialect& d, const TableRef& table, const DesignIndex& index) {
  std::string out = std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + d.quote(index.name) +
                    " ON " + qualified(d, table);
  const std::string m = index_method(d, index);
  if (!m.empty()) out += " USING " + m;
  return out + " " + column_list(d, index.columns);
}

// PostgreSQL removes a comment when it is set to NULL, so clearing the text in the design also
// clears it on the server.
std::string comment_literal(const Dialect& d, const std::string& comment) {
  return comment.empty() ? "NULL" : quote_sql_string(d, comment);
}

// Decides whether MySQL needs a CHANGE COLUMN. Free text is compared without its outer blanks, so
// a stray space causes no ALTER, but case counts: "INT" and "int" differ. `original` is left out
// because it only links the two sides.
bool same_column(const DesignColumn& a, const DesignColumn& b) {
  return a.name == b.name && text::trim_space(a.type) == text::trim_space(b.type) && a.nullable == b.nullable &&
         text::trim_space(a.default_value) == text::trim_space(b.default_value) &&
         a.auto_increment == b.auto_increment && a.identity_always == b.identity_always && a.collation == b.collation &&
         text::trim_space(a.on_update) == text::trim_space(b.on_update) && a.comment == b.comment;
}

// The column lists must match in order too, since (a, b) and (b, a) are different indexes.
// Renaming a column also makes its indexes differ, because the edited list holds the new name.
bool same_index(const DesignIndex& a, const DesignIndex& b) {
  return a.name == b.name && a.columns == b.columns && a.unique == b.unique &&
         text::to_lower_ascii(text::trim_space(a.method)) == text::to_lower_ascii(text::trim_space(b.method)) &&
         a.constraint == b.constraint;
}

bool same_foreign_key(const DesignForeignKey& a, const DesignForeignKey& b) {
  return a.name == b.name && a.columns == b.columns && text::trim_space(a.ref_schema) == text::trim_space(b.ref_schema) &&
         a.ref_table == b.ref_table && a.ref_columns == b.ref_columns &&
         upper(text::trim_space(a.on_delete)) == upper(text::trim_space(b.on_delete)) &&
         upper(text::trim_space(a.on_update)) == upper(text::trim_space(b.on_update));
}

// The element of `list` loaded under the name, or null.
template <class T>
const T* find_original(const std::vector<T>& list, const std::string& original) {
  // Goes from a loaded name to the edited item that came from it, so null means the item was
  // removed. New items have an empty `original`, and without this test an empty name would match
  // the first of them.
  if (original.empty()) return nullptr;
  for (const auto& item : list)
    if (item.original == original) return &item;
  return nullptr;
}

// The opposite direction: from an edited item's `original` back to the loaded item. Null means
// there is nothing to compare with and the item is treated as new.
template <class T>
const T* find_loaded(const std::vector<T>& list, const std::string& name) {
  for (const auto& item : list)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace

// MySQL adds the index through ALTER TABLE and takes no notice of `constraint`. On PostgreSQL a
// constraint is written without a method, and it is UNIQUE whatever the `unique` flag says.
std::string create_index_statement(const Dialect& d, const TableRef& table, const DesignIndex& index) {
  if (is_mysql_dialect(d)) return "ALTER TABLE " + qualified(d, table) + " ADD " + mysql_index_clause(d, index);
  if (index.constraint)
    return "ALTER TABLE " + qualified(d, table) + " ADD CONSTRAINT " + d.quote(index.name) + " UNIQUE " +
           column_list(d, index.columns);
  return postgres_create_index(d, table, index);
}

std::string create_foreign_key_statement(const Dialect& d, const TableRef& table, const DesignForeignKey& fk) {
  return "ALTER TABLE " + qualified(d, table) + " ADD " + foreign_key_clause(d, table, fk);
}

// ------------------------------------------------------------------ CREATE

Result<std::vector<std::string>> create_table_statements(const Dialect& d, const TableRef& table,
                                                         const TableDesign& design) {
  // MySQL gets a single statement. PostgreSQL gets CREATE TABLE, then its plain indexes, then the
  // comments, each of which needs the table to exist already.
  if (auto st = check_name("表", table.table); !st) return fail(st.error());
  if (auto st = check_design(d, design); !st) return fail(st.error());
  const std::string name = qualified(d, table);
  std::vector<std::string> lines;
  for (const auto& c : design.columns) lines.push_back("  " + column_definition(d, c));
  if (!design.primary_key.empty()) {
    std::string pk = "  ";
    // MySQL calls every primary key PRIMARY, so a constraint name is of use only on PostgreSQL.
    if (!is_mysql_dialect(d) && !design.primary_key_name.empty()) pk += "CONSTRAINT " + d.quote(design.primary_key_name) + " ";
    lines.push_back(pk + "PRIMARY KEY " + column_list(d, design.primary_key));
  }
  // PostgreSQL cannot declare a plain index inside CREATE TABLE, so those wait here until the
  // table statement has been added.
  std::vector<std::string> after;
  for (const auto& index : design.indexes) {
    if (is_mysql_dialect(d)) {
      lines.push_back("  " + mysql_index_clause(d, index));
    } else if (index.constraint) {
      lines.push_back("  CONSTRAINT " + d.quote(index.name) + " UNIQUE " + column_list(d, index.columns));
    } else {
      after.push_back(postgres_create_index(d, table, index));
    }
  }
  for (const auto& fk : design.foreign_keys) lines.push_back("  " + foreign_key_clause(d, table, fk));

  std::string create = "CREATE TABLE " + name + " (\n";
  // check_design has made sure of at least one column, so the list is never empty. Each line but
  // the last gets a comma: three lines give two commas.
  for (std::size_t i = 0; i < lines.size(); ++i) create += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  create += ")";
  std::vector<std::string> out;
  // The engine, charset, collation and table comment follow the closing parenthesis in the same
  // statement, and column comments are already in their definitions, so nothing else is needed.
  if (is_mysql_dialect(d)) {
    if (!design.engine.empty()) create += " ENGINE=" + design.engine;
    if (!design.charset.empty()) create += " DEFAULT CHARSET=" + design.charset;
    if (!design.collation.empty()) create += " COLLATE=" + design.collation;
    if (!design.comment.empty()) create += " COMMENT=" + quote_sql_string(d, design.comment);
    out.push_back(std::move(create));
    return out;
  }
  out.push_back(std::move(create));
  for (auto& s : after) out.push_back(std::move(s));
  if (!design.comment.empty()) out.push_back("COMMENT ON TABLE " + name + " IS " + comment_literal(d, design.comment));
  for (const auto& c : design.columns) {
    if (!c.comment.empty())
      out.push_back("COMMENT ON COLUMN " + name + "." + d.quote(c.name) + " IS " + comment_literal(d, c.comment));
  }
  return out;
}

// ------------------------------------------------------------------ ALTER

namespace {

// Collects the ALTER statements in `out`. The steps must run in this order: drop_gone, the
// engine's column step, add_new, options. Drops come first because they use the loaded names,
// before any column is renamed, and free columns from keys that would block a change; additions
// come after the columns they refer to exist. The reference members mean both designs must outlive
// the object.
struct Alter {
  const Dialect& d;
  const TableRef& table;
  const TableDesign& before;
  const TableDesign& after;
  std::string name = qualified(d, table);
  std::vector<std::string> out;

  // MySQL keeps an AUTO_INCREMENT column only while it is a key, so a primary
  // key holding one is never dropped in a statement of its own: the drop
  // rides on the statement that ends the column's AUTO_INCREMENT, drops the
  // column, or adds the new key.
  bool primary_key_drop_pending = false;
  std::string dropped_with_key;  // the AUTO_INCREMENT column dropped together with the key

  std::string alter() const { return "ALTER TABLE " + name + " "; }
  // Compares names and their order, so renaming a key column counts as a change too: {"id"}
  // against {"uid"} makes the key be dropped and added again.
  bool primary_key_changed() const { return before.primary_key != after.primary_key; }

  // MySQL: the loaded AUTO_INCREMENT column that is part of the primary key.
  const DesignColumn* auto_increment_key_column() const {
    // MySQL allows one AUTO_INCREMENT column per table, so the first match is the only one.
    for (const auto& c : before.columns) {
      if (c.auto_increment &&
          std::find(before.primary_key.begin(), before.primary_key.end(), c.name) != before.primary_key.end())
        return &c;
    }
    return nullptr;
  }

  // Drops what was removed and also what was changed; add_new creates the changed items again.
  // Foreign keys go before indexes because MySQL refuses to drop an index that a foreign key still
  // needs.
  void drop_gone() {
    for (const auto& fk : before.foreign_keys) {
      const auto* now = find_original(after.foreign_keys, fk.name);
      if (now && same_foreign_key(fk, *now)) continue;
      out.push_back(alter() + (is_mysql_dialect(d) ? "DROP FOREIGN KEY " : "DROP CONSTRAINT ") + d.quote(fk.name));
    }
    for (const auto& index : before.indexes) {
      const auto* now = find_original(after.indexes, index.name);
      if (now && same_index(index, *now)) continue;
      if (is_mysql_dialect(d)) {
        out.push_back(alter() + "DROP INDEX " + d.quote(index.name));
      } else if (index.constraint) {
        out.push_back(alter() + "DROP CONSTRAINT " + d.quote(index.name));
      } else {
        // A PostgreSQL index is an object of the schema and lives in its table's schema, so its
        // name takes the table's place in the TableRef to be qualified.
        out.push_back("DROP INDEX " + qualified(d, TableRef{table.database, table.schema, index.name}));
      }
    }
    if (primary_key_changed() && !before.primary_key.empty()) {
      if (is_mysql_dialect(d)) {
        const DesignColumn* auto_key = auto_increment_key_column();
        // Three cases on MySQL. Without an AUTO_INCREMENT column in the key it can be dropped at
        // once. If that column is being removed, both go in one statement. If it stays, the drop
        // is postponed until a later statement can carry it.
        if (!auto_key) {
          out.push_back(alter() + "DROP PRIMARY KEY");
        } else if (!find_original(after.columns, auto_key->name)) {
          dropped_with_key = auto_key->name;
          out.push_back(alter() + "DROP PRIMARY KEY, DROP COLUMN " + d.quote(auto_key->name));
        } else {
          primary_key_drop_pending = true;
        }
      } else {
        // PostgreSQL's default name is the table's name with "_pkey", for example orders_pkey, and
        // it is used when the design carries no name.
        const std::string pk = before.primary_key_name.empty() ? table.table + "_pkey" : before.primary_key_name;
        out.push_back(alter() + "DROP CONSTRAINT " + d.quote(pk));
      }
    }
    // Columns are dropped after the keys and indexes above, and the one that already went with the
    // primary key is skipped, since a second drop would fail.
    for (const auto& c : before.columns) {
      if (!find_original(after.columns, c.name) && c.name != dropped_with_key)
        out.push_back(alter() + "DROP COLUMN " + d.quote(c.name));
    }
  }

  // MySQL: columns changed, moved and added in the edited order. `placed`
  // follows the table's column order as the statements so far leave it;
  // its first i entries are always the first i edited columns.
  bool mysql_columns() {
    // Starts with the loaded columns that survive drop_gone, in table order. With a, b, c edited
    // to c, a, b, column c is found at 2 instead of 0 and gets FIRST; the list becomes c, a, b, so
    // a and b are in place and need no statement.
    std::vector<std::string> placed;  // original names; "" never occurs for a loaded column
    for (const auto& c : before.columns)
      if (find_original(after.columns, c.name)) placed.push_back(c.name);
    bool primary_key_added = false;
    for (std::size_t i = 0; i < after.columns.size(); ++i) {
      const DesignColumn& c = after.columns[i];
      // The previous column is named as edited, because its own rename has already been issued by
      // the time this statement runs.
      const std::string position = i == 0 ? " FIRST" : " AFTER " + d.quote(after.columns[i - 1].name);
      const DesignColumn* was = c.original.empty() ? nullptr : find_loaded(before.columns, c.original);
      std::string statement;
      if (was) {
        // The search always succeeds: `was` is a loaded column and `c` itself claims it as its
        // original, so it was put in `placed` above.
        const auto at = std::find(placed.begin(), placed.end(), c.original);
        const bool moved = static_cast<std::size_t>(at - placed.begin()) != i;
        const std::string key = *at;
        placed.erase(at);
        placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(i), key);
        // Skipped only after `placed` has been brought up to date, as the positions of the
        // following columns depend on it.
        if (!moved && same_column(*was, c)) continue;
        statement = alter() + "CHANGE COLUMN " + d.quote(was->name) + " " + column_definition(d, c) +
                    (moved ? position : "");
      } else {
        // A new column that comes after all others needs no position, because ADD COLUMN appends
        // by default.
        const bool last = i == placed.size();
        // The line break in front keeps this entry from being taken for a loaded column when a
        // later search looks for an original name.
        placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(i), "\n" + c.name);
        statement = alter() + "ADD COLUMN " + column_definition(d, c) + (last ? "" : position);
      }
      // The column stops being AUTO_INCREMENT in this statement, so the postponed key drop can
      // travel with it. Clearing the flag keeps add_new from dropping the key again.
      if (primary_key_drop_pending && was && was->auto_increment && !c.auto_increment) {
        statement += ", DROP PRIMARY KEY";
        primary_key_drop_pending = false;
      }
      // An AUTO_INCREMENT column must be a key in the very statement that makes it one.
      const bool becomes_auto = c.auto_increment && !(was && was->auto_increment);
      // If the primary key is unchanged, a column in it is a key already and nothing has to be
      // added. The returned flag tells add_new that the new key exists, as a second ADD PRIMARY
      // KEY would be refused.
      if (becomes_auto && primary_key_changed() && !primary_key_added &&
          std::find(after.primary_key.begin(), after.primary_key.end(), c.name) != after.primary_key.end()) {
        statement += ", ADD PRIMARY KEY " + column_list(d, after.primary_key);
        primary_key_added = true;
      }
      out.push_back(std::move(statement));
    }
    return primary_key_added;
  }

  // Writes one statement per changed property, leaving untouched ones out. The rename comes first
  // because all later statements use the new name. Column order is not compared, since PostgreSQL
  // cannot move a column.
  void postgres_columns() {
    for (const auto& c : after.columns) {
      const DesignColumn* was = c.original.empty() ? nullptr : find_loaded(before.columns, c.original);
      if (!was) {
        out.push_back(alter() + "ADD COLUMN " + column_definition(d, c));
        if (!c.comment.empty())
          out.push_back("COMMENT ON COLUMN " + name + "." + d.quote(c.name) + " IS " + comment_literal(d, c.comment));
        continue;
      }
      const std::string col = d.quote(c.name);
      if (was->name != c.name) out.push_back(alter() + "RENAME COLUMN " + d.quote(was->name) + " TO " + col);
      const std::string type = text::trimmed(c.type);
      // USING casts the stored values explicitly. Without it PostgreSQL refuses changes that have
      // no automatic conversion, such as text to integer.
      if (text::trim_space(was->type) != type)
        out.push_back(alter() + "ALTER COLUMN " + col + " TYPE " + type + " USING " + col + "::" + type);
      // Identity is dropped before the default and NOT NULL are touched, because PostgreSQL
      // accepts neither a default nor DROP NOT NULL on an identity column. Switching between
      // ALWAYS and BY DEFAULT is done as this drop plus the ADD GENERATED below.
      if (was->auto_increment && (!c.auto_increment || was->identity_always != c.identity_always))
        out.push_back(alter() + "ALTER COLUMN " + col + " DROP IDENTITY");
      const std::string def = text::trimmed(c.default_value);
      if (text::trim_space(was->default_value) != def)
        out.push_back(alter() + "ALTER COLUMN " + col + (def.empty() ? " DROP DEFAULT" : " SET DEFAULT " + def));
      if (was->nullable != c.nullable)
        out.push_back(alter() + "ALTER COLUMN " + col + (c.nullable ? " DROP NOT NULL" : " SET NOT NULL"));
      // Comes after the default and NOT NULL statements: PostgreSQL adds identity only to a column
      // that is NOT NULL and has no default.
      if (c.auto_increment && (!was->auto_increment || was->identity_always != c.identity_always))
        out.push_back(alter() + "ALTER COLUMN " + col + " ADD GENERATED " +
                      (c.identity_always ? "ALWAYS" : "BY DEFAULT") + " AS IDENTITY");
      if (was->comment != c.comment)
        out.push_back("COMMENT ON COLUMN " + name + "." + col + " IS " + comment_literal(d, c.comment));
    }
  }

  // `primary_key_added` is what mysql_columns returned, and is false for PostgreSQL. The primary
  // key and indexes precede the foreign keys, since a foreign key pointing back at this table
  // needs a unique key on the columns it references.
  void add_new(bool primary_key_added) {
    // The postponed drop and the new key share one statement, so an AUTO_INCREMENT column that
    // belongs to both keys is never without one.
    if (primary_key_drop_pending && !after.primary_key.empty() && !primary_key_added) {
      out.push_back(alter() + "DROP PRIMARY KEY, ADD PRIMARY KEY " + column_list(d, after.primary_key));
      primary_key_drop_pending = false;
      primary_key_added = true;
    }
    // Reached when the old key is already gone or there was none. The constraint name is written
    // only if it is the loaded one; otherwise the server picks a name.
    if (primary_key_changed() && !after.primary_key.empty() && !primary_key_added) {
      std::string pk = alter() + "ADD ";
      if (!is_mysql_dialect(d) && !after.primary_key_name.empty() && after.primary_key_name == before.primary_key_name)
        pk += "CONSTRAINT " + d.quote(after.primary_key_name) + " ";
      out.push_back(pk + "PRIMARY KEY " + column_list(d, after.primary_key));
    }
    for (const auto& index : after.indexes) {
      // Uses the same comparison as drop_gone, so an index dropped there as changed is created
      // here and an equal one is left alone in both places.
      const auto* was = index.original.empty() ? nullptr : find_loaded(before.indexes, index.original);
      if (!was || !same_index(*was, index)) out.push_back(create_index_statement(d, table, index));
    }
    // Only an index of its own added above can keep the column that stays
    // AUTO_INCREMENT a key; without one the server says why not.
    if (primary_key_drop_pending) out.push_back(alter() + "DROP PRIMARY KEY");
    for (const auto& fk : after.foreign_keys) {
      const auto* was = fk.original.empty() ? nullptr : find_loaded(before.foreign_keys, fk.original);
      if (!was || !same_foreign_key(*was, fk)) out.push_back(create_foreign_key_statement(d, table, fk));
    }
  }

  // An engine, charset or collation that was emptied yields no statement and the table keeps its
  // present one. An emptied comment is a change and is sent.
  void options() {
    if (is_mysql_dialect(d)) {
      if (after.engine != before.engine && !after.engine.empty()) out.push_back(alter() + "ENGINE = " + after.engine);
      if (after.charset != before.charset && !after.charset.empty()) {
        // Setting a charset alone would also reset the collation to that charset's default, so the
        // collation goes along in the same statement. The `else` branch is for a collation changed
        // on its own.
        std::string s = alter() + "DEFAULT CHARSET = " + after.charset;
        if (!after.collation.empty()) s += " COLLATE = " + after.collation;
        out.push_back(std::move(s));
      } else if (after.collation != before.collation && !after.collation.empty()) {
        out.push_back(alter() + "DEFAULT COLLATE = " + after.collation);
      }
      if (after.comment != before.comment) out.push_back(alter() + "COMMENT = " + quote_sql_string(d, after.comment));
      return;
    }
    if (after.comment != before.comment)
      out.push_back("COMMENT ON TABLE " + name + " IS " + comment_literal(d, after.comment));
  }
};

}  // namespace

Result<std::vector<std::string>> alter_table_statements(const Dialect& d, const TableRef& table,
                                                        const TableDesign& before, const TableDesign& after) {
  // Only the edited design is checked; `before` is taken as the state of the table. When the two
  // do not differ the result is an empty list.
  if (auto st = check_design(d, after); !st) return fail(st.error());
  for (const auto& c : after.columns) {
    // An `original` that is not among the loaded columns means the design was edited from an older
    // state of the table. Without this stop the column would be treated as new and added.
    if (!c.original.empty() && !find_loaded(before.columns, c.original))
      return fail(ErrorKind::Client, fmt::format("列 {} 在表中已不存在，请重新加载表结构", c.original));
  }
  // Aggregate initialization fills the members in the order they are declared, so a member added
  // to Alter has to be matched here.
  Alter a{d, table, before, after, qualified(d, table), {}, false, {}};
  a.drop_gone();
  bool primary_key_added = false;
  if (is_mysql_dialect(d)) {
    primary_key_added = a.mysql_columns();
  } else {
    a.postgres_columns();
  }
  a.add_new(primary_key_added);
  a.options();
  return std::move(a.out);
}

// Names the new columns for which existing rows would have no value: NOT NULL, with no default and
// no AUTO_INCREMENT. Any one of the three is enough to leave a column out, and loaded columns are
// never listed, even when they have just become NOT NULL.
std::vector<std::string> new_required_columns(const TableDesign& before, const TableDesign& after) {
  std::vector<std::string> out;
  for (const auto& c : after.columns) {
    const bool loaded = !c.original.empty() && find_loaded(before.columns, c.original);
    if (!loaded && !c.nullable && text::trim_space(c.default_value).empty() && !c.auto_increment)
      out.push_back(c.name);
  }
  return out;
}

// The lists are static, so the returned reference stays valid for the whole run. They do not limit
// a design: check_design accepts types that are not in them.
const std::vector<std::string>& engine_types(const Dialect& d) {
  static const std::vector<std::string> kMysql{
      "int",      "bigint",     "tinyint",  "smallint", "mediumint", "decimal",   "float",    "double",
      "varchar",  "char",       "text",     "tinytext", "mediumtext", "longtext", "json",     "date",
      "datetime", "timestamp",  "time",     "year",     "bit",       "binary",    "varbinary", "blob",
      "tinyblob", "mediumblob", "longblob", "enum",     "set"};
  static const std::vector<std::string> kPostgres{
      "integer",   "bigint",  "smallint", "numeric", "real",      "double precision", "serial", "bigserial",
      "character varying", "character", "text", "boolean", "date", "timestamp without time zone",
      "timestamp with time zone", "time without time zone", "interval", "uuid", "json", "jsonb", "bytea",
      "inet", "cidr", "macaddr", "money", "point", "integer[]", "text[]"};
  return is_mysql_dialect(d) ? kMysql : kPostgres;
}

}  // namespace lumio::db
