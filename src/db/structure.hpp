// The structure editor's server side: a table read from the catalog into the
// editor's model (ddl.hpp) with a version that changes whenever the table
// does, the statements that a save would run (refusing a diff made against an
// older version), running them, and the statements of the tree's object
// actions (rename, truncate, empty, drop, create and drop index).
//
// Running: PostgreSQL sends every statement inside one transaction (its DDL
// is transactional, so a failure leaves the table as it was); MySQL commits
// each DDL statement by itself, so they run one at a time and the first
// failure stops the rest, the answer telling which ran.
//
// Blocking: catalog queries and statements on the service's pool within ctx.
// Failures: plain texts (kind Client) or statement errors.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/ddl.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

struct LoadedDesign {
  TableDesign design;  // every `original` set to the loaded name
  std::string version; // 16 hex digits, a digest of the design as read
};

// The table as the editor edits it. A table the catalog does not hold fails
// with "表 %s 不存在". PostgreSQL indexes on expressions or with a WHERE
// clause are not part of the model (and so never touched by a save).
Result<LoadedDesign> load_table_design(const Context& ctx, const SQLService& service, const TableRef& ref);

// The digest of a design (FNV-1a over its JSON form).
std::string design_version(const TableDesign& design);

// The statements a save runs: CREATE TABLE when `create`, else the ALTER
// statements from the table as it is now to `edited`. Refused (nothing runs):
// a version that is not the table's current one ("表 %s 的结构在加载后已被修改，
// 请重新加载后再编辑"); new NOT NULL columns without a default on a table
// that has rows ("表 %s 已有数据，新增的非空列 %s 需要默认值"); creating a
// table that exists ("表 %s 已存在").
Result<std::vector<std::string>> plan_structure(const Context& ctx, const SQLService& service, const TableRef& ref,
                                                bool create, std::string_view version, const TableDesign& edited);

struct AppliedStep {
  std::string statement;
  std::string status;  // "done", "failed", "not_run", "rolled_back"
  std::string error;   // the server's message of the failed step
  std::int64_t duration_ms = 0;
};

struct ApplyOutcome {
  bool applied = false;        // every statement ran (and, on PostgreSQL, committed)
  bool transactional = false;  // PostgreSQL: all or nothing
  std::vector<AppliedStep> steps;
  std::string error;  // the failure, "" when applied
};

// {"applied","transactional","steps":[{"statement","status","error","duration_ms"}],"error"}
void to_json(nlohmann::ordered_json& j, const ApplyOutcome& v);

// Runs the statements as described at the top; `ran` hears of every
// statement that the server completed (for the statement log).
ApplyOutcome apply_statements(const Context& ctx, const SQLService& service, const std::vector<std::string>& statements,
                              const std::function<void(const QueryResult&)>& ran);

// An action of the tree on one object.
struct ObjectAction {
  std::string action;    // "rename", "truncate", "empty", "drop", "create_index", "drop_index"
  std::string kind;      // "table", "view", "materialized_view", "function", "procedure", "trigger",
                         // "sequence", "event", "index"
  std::string name;      // the object (an index, a trigger, a routine as the tree names it)
  std::string table;     // the table of an index or a trigger
  std::string new_name;  // rename
  std::string signature; // PostgreSQL routine: quoted signature from the catalog
  DesignIndex index;     // create_index
};

// The one statement of the action, names quoted by the dialect; `where`
// carries the database and schema. Unknown pairs of action and kind fail
// with "不支持的操作：%s %s"; missing names with "%s名不能为空".
Result<std::string> action_statement(const Dialect& dialect, const TableRef& where, const ObjectAction& action);

// Whether the table holds at least one row.
Result<bool> table_has_rows(const Context& ctx, const SQLService& service, const TableRef& ref);

}  // namespace lumio::db
