// The SQL side of the export engine: the three scopes, the script header and
// comments, and the streaming of rows from the server's cursor into a row
// writer.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/browse.hpp"
#include "db/catalog.hpp"
#include "db/export.hpp"
#include "db/export_mysql.hpp"
#include "db/export_postgres.hpp"
#include "db/export_redis.hpp"
#include "db/exec.hpp"

namespace lumio::db {

namespace {

// One row of three counts. The same database name is bound three times, and the column order must
// match the scan in export_object_counts.
constexpr std::string_view kMysqlProgramCounts =
    "SELECT (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?),\n"
    "  (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?),\n"
    "  (SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?)";

// "2024-05-01 10:00:00" in the process's local time.
std::string local_now_text() {
  const auto now = fmtx::now_local();
  // The UTC offset travels with the seconds, so that civil can give the local calendar fields.
  const auto c = sql::Time{now.unix_seconds, now.nanos, now.offset_seconds}.civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Every run of white space, line breaks included, as one blank.
std::string one_line(std::string_view s) {
  // The query header puts the statement behind a single "-- ", so a line break kept here would end
  // the comment and leave the rest as live script text. A blank is written only when another
  // character follows, so "a \n b " becomes "a b" with nothing trailing.
  std::string out;
  bool space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // decode_utf8 moves i past the character it reads, so start to i covers exactly that
    // character's bytes, which are copied unchanged below.
    if (text::is_space(text::decode_utf8(s, i))) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// Comment lines and DDL statements of an SQL script.
class SqlScript {
 public:
  // Holds only a reference: the buffer must outlive the script. Row writers write to the same
  // buffer, so text and rows land in the file in the order of the calls.
  explicit SqlScript(ExportBuffer& buf) : buf_(buf) {}
  // The lines are joined first and reach the buffer in one write.
  Status comment(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "-- " + l + "\n";
    return buf_.write(out);
  }
  // Blank text writes nothing. A closing semicolon is added only where there is none, so "DROP
  // TABLE t" and "DROP TABLE t;" give the same output.
  Status statement(std::string_view text) {
    std::string t(text::trim_space(text));
    if (t.empty()) return {};
    if (t.back() != ';') t += ';';
    return buf_.write("\n" + t + "\n");
  }
  // A MySQL statement whose body holds ";": the client reads up to ";;".
  Status program(std::string_view text) {
    // The end of the statement is stripped first because ";;" is added here as the terminator.
    // DELIMITER is set back to ";" at once, so whatever follows, rows included, is split in the
    // usual way. A blank body writes no DELIMITER lines at all.
    std::string t = strip_statement_end(text);
    if (t.empty()) return {};
    return buf_.write("\nDELIMITER ;;\n" + t + ";;\nDELIMITER ;\n");
  }

 private:
  ExportBuffer& buf_;
};

Status export_query_result(const Context& ctx, const SQLService& service, ExportBuffer& buf,
                           const ExportRequest& r, Writes writes) {
  SqlScript script(buf);
  if (r.format == "sql") {
    auto st = script.comment({"lumio 导出的查询结果", "语句: " + one_line(r.statement), "生成时间: " + local_now_text(),
                              fmt::format("说明: 结果集不属于任何表，脚本按 {} 组织，执行前请按需改成目标表名",
                                          "query_result")});
    if (!st) return st;
  }
  auto writer = new_row_writer(r.format, &service.dialect(), buf, TableRef{service.database(), "", "query_result"});
  if (!writer) return fail(writer.error());
  // The row count is of no use here; only a failure matters.
  if (auto n = write_result_set(ctx, service, r.statement, writes, Whole::No, **writer); !n) return fail(n.error());
  // The buffer may still hold the tail of the output, so each exporter ends with a flush and
  // returns its status.
  return buf.flush();
}

// Lists the tables and views to export, never an empty list. An empty r.tables takes everything;
// otherwise a name that the catalog does not list yields no reference, and only a result with none
// at all is an error.
Result<std::vector<TableRef>> object_refs(const Context& ctx, const SQLService& service, const ExportRequest& r) {
  // export_sql sends a PostgreSQL request here only when its schema is blank, so on that path this
  // refusal is always the answer.
  if (service.engine() == model::Engine::postgres() && text::trim_space(r.schema).empty())
    return fail(ErrorKind::Client, std::string(kPostgresDatabaseScope));
  std::set<std::string> wanted;
  for (const auto& t : r.tables) {
    auto name = text::trim_space(t);
    if (!name.empty()) wanted.emplace(name);
  }
  auto tables = list_tables(ctx, service, r.database, r.schema, "");
  if (!tables) return fail(tables.error());
  std::vector<TableRef> refs;
  for (const auto& t : *tables) {
    if (wanted.empty() || wanted.count(t.name) > 0) {
      // A MySQL database is its schema: named once, as db.table.
      if (service.engine() == model::Engine::mysql())
        refs.push_back(TableRef{r.database.empty() ? t.schema : r.database, "", t.name});
      else
        refs.push_back(TableRef{r.database, t.schema, t.name});
    }
  }
  if (refs.empty()) return fail(ErrorKind::Client, "没有可导出的对象");
  return refs;
}

// Writes one table in any format, or several objects as SQL. refs must not be empty, since its
// first entry names the schema; export_sql passes either a single reference or a list from
// object_refs, which refuses an empty one. For SQL the order is tables with their rows, then
// views, then foreign keys.
Status export_table_set(const Context& ctx, const SQLService& service, ExportBuffer& buf,
                        const model::Connection& conn, const ExportRequest& r, const std::vector<TableRef>& refs,
                        Writes writes) {
  SqlScript script(buf);
  const Dialect& d = service.dialect();
  const bool sql_format = r.format == "sql";
  const bool postgres = service.engine() == model::Engine::postgres();
  const bool mysql = service.engine() == model::Engine::mysql();
  // A script restores into an empty database: MySQL takes tables and rows in
  // any order with the key checks off; PostgreSQL gets the schema, the
  // sequences behind serial and identity columns, and the foreign keys after
  // every table.
  const bool restore_steps = sql_format && (r.include_ddl || r.include_data);
  if (sql_format) {
    if (auto st = script.comment(export_header(service, refs, conn, r)); !st) return st;
    if (mysql && restore_steps) {
      // Switched back on at the end of the function under the same condition; the two must stay a
      // pair.
      if (auto st = script.statement("SET FOREIGN_KEY_CHECKS = 0"); !st) return st;
    }
    if (postgres && r.include_ddl) {
      // The schema of the first reference stands for all of them, as one request names one schema.
      if (auto st = script.statement("CREATE SCHEMA IF NOT EXISTS " + d.quote(d.schema_of(refs.front()))); !st) return st;
    }
  }
  // Filled while the tables are written and emitted last, so a key may point to a table that comes
  // later in the list, and rows load before any key is checked.
  std::vector<std::string> foreign_keys;
  // Views come after every table, whose rows they read, whatever their names.
  std::vector<std::pair<TableRef, ViewDefinition>> views;
  // With data only, a view leaves just the note that its rows are left out; with structure only,
  // just its definition.
  auto write_view = [&](const TableRef& ref, const ViewDefinition& def) -> Status {
    if (r.include_ddl) {
      if (auto st = script.comment({"对象: " + ref.qualified_name()}); !st) return st;
      if (auto st = script.statement(def.definition); !st) return st;
    }
    if (!r.include_data) return {};
    return script.comment({fmt::format("视图 {} 的数据未导出：导入时无法向视图插入数据", ref.qualified_name())});
  };
  for (const auto& ref : refs) {
    // Stays empty for CSV, JSON and MySQL, so the loops over its sequences below do nothing there.
    PgTableExtras extras;
    if (sql_format) {
      auto def = table_definition(ctx, service, ref.database, ref.schema, ref.table);
      if (!def) return fail(def.error());
      // An empty type counts as a table. Anything else is set aside with its definition, so the
      // catalog is not asked again when the views are written.
      if (!def->type.empty() && def->type != "table") {
        views.emplace_back(ref, std::move(*def));
        continue;
      }
      // Read for an export of data alone too, because the statements after the rows also go
      // through the sequences.
      if (postgres && restore_steps) {
        auto e = postgres_table_extras(ctx, service, ref);
        if (!e) return fail(e.error());
        extras = std::move(*e);
      }
      if (r.include_ddl) {
        if (auto st = script.comment({"对象: " + ref.qualified_name()}); !st) return st;
        std::string ddl = def->definition;
        if (postgres) {
          for (const auto& s : extras.sequences) {
            // An identity column creates its own sequence along with the table, so creating it
            // here would clash. Other sequences must exist before the CREATE TABLE whose defaults
            // may call them.
            if (s.identity) continue;
            if (auto st = script.statement(create_sequence_statement(s)); !st) return st;
          }
          // The keys leave the CREATE TABLE text here and return as separate statements at the end
          // of the script. Both steps use the same list, so no key is written twice or lost
          // between them.
          ddl = without_foreign_keys(d, std::move(ddl), extras.foreign_keys);
          for (const auto& fk : extras.foreign_keys) foreign_keys.push_back(add_foreign_key_statement(d, ref, fk));
        }
        if (auto st = script.statement(ddl); !st) return st;
        // Comes after the CREATE TABLE because the statement ties the sequence to that table;
        // identity sequences are included here.
        for (const auto& s : extras.sequences) {
          if (auto st = script.statement(attach_sequence_statement(d, ref, s)); !st) return st;
        }
      }
    }
    // CSV and JSON write rows whatever include_data says, as they hold nothing else.
    if (!sql_format || r.include_data) {
      // MySQL's CREATE TABLE names no database, so the script creates its
      // tables in whichever database the client selects; its rows must go
      // to the same place, not back into the database they came from.
      TableRef target = ref;
      // For shop.orders the rows go to plain orders when the script also creates the table, but to
      // shop.orders when it holds data only. The SELECT below still uses ref, so reading is
      // unaffected.
      if (mysql && sql_format && r.include_ddl) target.database = target.schema = "";
      auto writer = new_row_writer(r.format, &d, buf, target);
      if (!writer) return fail(writer.error());
      const std::string select = build_export_select(d, ref, r.filter);
      if (auto n = write_result_set(ctx, service, select, writes, Whole::Yes, **writer); !n) return fail(n.error());
      for (const auto& s : extras.sequences) {
        for (const auto& line : after_data_statements(d, ref, s)) {
          if (auto st = script.statement(line); !st) return st;
        }
      }
    }
    // More than one reference comes only from scope "objects", which normalize limits to SQL, so
    // no table is dropped here.
    if (!sql_format) break;  // one file holds one result set
  }
  for (const auto& [ref, def] : views) {
    if (auto st = write_view(ref, def); !st) return st;
  }
  // By now every table in the script exists and holds its rows.
  for (const auto& fk : foreign_keys) {
    if (auto st = script.statement(fk); !st) return st;
  }
  if (mysql && restore_steps) {
    // MySQL does not recheck rows already loaded when this is switched on; it applies to later
    // changes.
    if (auto st = script.statement("SET FOREIGN_KEY_CHECKS = 1"); !st) return st;
  }
  return buf.flush();
}

// A PostgreSQL schema as a complete script: definitions, rows, then what
// would slow the rows down or needs them (keys, indexes, checks, triggers,
// materialized views' contents).
Status export_postgres_schema(const Context& ctx, const SQLService& service, ExportBuffer& buf,
                              const model::Connection& conn, const ExportRequest& r, Writes writes) {
  // Three phases share one schema reading: definitions, rows, completion. The reading is cut down
  // to the wanted kinds once, so the phases need no kind checks of their own.
  SqlScript script(buf);
  const Dialect& d = service.dialect();
  std::set<std::string> wanted;
  for (const auto& t : r.tables) {
    auto name = text::trim_space(t);
    if (!name.empty()) wanted.emplace(name);
  }
  auto schema = read_postgres_schema(ctx, service, r.schema, wanted);
  if (!schema) return fail(schema.error());
  // Must come before refs is built, as the header and the check for an empty export count only the
  // relations that are kept.
  keep_postgres_kinds(*schema, [&](std::string_view kind) { return r.wants(kind); });
  schema->database = r.database;
  std::vector<TableRef> refs;
  for (const auto& rel : schema->relations) refs.push_back(TableRef{r.database, r.schema, rel.name});
  // Having no relations is an error only when no kinds were chosen. With kinds {"routines"} the
  // list is rightly empty while the schema may still hold functions.
  if (refs.empty() && r.kinds.empty()) return fail(ErrorKind::Client, "没有可导出的对象");
  auto header = export_header(service, refs, conn, r);
  header.push_back("说明: 不含对象的属主与权限（OWNER、GRANT），导入后对象属于执行脚本的用户");
  if (auto st = script.comment(header); !st) return st;
  // Writes a phase's items in the order given, each as a comment or a statement according to its
  // flag, and stops at the first failed write.
  auto put = [&](const std::vector<PgScriptItem>& items) -> Status {
    for (const auto& item : items) {
      auto st = item.comment ? script.comment({item.text}) : script.statement(item.text);
      if (!st) return st;
    }
    return {};
  };
  if (r.include_ddl) {
    if (auto st = put(postgres_schema_definitions(*schema)); !st) return st;
  }
  if (r.include_data) {
    for (const auto& rel : schema->relations) {
      // A partitioned table's rows live in its partitions; views hold none.
      if (rel.kind == 'v' || rel.kind == 'm') {
        if (auto st = script.comment({fmt::format("视图 {} 的数据未导出：导入时无法向视图插入数据",
                                                  TableRef{r.database, r.schema, rel.name}.qualified_name())});
            !st)
          return st;
      }
      // Views arrive here too after their note and are skipped along with every relation that is
      // not an ordinary table.
      if (rel.kind != 'r') continue;
      auto writer = new_row_writer(r.format, &d, buf, TableRef{r.database, r.schema, rel.name});
      if (!writer) return fail(writer.error());
      const std::string select = postgres_data_select(*schema, rel, r.filter);
      // Row security is switched off for this read, so a policy that would hide rows ends the
      // export with an error instead of shortening the script.
      if (auto n = write_result_set(ctx, service, select, writes, Whole::Yes, **writer, RowSecurity::Off); !n)
        return fail(n.error());
    }
  }
  // Called whatever the flags are, and given both, because this phase has steps that depend on
  // structure and steps that depend on data.
  if (auto st = put(postgres_schema_completion(*schema, r.include_ddl, r.include_data)); !st) return st;
  return buf.flush();
}

// A MySQL database as a complete script: tables with stand-in views, rows,
// then stored routines, the views themselves, triggers and events.
Status export_mysql_database(const Context& ctx, const SQLService& service, ExportBuffer& buf,
                             const model::Connection& conn, const ExportRequest& r, const std::vector<TableRef>& refs,
                             Writes writes, const ExportWarn& warn) {
  // refs must hold at least one entry, which object_refs guarantees; they all belong to one
  // database, so the first one names it. Kinds are filtered step by step here, since tables and
  // views come from refs while routines, triggers and events come from the catalog.
  SqlScript script(buf);
  const Dialect& d = service.dialect();
  const std::string database = d.schema_of(refs.front());
  const bool with_tables = r.wants("tables"), with_views = r.wants("views");
  std::vector<std::string> header = export_header(service, refs, conn, r);
  if (r.include_ddl)
    header.push_back("说明: 视图、例程、触发器与事件不含 DEFINER，导入后属于执行脚本的用户；不含账号与权限");
  if (auto st = script.comment(header); !st) return st;
  // Session settings for the replay: the script's text is read as utf8mb4, tables may refer to
  // ones not yet created, and secondary unique indexes load faster. The two checks are switched
  // back on further down.
  for (const char* s : {"SET NAMES utf8mb4", "SET FOREIGN_KEY_CHECKS = 0", "SET UNIQUE_CHECKS = 0"}) {
    if (auto st = script.statement(s); !st) return st;
  }
  std::vector<std::pair<TableRef, ViewDefinition>> views;
  // Holds every base table's name even when tables are not wanted, because the triggers are looked
  // up by it. With kinds {"triggers"}, table_refs stays empty while this set is full.
  std::set<std::string> tables;
  std::vector<TableRef> table_refs;
  for (const auto& ref : refs) {
    auto def = table_definition(ctx, service, ref.database, ref.schema, ref.table);
    if (!def) return fail(def.error());
    if (!def->type.empty() && def->type != "table") {
      if (!with_views) continue;
      if (r.include_ddl) {
        auto columns = mysql_view_columns(ctx, service, database, ref.table);
        if (!columns) return fail(columns.error());
        if (auto st = script.comment({"对象: " + ref.qualified_name() + "（临时占位视图，后面替换为真正的定义）"}); !st)
          return st;
        if (auto st = script.statement(mysql_stand_in_view(d, ref.table, *columns)); !st) return st;
      }
      views.emplace_back(ref, std::move(*def));
      continue;
    }
    tables.insert(ref.table);
    if (!with_tables) continue;
    table_refs.push_back(ref);
    if (r.include_ddl) {
      if (auto st = script.comment({"对象: " + ref.qualified_name()}); !st) return st;
      if (auto st = script.statement(def->definition); !st) return st;
    }
  }
  if (r.include_data) {
    // A second pass over the tables, so every CREATE TABLE in the script precedes the first row.
    for (const auto& ref : table_refs) {
      // The CREATE TABLE statements name no database, so the rows go to the
      // database the client selected, as the tables do.
      TableRef target = ref;
      if (r.include_ddl) target.database = target.schema = "";
      auto writer = new_row_writer(r.format, &d, buf, target);
      if (!writer) return fail(writer.error());
      auto select = mysql_data_select(ctx, service, ref, r.filter);
      if (!select) return fail(select.error());
      if (auto n = write_result_set(ctx, service, *select, writes, Whole::Yes, **writer); !n) return fail(n.error());
    }
    for (const auto& [ref, def] : views) {
      if (auto st = script.comment({fmt::format("视图 {} 的数据未导出：导入时无法向视图插入数据", ref.qualified_name())});
          !st)
        return st;
    }
  }
  // Only the rows needed this off. The foreign key checks stay off until the end of the script.
  if (auto st = script.statement("SET UNIQUE_CHECKS = 1"); !st) return st;
  if (r.include_ddl) {
    auto programs = read_mysql_programs(ctx, service, database, tables);
    if (!programs) return fail(programs.error());
    // A stored program runs under the sql_mode in force when it was created, so each one below is
    // preceded by its own mode. The session's mode is kept in a user variable and restored after
    // the routines and again after the events.
    if (auto st = script.statement("SET @lumio_sql_mode = @@SESSION.sql_mode"); !st) return st;
    // Writes a comment naming the program, its sql_mode, then the body between DELIMITER lines. An
    // empty definition gives a note and a warning instead, and the export goes on.
    auto write_program = [&](const MysqlProgram& p, const std::string& label) -> Status {
      if (p.definition.empty()) {
        // Not a silent gap: the file says so, and so does lumio's log.
        const std::string line = fmt::format("{} {} 的定义无法读取（当前用户无权查看），未导出", label, p.name);
        if (warn) warn(line);
        return script.comment({line});
      }
      if (auto st = script.comment({label + ": " + database + "." + p.name}); !st) return st;
      if (auto st = script.statement("SET SESSION sql_mode = " + quote_sql_string(d, p.sql_mode)); !st) return st;
      return script.program(p.definition);
    };
    // Emptying the lists is enough: the loops below then write nothing for a kind that was not
    // asked for.
    if (!r.wants("routines")) programs->routines.clear();
    if (!r.wants("triggers")) programs->triggers.clear();
    if (!r.wants("events")) programs->events.clear();
    // What the user's privileges hide from the catalog cannot be named one
    // by one; the file and the log still say which kind may be missing.
    auto unseen = read_mysql_unseen_programs(ctx, service, database, {tables.begin(), tables.end()});
    if (!unseen) return fail(unseen.error());
    // The notes follow the same choice of kinds, so an export without events does not say that
    // events may be hidden.
    if (!r.wants("routines")) unseen->routines = false;
    if (!r.wants("triggers")) {
      unseen->all_triggers = false;
      unseen->trigger_tables.clear();
    }
    if (!r.wants("events")) unseen->events = false;
    // The same line goes to the log and into the file. The log callback may be empty, hence the
    // test before the call.
    auto write_unseen = [&](const MysqlUnseenPrograms& only) -> Status {
      for (const auto& line : mysql_unseen_lines(only, database)) {
        if (warn) warn(line);
        if (auto st = script.comment({line}); !st) return st;
      }
      return {};
    };
    // Split into one value per kind so that each note stands directly before the section it
    // concerns, instead of all of them together.
    MysqlUnseenPrograms unseen_routines, unseen_triggers, unseen_events;
    unseen_routines.routines = unseen->routines;
    unseen_triggers.all_triggers = unseen->all_triggers;
    unseen_triggers.trigger_tables = unseen->trigger_tables;
    unseen_events.events = unseen->events;
    if (auto st = write_unseen(unseen_routines); !st) return st;
    for (const auto& p : programs->routines) {
      if (auto st = write_program(p, p.kind == "FUNCTION" ? "函数" : "过程"); !st) return st;
    }
    // Without this the views would be parsed under the sql_mode of the last routine.
    if (auto st = script.statement("SET SESSION sql_mode = @lumio_sql_mode"); !st) return st;
    // Every view exists by now (its stand-in at least), so each one replaces
    // its stand-in whatever it reads.
    for (const auto& [ref, def] : views) {
      if (auto st = script.comment({"对象: " + ref.qualified_name()}); !st) return st;
      if (auto st = script.statement(mysql_replace_view(def.definition)); !st) return st;
    }
    if (auto st = write_unseen(unseen_triggers); !st) return st;
    // Triggers are created after the rows, so loading the data does not fire them and change or
    // duplicate what the export holds.
    for (const auto& p : programs->triggers) {
      if (auto st = write_program(p, "触发器"); !st) return st;
    }
    if (auto st = write_unseen(unseen_events); !st) return st;
    for (const auto& p : programs->events) {
      if (auto st = write_program(p, "事件"); !st) return st;
    }
    // The triggers and events above have changed the mode again; this leaves the session as the
    // script found it.
    if (auto st = script.statement("SET SESSION sql_mode = @lumio_sql_mode"); !st) return st;
  }
  // Written last, after every definition and row, and also when the script holds no structure.
  if (auto st = script.statement("SET FOREIGN_KEY_CHECKS = 1"); !st) return st;
  return buf.flush();
}

// Picks the exporter by scope and engine. Expects a normalised request: the scope is compared
// exactly, and the exporters count on the defaults being filled in.
Status export_sql(const Context& ctx, const SQLService& service, ExportBuffer& buf, const model::Connection& conn,
                  const ExportRequest& r, Writes writes, const ExportWarn& warn) {
  if (r.scope == "query") return export_query_result(ctx, service, buf, r, writes);
  if (r.scope == "table") {
    const TableRef ref = normalize_ref(service, r.database, r.schema, r.table);
    return export_table_set(ctx, service, buf, conn, r, {ref}, writes);
  }
  if (r.scope == "objects") {
    // PostgreSQL with a schema has its own exporter, which reads the catalog itself and needs no
    // list of references; a blank schema goes on to object_refs and its refusal.
    if (service.engine() == model::Engine::postgres() && !text::trim_space(r.schema).empty())
      return export_postgres_schema(ctx, service, buf, conn, r, writes);
    auto refs = object_refs(ctx, service, r);
    if (!refs) return fail(refs.error());
    if (service.engine() == model::Engine::mysql())
      return export_mysql_database(ctx, service, buf, conn, r, *refs, writes, warn);
    return export_table_set(ctx, service, buf, conn, r, *refs, writes);
  }
  return fail(ErrorKind::Client, fmt::format("不支持的导出范围 {}", text::quote(r.scope)));
}

}  // namespace

// The filter is the bare condition without the word WHERE, appended as typed after trimming. " id
// > 10 " gives "SELECT * FROM", the quoted table, then "WHERE id > 10"; a blank filter selects
// every row.
std::string build_export_select(const Dialect& dialect, const TableRef& ref, std::string_view filter) {
  std::string s = "SELECT * FROM " + qualified(dialect, ref);
  auto f = text::trim_space(filter);
  if (!f.empty()) s += " WHERE " + std::string(f);
  return s;
}

// Streams one statement's rows into the writer and returns how many there were. The writer sees
// begin with the columns, one call per row, then end with the count, so an empty result still gets
// its begin and end. A failure at any step returns before end.
Result<std::int64_t> write_result_set(const Context& ctx, const SQLService& service, std::string_view statement,
                                      Writes writes, Whole whole, RowWriter& writer, RowSecurity row_security) {
  // Lives outside the callback because run_user_sql hands back only a status; the callback fills
  // the count in by reference.
  std::int64_t count = 0;
  const bool mysql = service.engine() == model::Engine::mysql();
  auto st = run_user_sql(ctx, service.handle(), writes, [&](sql::Execer& on) -> Status {
    if (mysql) {
      // The server gives up on a cursor whose client has not read for
      // net_write_timeout seconds (60 by default); a download read slowly
      // by the browser must not end that way. The session is reset after.
      const std::string set = fmt::format("SET SESSION net_write_timeout = {}", kExportNetWriteTimeout);
      if (auto r = on.exec(ctx, set); !r) return fail(wrap_error(set, r.error()));
    }
    if (row_security == RowSecurity::Off && service.engine() == model::Engine::postgres()) {
      // A policy would filter the rows silently and the backup would pass
      // for complete; with row_security off the server refuses the SELECT
      // instead. Superusers and BYPASSRLS roles read every row either way.
      // The session is reset (or the transaction rolled back) after.
      constexpr std::string_view set = "SET row_security = off";
      if (auto r = on.exec(ctx, set); !r) return fail(wrap_error(std::string(set), r.error()));
    }
    // The caller's choice between query_all and query: table exports pass Whole::Yes, the export
    // of a user's own query passes Whole::No.
    auto rows = whole == Whole::Yes ? on.query_all(ctx, statement) : on.query(ctx, statement);
    if (!rows) return fail(wrap_error(std::string(statement), rows.error()));
    if (auto s = writer.begin(rows->columns()); !s) return s;
    // A driver that offers text forms takes the raw path for the whole result; otherwise each row
    // arrives as converted values. Both paths count rows in the same way.
    if (const auto& forms = rows->text_forms(); !forms.empty()) {
      // Texts that already are what the file holds go in as they are; the
      // driver converts only the others.
      const std::function<sql::Value(std::size_t, sql::RawValue)> convert =
          [&](std::size_t i, sql::RawValue v) { return rows->convert_raw(i, v); };
      while (rows->next_raw()) {
        if (auto s = writer.raw_row(RawRow{rows->raw_values(), forms, convert}); !s) return s;
        ++count;
      }
    } else {
      // The writer's wish for byte strings is the same for the whole result, so it is asked once.
      // Binary means that it takes the bytes as they are.
      const BinaryValues binary = writer.binary_values();
      // Reused from row to row to save allocations.
      std::vector<sql::Value> row;
      while (rows->next()) {
        const auto& values = rows->values();
        // Only byte strings change; a row without them goes on as it is.
        bool bytes = false;
        for (const auto& v : values) bytes = bytes || v.kind() == sql::ValueKind::Bytes;
        if (!bytes || binary == BinaryValues::Binary) {
          if (auto s = writer.row(values); !s) return s;
        } else {
          row.resize(values.size());
          // The driver's values are read-only here, so the changed row is built in the reused
          // vector.
          for (std::size_t i = 0; i < values.size(); ++i) row[i] = normalize_export_value(values[i], binary);
          if (auto s = writer.row(row); !s) return s;
        }
        ++count;
      }
    }
    // The loops stop both at the last row and on an error, and only this tells the two apart. It
    // has to come before end, or a result cut short would be closed as if complete.
    if (rows->err()) return fail(wrap_error(std::string(statement), *rows->err()));
    return writer.end(count);
  });
  if (!st) return fail(st.error());
  return count;
}

std::vector<std::string> export_header(const SQLService& service, const std::vector<TableRef>& refs,
                                       const model::Connection& conn, const ExportRequest& r) {
  // One object is named in full, three read "3 个对象". The list can be empty when a PostgreSQL
  // export asks only for kinds such as routines, which gives "0 个对象".
  const std::string what =
      refs.size() == 1 ? refs.front().qualified_name() : fmt::format("{} 个对象", refs.size());
  // Both flags set and both clear give the same last text.
  const std::string content = r.include_ddl && !r.include_data   ? "仅结构"
                              : !r.include_ddl && r.include_data ? "仅数据"
                                                                 : "数据与结构";
  std::vector<std::string> lines{"lumio 导出的 SQL 脚本",
                                 "连接: " + conn.name + " (" + conn.engine.display_name() + " " + conn.addr() + ")",
                                 "数据库: " + service.database(),
                                 "范围: " + what + "（" + content + "）",
                                 "生成时间: " + local_now_text()};
  if (!r.kinds.empty()) {
    // A script of some kinds only must not pass for a whole backup.
    std::string kinds;
    // {"tables", "views"} gives "对象类型: 仅表、视图".
    for (const auto& k : r.kinds) kinds += (kinds.empty() ? "" : "、") + std::string(export_object_kind_label(k));
    lines.push_back("对象类型: 仅" + kinds);
  }
  return lines;
}

// The statement and the filter are the two parts of a request that carry SQL written by the user,
// so both go through the check, the statement first.
Status refuse_export_server_file(const ExportRequest& request, Writes writes) {
  if (auto st = refuse_server_file(request.statement, writes); !st) return st;
  return refuse_server_file(request.filter, writes);
}

// Picks the service for the connection's engine. Redis is handled in full here; the other engines
// continue in the overload that takes a service.
Status export_to(const Context& ctx, Manager& manager, const ExportSink& sink, const model::Connection& conn,
                 ExportRequest request, Writes writes, const ExportWarn& warn) {
  if (conn.engine == model::Engine::redis()) {
    if (auto st = request.normalize(conn.engine.value()); !st) return st;
    ExportBuffer buf(sink);
    return export_redis(ctx, manager, buf, conn, request);
  }
  // Checked before long_work, so a refused request never asks the manager for a service.
  if (auto st = refuse_export_server_file(request, writes); !st) return st;
  // Needed here already because long_work takes the trimmed database name. The overload called
  // below normalises again, which changes nothing the second time.
  if (auto st = request.normalize(conn.engine.value()); !st) return st;
  auto service = manager.long_work(ctx, request.database, conn);
  if (!service) return fail(service.error());
  return export_to(ctx, *service, sink, conn, std::move(request), writes, warn);
}

// Can be called directly with a service at hand, so it repeats both checks instead of relying on
// the other overload.
Status export_to(const Context& ctx, const SQLService& service, const ExportSink& sink,
                 const model::Connection& conn, ExportRequest request, Writes writes, const ExportWarn& warn) {
  if (auto st = refuse_export_server_file(request, writes); !st) return st;
  if (auto st = request.normalize(conn.engine.value()); !st) return st;
  ExportBuffer buf(sink);
  return export_sql(ctx, service, buf, conn, request, writes, warn);
}

Result<std::vector<ExportObjectCount>> export_object_counts(const Context& ctx, const SQLService& service,
                                                            const std::string& database, const std::string& schema) {
  // The transparent comparison lets the lookup at the end search by string_view without building a
  // string for each kind.
  std::map<std::string, std::int64_t, std::less<>> counts;
  if (service.engine() == model::Engine::postgres()) {
    if (text::trim_space(schema).empty()) return fail(ErrorKind::Client, std::string(kPostgresDatabaseScope));
    // The same reading as the export itself, so that each count is what the
    // script will hold.
    auto s = read_postgres_schema(ctx, service, std::string(text::trim_space(schema)), {});
    if (!s) return fail(s.error());
    // Any relation that is neither kind of view counts as a table: kinds r, p, v and m give two
    // tables, one view and one materialized view.
    for (const auto& r : s->relations)
      ++counts[r.kind == 'v' ? "views" : r.kind == 'm' ? "materialized_views" : "tables"];
    // Identity sequences come with their column and are not listed as objects of their own.
    for (const auto& q : s->sequences)
      if (!q.sequence.identity) ++counts["sequences"];
    counts["types"] = static_cast<std::int64_t>(s->types.size());
    counts["routines"] = static_cast<std::int64_t>(s->routines.size());
    // Objects of other kinds in this list are left out of the counts.
    for (const auto& o : s->objects) {
      if (o.kind == 't') ++counts["triggers"];
      if (o.kind == 'r') ++counts["rules"];
    }
  } else {
    // A blank database means the one the service is connected to.
    const std::string db = text::trim_space(database).empty() ? service.database() : std::string(text::trim_space(database));
    auto tables = list_tables(ctx, service, db, "", "");
    if (!tables) return fail(tables.error());
    for (const auto& t : *tables) ++counts[t.type == "table" ? "tables" : "views"];
    auto st = each_row(ctx, service.handle(), kMysqlProgramCounts, {db, db, db}, [&](const sql::Rows& rows) -> Status {
      // The lookups create the three entries and scan fills them in place. Adding to a std::map
      // leaves references to its other elements valid, so the order in which the arguments are
      // evaluated does not matter.
      return rows.scan(counts["routines"], counts["triggers"], counts["events"]);
    });
    if (!st) return fail(st.error());
  }
  std::vector<ExportObjectCount> out;
  // Follows the engine's fixed order, not the map's alphabetical one, and reports kinds that were
  // never counted as 0: a schema without rules still yields "rules" with 0.
  for (auto kind : export_object_kinds(service.engine().value())) {
    auto it = counts.find(kind);
    out.push_back(ExportObjectCount{std::string(kind), it == counts.end() ? 0 : it->second});
  }
  return out;
}

}  // namespace lumio::db
