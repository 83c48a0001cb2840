#include "db/export_mysql.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/text.hpp"
#include "db/catalog.hpp"
#include "db/exec.hpp"

namespace lumio::db {

namespace {

constexpr std::string_view kRoutines =
    "SELECT r.ROUTINE_TYPE, r.ROUTINE_NAME FROM information_schema.ROUTINES r\n"
    "WHERE r.ROUTINE_SCHEMA = ?\n"
    "ORDER BY r.ROUTINE_TYPE, r.ROUTINE_NAME";

constexpr std::string_view kTriggers =
    "SELECT t.TRIGGER_NAME, t.EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS t\n"
    "WHERE t.TRIGGER_SCHEMA = ?\n"
    "ORDER BY t.EVENT_OBJECT_TABLE, t.ACTION_TIMING, t.EVENT_MANIPULATION, t.ACTION_ORDER";

constexpr std::string_view kEvents =
    "SELECT e.EVENT_NAME FROM information_schema.EVENTS e\n"
    "WHERE e.EVENT_SCHEMA = ?\n"
    "ORDER BY e.EVENT_NAME";

constexpr std::string_view kViewColumns =
    "SELECT c.COLUMN_NAME FROM information_schema.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

constexpr std::string_view kStoredColumns =
    "SELECT c.COLUMN_NAME FROM information_schema.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "  AND c.EXTRA NOT LIKE '%VIRTUAL GENERATED%' AND c.EXTRA NOT LIKE '%STORED GENERATED%'\n"
    "ORDER BY c.ORDINAL_POSITION";

// The texts of the named columns of a SHOW CREATE statement's first row
// (empty for a column that is absent or NULL).
Result<std::vector<std::string>> show_create_columns(const Context& ctx, sql::Pool& pool, const std::string& statement,
                                                     const std::vector<std::string_view>& names) {
  auto rows = pool.query(ctx, statement, {});
  if (!rows) return fail(wrap_error(statement, rows.error()));
  std::vector<std::optional<std::size_t>> index(names.size());
  const auto& columns = rows->columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (std::size_t n = 0; n < names.size(); ++n)
      if (text::iequals_ascii(columns[i], names[n])) index[n] = i;
  }
  std::vector<std::string> out(names.size());
  if (!rows->next()) {
    if (rows->err()) return fail(wrap_error(statement, *rows->err()));
    return out;
  }
  auto row = scan_row(*rows, columns.size());
  if (!row) return fail(wrap_error(statement, row.error()));
  rows->close();
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (!index[n]) continue;
    const sql::Value& v = (*row)[*index[n]];
    if (const auto* s = v.get_if<std::string>()) out[n] = *s;
    if (const auto* b = v.get_if<sql::Bytes>()) out[n] = b->data;
  }
  return out;
}

// One identifier or host part of a DEFINER clause: `quoted`, 'quoted' or bare.
std::size_t skip_name(std::string_view s, std::size_t i) {
  if (i < s.size() && (s[i] == '`' || s[i] == '\'' || s[i] == '"')) {
    const char q = s[i++];
    while (i < s.size()) {
      if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != '@' && s[i] != ' ' && s[i] != '\n') ++i;
  return i;
}

}  // namespace

std::string without_definer(std::string_view create) {
  // The clause sits in the head: CREATE [OR REPLACE] [ALGORITHM=…]
  // DEFINER=… [SQL SECURITY …] VIEW|PROCEDURE|FUNCTION|TRIGGER|EVENT ….
  auto word_at = [&](std::size_t i, std::string_view w) {
    return create.size() >= i + w.size() && text::iequals_ascii(create.substr(i, w.size()), w);
  };
  auto skip_spaces = [&](std::size_t i) {
    while (i < create.size() && (create[i] == ' ' || create[i] == '\n' || create[i] == '\t')) ++i;
    return i;
  };
  if (!word_at(0, "CREATE ")) return std::string(create);
  std::size_t at = skip_spaces(7);
  if (word_at(at, "OR REPLACE ")) at = skip_spaces(at + 11);
  if (word_at(at, "ALGORITHM=")) {
    at += 10;
    while (at < create.size() && create[at] != ' ') ++at;
    at = skip_spaces(at);
  }
  if (!word_at(at, "DEFINER=")) return std::string(create);
  std::size_t end = skip_name(create, at + 8);
  if (end < create.size() && create[end] == '@') end = skip_name(create, end + 1);
  end = skip_spaces(end);
  return std::string(create.substr(0, at)) + std::string(create.substr(end));
}

std::string mysql_replace_view(std::string_view create) {
  std::string out = without_definer(create);
  if (text::iequals_ascii(std::string_view(out).substr(0, 7), "CREATE ") &&
      !text::iequals_ascii(std::string_view(out).substr(0, 18), "CREATE OR REPLACE "))
    out.insert(7, "OR REPLACE ");
  return out;
}

std::string mysql_stand_in_view(const Dialect& d, const std::string& view, const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + std::string("1 AS ") + d.quote(c);
  if (list.empty()) list = "1";
  return "CREATE VIEW " + d.quote(view) + " AS SELECT " + list + ";";
}

Result<std::string> mysql_data_select(const Context& ctx, const SQLService& service, const TableRef& ref,
                                      std::string_view filter) {
  const Dialect& d = service.dialect();
  auto columns = read_strings(ctx, service.handle(), kStoredColumns, {d.schema_of(ref), ref.table});
  if (!columns) return fail(columns.error());
  std::string list;
  for (const auto& c : *columns) list += (list.empty() ? "" : ", ") + d.quote(c);
  std::string out = "SELECT " + (list.empty() ? std::string("*") : list) + " FROM " + qualified(d, ref);
  auto f = text::trim_space(filter);
  if (!f.empty()) out += " WHERE " + std::string(f);
  return out;
}

Result<std::vector<std::string>> mysql_view_columns(const Context& ctx, const SQLService& service,
                                                    const std::string& database, const std::string& view) {
  return read_strings(ctx, service.handle(), kViewColumns, {database, view});
}

Result<MysqlPrograms> read_mysql_programs(const Context& ctx, const SQLService& service, const std::string& database,
                                          const std::set<std::string>& tables) {
  const Dialect& d = service.dialect();
  sql::Pool& pool = service.handle();
  MysqlPrograms out;
  auto st = each_row(ctx, pool, kRoutines, {database}, [&](const sql::Rows& rows) -> Status {
    MysqlProgram p;
    if (auto r = rows.scan(p.kind, p.name); !r) return r;
    out.routines.push_back(std::move(p));
    return {};
  });
  if (!st) return fail(st.error());
  st = each_row(ctx, pool, kTriggers, {database}, [&](const sql::Rows& rows) -> Status {
    MysqlProgram p;
    p.kind = "TRIGGER";
    if (auto r = rows.scan(p.name, p.table); !r) return r;
    if (tables.count(p.table) > 0) out.triggers.push_back(std::move(p));
    return {};
  });
  if (!st) return fail(st.error());
  st = each_row(ctx, pool, kEvents, {database}, [&](const sql::Rows& rows) -> Status {
    MysqlProgram p;
    p.kind = "EVENT";
    if (auto r = rows.scan(p.name); !r) return r;
    out.events.push_back(std::move(p));
    return {};
  });
  if (!st) return fail(st.error());
  auto show = [&](MysqlProgram& p) -> Status {
    const std::string statement = "SHOW CREATE " + p.kind + " " + d.quote(database) + "." + d.quote(p.name);
    const std::string column = p.kind == "TRIGGER" ? "SQL Original Statement"
                               : p.kind == "EVENT"  ? "Create Event"
                                                    : "Create " + text::to_lower_ascii(p.kind);
    auto texts = show_create_columns(ctx, pool, statement, {column, "sql_mode"});
    if (!texts) return fail(texts.error());
    p.definition = without_definer(text::trim_space((*texts)[0]));
    p.sql_mode = (*texts)[1];
    return {};
  };
  for (auto* list : {&out.routines, &out.triggers, &out.events}) {
    for (auto& p : *list)
      if (auto r = show(p); !r) return fail(r.error());
  }
  return out;
}

}  // namespace lumio::db
