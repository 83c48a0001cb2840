// What a MySQL/MariaDB database script needs beyond its tables to replay
// into an empty database: stand-in views (so views may read each other in
// any order), stored procedures and functions, triggers and events, each
// read with SHOW CREATE and written without its DEFINER. Reads the
// catalog; writes nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

// A stored program as SHOW CREATE gives it.
struct MysqlProgram {
  std::string kind;        // "PROCEDURE", "FUNCTION", "TRIGGER" or "EVENT"
  std::string name;
  std::string table;       // a trigger's table
  std::string sql_mode;    // the mode it was created under
  std::string definition;  // without DEFINER; empty when the server did not show it
};

struct MysqlPrograms {
  std::vector<MysqlProgram> routines;  // functions, then procedures, by name
  std::vector<MysqlProgram> triggers;  // by table, then in firing order
  std::vector<MysqlProgram> events;    // by name
};

// The stored programs of the database; triggers only of the tables in `tables`.
Result<MysqlPrograms> read_mysql_programs(const Context& ctx, const SQLService& service, const std::string& database,
                                          const std::set<std::string>& tables);

// What the current user cannot see of a database's stored programs, read
// from its grants: MariaDB leaves out of information_schema and SHOW the
// triggers of tables without the TRIGGER privilege, the events of a database
// without EVENT, and the routines of other definers without EXECUTE, ALTER
// ROUTINE (or SHOW CREATE ROUTINE, or reading mysql.proc), so the export
// could not even name them.
struct MysqlUnseenPrograms {
  bool routines = false;                    // only its own and singly granted ones are seen
  bool all_triggers = false;                // TRIGGER on no table of the database
  std::vector<std::string> trigger_tables;  // else the tables without TRIGGER (in the given order)
  bool events = false;
};

// The gaps for `database` and its `tables` from the lines of SHOW GRANTS
// (the user's grants and those of the roles in use). Privileges count at
// every level the server checks: global, database (its name a LIKE pattern
// with \ escapes), table.
MysqlUnseenPrograms mysql_unseen_programs(const std::vector<std::string>& grants, const std::string& database,
                                          const std::vector<std::string>& tables);

// The comment lines (and warnings) for those gaps: one per kind.
std::vector<std::string> mysql_unseen_lines(const MysqlUnseenPrograms& unseen, const std::string& database);

// SHOW GRANTS of the current session, then mysql_unseen_programs.
Result<MysqlUnseenPrograms> read_mysql_unseen_programs(const Context& ctx, const SQLService& service,
                                                       const std::string& database,
                                                       const std::vector<std::string>& tables);

// The view's column names, in order.
Result<std::vector<std::string>> mysql_view_columns(const Context& ctx, const SQLService& service,
                                                    const std::string& database, const std::string& view);

// The SELECT that reads a table's rows for its INSERT lines: every column
// but the generated ones (the server computes them again), the user's filter
// appended.
Result<std::string> mysql_data_select(const Context& ctx, const SQLService& service, const TableRef& ref,
                                      std::string_view filter);

// "CREATE VIEW `v` AS SELECT 1 AS `a`, 1 AS `b`": stands in for the view
// until every view exists, so that a view may read one created after it.
std::string mysql_stand_in_view(const Dialect& d, const std::string& view, const std::vector<std::string>& columns);

// The CREATE statement without its "DEFINER=user@host " clause, so that the
// object replays for a user who may not name other definers (it then belongs
// to that user). Other text is unchanged.
std::string without_definer(std::string_view create);

// A SHOW CREATE VIEW statement as CREATE OR REPLACE, without DEFINER.
std::string mysql_replace_view(std::string_view create);

}  // namespace lumio::db
