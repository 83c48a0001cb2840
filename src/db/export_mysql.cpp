/*
 * Reads from a MySQL or MariaDB catalog what a replayable script needs besides its tables, and
 * builds the statements that go with it. Stored programs are first listed from information_schema,
 * then each one's text is fetched with SHOW CREATE and loses its DEFINER clause. A separate path
 * parses the lines of SHOW GRANTS and works out which programs the catalog hides from this user,
 * since those would be missing from the lists without any error. The grant and CREATE parsers are
 * pure text functions that need no server. The functions share no state, so their callers decide
 * the order of the pieces.
 */
#include "db/export_mysql.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/text.hpp"
#include "db/catalog.hpp"
#include "db/exec.hpp"

namespace lumio::db {

namespace {

// The type sorts first, so functions come before procedures. The type is also used as the object
// word of the SHOW CREATE statement later.
constexpr std::string_view kRoutines =
    "SELECT r.ROUTINE_TYPE, r.ROUTINE_NAME FROM information_schema.ROUTINES r\n"
    "WHERE r.ROUTINE_SCHEMA = ?\n"
    "ORDER BY r.ROUTINE_TYPE, r.ROUTINE_NAME";

// ACTION_ORDER ranks triggers that share a table, timing and event. The server appends a new
// trigger after its existing peers, so creating them in this order keeps their firing sequence.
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

// The two patterns contain a space, so EXTRA's DEFAULT_GENERATED, which marks an ordinary column
// with an expression default, does not match and the column is kept.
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
  // One slot per wanted name, holding the position of the matching result column. A slot left
  // empty yields an empty text, so a server without that column is not an error.
  std::vector<std::optional<std::size_t>> index(names.size());
  const auto& columns = rows->columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Names are compared without case because the caller builds "Create procedure" while the
    // server's heading is "Create Procedure".
    for (std::size_t n = 0; n < names.size(); ++n)
      if (text::iequals_ascii(columns[i], names[n])) index[n] = i;
  }
  std::vector<std::string> out(names.size());
  // No row can mean a failed read or an empty result. Only the first is an error; the second gives
  // one empty text per name, so callers may index the result without checking its size.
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
    // The driver may deliver the text as a string or as bytes, and both are accepted. NULL matches
    // neither and leaves the text empty.
    if (const auto* s = v.get_if<std::string>()) out[n] = *s;
    if (const auto* b = v.get_if<sql::Bytes>()) out[n] = b->data;
  }
  return out;
}

// One identifier or host part of a DEFINER clause: `quoted`, 'quoted' or bare.
std::size_t skip_name(std::string_view s, std::size_t i) {
  // Returns the index just past the name. For `a``b`@`%` starting at 0 the result is 6, the
  // position of the @.
  if (i < s.size() && (s[i] == '`' || s[i] == '\'' || s[i] == '"')) {
    const char q = s[i++];
    while (i < s.size()) {
      // A doubled quote is an escaped quote inside the name, so both characters are passed over
      // and the scan goes on. A single one closes the name.
      if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    // An unterminated quote consumes the rest of the text, so the returned index never exceeds its
    // length.
    return i;
  }
  while (i < s.size() && s[i] != '@' && s[i] != ' ' && s[i] != '\n') ++i;
  return i;
}

// One GRANT line of SHOW GRANTS taken apart: "GRANT p1, p2 (col) ON
// [FUNCTION|PROCEDURE|PACKAGE [BODY]] db.table TO …". Role grants ("GRANT
// `r` TO …") and PROXY lines have no privileges on an object and give
// nothing.
struct GrantLine {
  std::vector<std::string> privileges;  // upper case, without column lists
  std::string routine;                  // FUNCTION, PROCEDURE, … or empty
  std::optional<std::string> database;  // empty optional for *
  std::optional<std::string> table;     // empty optional for *
};

// A quoted identifier (` or ") or a bare word starting at i; the name and
// the index after it.
std::pair<std::string, std::size_t> grant_name(std::string_view s, std::size_t i) {
  std::string name;
  // Unlike skip_name this collects the name, with doubled quotes reduced to one. Backslashes are
  // kept, because in a database grant they are pattern escapes that like_match has to see.
  if (i < s.size() && (s[i] == '`' || s[i] == '"')) {
    const char q = s[i++];
    while (i < s.size()) {
      if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) {
          name += q;
          i += 2;
          continue;
        }
        return {name, i + 1};
      }
      name += s[i++];
    }
    return {name, i};
  }
  while (i < s.size() && s[i] != '.' && s[i] != ' ') name += s[i++];
  return {name, i};
}

// Changes only a to z, independent of the locale. grants_any compares privilege names exactly and
// relies on this.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Splits the privilege list at commas up to " ON ", then reads the object. "GRANT SELECT, INSERT
// (`a`, `b`) ON `shop`.`orders` TO `u`@`%`" gives the privileges SELECT and INSERT, database shop
// and table orders. A line of another shape gives nothing.
std::optional<GrantLine> parse_grant(std::string_view line) {
  if (!text::iequals_ascii(line.substr(0, 6), "GRANT ")) return std::nullopt;
  GrantLine g;
  std::string current;
  int depth = 0;
  char quote = 0;
  std::size_t i = 6;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    // Quoted text is skipped whole, so a comma, parenthesis or " ON " inside a name cannot split
    // the list. A doubled quote closes and reopens at once, which has the same effect.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '`' || c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Text inside a column list is dropped, including its commas. Without this, "INSERT (a, b)"
    // would be cut into two privileges.
    if (depth > 0 || c == '(' || c == ')') continue;
    if (c == ',') {
      g.privileges.push_back(upper_ascii(text::trim_space(current)));
      current.clear();
      continue;
    }
    if (text::iequals_ascii(line.substr(i, 4), " ON ")) break;
    current += c;
  }
  // The line ended without " ON ", as a role grant does.
  if (i >= line.size()) return std::nullopt;
  // The last privilege has no comma after it and is stored here.
  g.privileges.push_back(upper_ascii(text::trim_space(current)));
  i += 4;
  // "PACKAGE BODY " must be tried before "PACKAGE ", or the shorter word would match and BODY
  // would be read as the database name.
  for (std::string_view kind : {"FUNCTION ", "PROCEDURE ", "PACKAGE BODY ", "PACKAGE "}) {
    if (text::iequals_ascii(line.substr(i, kind.size()), kind)) {
      g.routine = std::string(kind.substr(0, kind.size() - 1));
      i += kind.size();
      break;
    }
  }
  // From here on i may equal the line's length but never exceed it. substr then returns an empty
  // view instead of throwing, so a truncated line fails the comparisons and ends as nothing.
  if (line.substr(i, 1) == "*") {
    ++i;
  } else {
    // The ''@'' of a PROXY line is read here as a bare word. No dot follows it, so the line is
    // rejected below.
    auto [db, next] = grant_name(line, i);
    g.database = db;
    i = next;
  }
  if (line.substr(i, 1) == ".") {
    ++i;
    if (line.substr(i, 1) == "*") {
      ++i;
    } else {
      auto [table, next] = grant_name(line, i);
      g.table = table;
      i = next;
    }
  } else if (g.database) {
    // "ON `t`" alone would name a table of the session's database; SHOW
    // GRANTS always writes both parts.
    return std::nullopt;
  }
  if (!text::iequals_ascii(line.substr(i, 4), " TO ")) return std::nullopt;
  return g;
}

// A database grant's name read as the server reads it: % any run, _ one
// character, \ takes the next one as it is.
bool like_match(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtracking point. The pattern shop\_% matches shop_eu: the escaped
  // underscore must equal the one in the name, then % takes "eu". It does not match shopXeu,
  // because X differs from the literal underscore and there is no earlier % to return to.
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  // Steps over one whole UTF-8 character, so that _ and a widening % never stop inside a
  // multi-byte one.
  auto next_char = [](std::string_view s, std::size_t i) {
    text::decode_utf8(s, i);
    return i;
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      // Remembers the position after the % and where its run starts in the name. The run is empty
      // at first, and a later % replaces this point.
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '_') {
        p = next_char(pattern, p);
        n = next_char(name, n);
        continue;
      }
      // After a backslash the next character is compared literally. A backslash at the very end of
      // the pattern stands for itself.
      const std::size_t at = pattern[p] == '\\' && p + 1 < pattern.size() ? p + 1 : p;
      const std::size_t end = next_char(pattern, at);
      if (name.substr(n, end - at) == pattern.substr(at, end - at)) {
        p = end;
        n += end - at;
        continue;
      }
    }
    // On a mismatch the last % takes one more character and matching resumes behind it. Without a
    // % the names differ.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = star_n = next_char(name, star_n);
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The name is used up, so only trailing % signs, which match nothing, may remain in the pattern.
  return p == pattern.size();
}

bool grants_any(const GrantLine& g, std::initializer_list<std::string_view> wanted) {
  for (const auto& p : g.privileges) {
    // ALL includes each privilege asked about here, so it answers for the whole list.
    if (p == "ALL PRIVILEGES" || p == "ALL") return true;
    for (auto w : wanted)
      if (p == w) return true;
  }
  return false;
}

}  // namespace

MysqlUnseenPrograms mysql_unseen_programs(const std::vector<std::string>& grants, const std::string& database,
                                          const std::vector<std::string>& tables) {
  // The flags first record what the user can see, adding up over all grant lines, and are inverted
  // into gaps at the end. No grant lines at all therefore means that everything is hidden.
  bool routines = false, triggers = false, events = false;
  std::set<std::string> trigger_tables;
  for (const auto& line : grants) {
    auto g = parse_grant(line);
    if (!g || !g->routine.empty()) continue;  // a routine's own grant shows that routine only
    const bool global = !g->database;
    // Reading mysql.proc shows every routine with its body.
    const bool proc_table = g->database == "mysql" && (!g->table || g->table == "proc");
    if (proc_table && grants_any(*g, {"SELECT"})) routines = true;
    if (global && grants_any(*g, {"SELECT"})) routines = true;
    // Only a grant on a whole database has a pattern as its name: TRIGGER on `shop\_%`.* counts
    // for shop_eu. A grant that names a table gives its database literally and is compared for
    // equality below.
    const bool on_database = global || (!g->table && like_match(*g->database, database));
    if (on_database) {
      routines = routines || grants_any(*g, {"EXECUTE", "ALTER ROUTINE", "SHOW CREATE ROUTINE"});
      triggers = triggers || grants_any(*g, {"TRIGGER"});
      events = events || grants_any(*g, {"EVENT"});
    } else if (g->table && *g->database == database && grants_any(*g, {"TRIGGER"})) {
      trigger_tables.insert(*g->table);
    }
  }
  MysqlUnseenPrograms out;
  out.routines = !routines;
  out.events = !events;
  if (!triggers) {
    for (const auto& t : tables)
      if (trigger_tables.count(t) == 0) out.trigger_tables.push_back(t);
    // Either the flag or the list is reported, not both. With tables a and b and TRIGGER on a
    // alone, the list holds b. With TRIGGER on neither, the flag is set and the list cleared. An
    // empty table list gives no trigger gap.
    out.all_triggers = !tables.empty() && out.trigger_tables.size() == tables.size();
    if (out.all_triggers) out.trigger_tables.clear();
  }
  return out;
}

std::vector<std::string> mysql_unseen_lines(const MysqlUnseenPrograms& unseen, const std::string& database) {
  std::vector<std::string> out;
  if (unseen.routines)
    out.push_back(fmt::format("函数与过程: 当前用户在 {} 上没有 EXECUTE 或 ALTER ROUTINE 权限（也不能读 mysql.proc），"
                              "看不到其他用户定义的函数与过程，它们未导出",
                              database));
  if (unseen.all_triggers) {
    out.push_back(fmt::format("触发器: 当前用户在 {} 上没有 TRIGGER 权限，看不到其中的触发器，它们未导出", database));
  } else if (!unseen.trigger_tables.empty()) {
    std::string names;
    for (const auto& t : unseen.trigger_tables) names += (names.empty() ? "" : "、") + database + "." + t;
    out.push_back(fmt::format("触发器: 当前用户在表 {} 上没有 TRIGGER 权限，看不到它们的触发器，它们未导出", names));
  }
  if (unseen.events)
    out.push_back(fmt::format("事件: 当前用户在 {} 上没有 EVENT 权限，看不到其中的事件，它们未导出", database));
  return out;
}

Result<MysqlUnseenPrograms> read_mysql_unseen_programs(const Context& ctx, const SQLService& service,
                                                       const std::string& database,
                                                       const std::vector<std::string>& tables) {
  // SHOW GRANTS lists the grants of the roles in use too; information_schema's
  // privilege tables hold the user's own only.
  auto grants = read_strings(ctx, service.handle(), "SHOW GRANTS", {});
  // A failure is passed on, since treating unreadable grants as none would report gaps that may
  // not exist.
  if (!grants) return fail(grants.error());
  return mysql_unseen_programs(*grants, database, tables);
}

std::string without_definer(std::string_view create) {
  // The clause sits in the head: CREATE [OR REPLACE] [ALGORITHM=…]
  // DEFINER=… [SQL SECURITY …] VIEW|PROCEDURE|FUNCTION|TRIGGER|EVENT ….
  auto word_at = [&](std::size_t i, std::string_view w) {
    // The length is checked first because substr throws when its start lies past the end.
    return create.size() >= i + w.size() && text::iequals_ascii(create.substr(i, w.size()), w);
  };
  auto skip_spaces = [&](std::size_t i) {
    while (i < create.size() && (create[i] == ' ' || create[i] == '\n' || create[i] == '\t')) ++i;
    return i;
  };
  // Text that is not a CREATE statement comes back unchanged, including the empty text of a
  // program the server did not show.
  if (!word_at(0, "CREATE ")) return std::string(create);
  std::size_t at = skip_spaces(7);
  if (word_at(at, "OR REPLACE ")) at = skip_spaces(at + 11);
  if (word_at(at, "ALGORITHM=")) {
    at += 10;
    while (at < create.size() && create[at] != ' ') ++at;
    at = skip_spaces(at);
  }
  if (!word_at(at, "DEFINER=")) return std::string(create);
  // In "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`%` SQL SECURITY DEFINER VIEW" the clause starts
  // at 27 and its name at 35. The cut runs up to SQL, so SQL SECURITY DEFINER stays.
  std::size_t end = skip_name(create, at + 8);
  // The host part is optional, as a role has none.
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
  // Only the column names matter, because other views refer to them; the value 1 is a placeholder.
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + std::string("1 AS ") + d.quote(c);
  // A SELECT needs at least one expression, so a view without known columns gets a bare 1.
  if (list.empty()) list = "1";
  return "CREATE VIEW " + d.quote(view) + " AS SELECT " + list + ";";
}

Result<std::string> mysql_data_select(const Context& ctx, const SQLService& service, const TableRef& ref,
                                      std::string_view filter) {
  const Dialect& d = service.dialect();
  auto columns = read_strings(ctx, service.handle(), kStoredColumns, {d.schema_of(ref), ref.table});
  if (!columns) return fail(columns.error());
  std::string list;
  // Columns are named one by one because the server refuses explicit values for generated columns.
  // If the catalog returns no columns, * is used.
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

// Collects all names first and fetches the texts afterwards. An error at any point discards the
// whole result, so a caller never gets a partial list.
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
    // A trigger cannot be created without its table, so those on tables outside the export are
    // dropped before their text is fetched.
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
    // The heading of the column with the text depends on the kind: a trigger has its own wording,
    // and a routine's is "Create " plus its type.
    const std::string column = p.kind == "TRIGGER" ? "SQL Original Statement"
                               : p.kind == "EVENT"  ? "Create Event"
                                                    : "Create " + text::to_lower_ascii(p.kind);
    auto texts = show_create_columns(ctx, pool, statement, {column, "sql_mode"});
    if (!texts) return fail(texts.error());
    // The texts come back in the order of the requested names: definition first, then sql_mode.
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
