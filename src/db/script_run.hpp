// Running an uploaded script: its statements one after the other on one
// dedicated session, optionally inside one transaction, with a report to the
// caller after every statement. The statements are user SQL: the session is
// reset before it goes back to the pool, and with writes refused they run in
// a read-only transaction, so the server refuses any write a keyword test
// missed.
//
// Blocking: waits for a free connection and for the server within ctx (no
// deadline of its own; a cancelled ctx cancels the running statement). The
// rollback after a failure and the search_path reset have their own short
// deadline (sql::Conn::kResetTimeout), independent of ctx.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"
#include "db/script_reader.hpp"
#include "db/script_split.hpp"
#include "db/user_sql.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

class SQLService;

// The outcome of one run.
struct ScriptSummary {
  int total = 0;      // statements of the files handed over, also those never reached
  int succeeded = 0;
  int failed = 0;     // 0 or 1: a run stops at its first failure
  bool rolled_back = false;  // the run's transaction was rolled back after a failure
  std::int64_t duration_ms = 0;
  std::int64_t bytes_done = 0;   // script bytes consumed, across the files, decompressed
  std::int64_t rows_copied = 0;  // rows of the run's COPY blocks
};

// {"total","succeeded","failed","rolled_back","duration_ms","bytes_done",
// "rows_copied"} in that order.
void to_json(nlohmann::json& j, const ScriptSummary& v);
void to_json(nlohmann::ordered_json& j, const ScriptSummary& v);

// What the caller learns after each executed statement.
struct ScriptStatementResult {
  int index = 0;  // 1-based among the executed statements, counted across files
  std::string file;
  int line = 0;
  std::string_view statement;  // the full text, valid during the callback only (a statement may be megabytes)
  std::string kind;       // "rows", "exec", or "" after a failure
  std::int64_t rows = 0;
  std::int64_t affected = 0;
  bool truncated = false;
  std::int64_t duration_ms = 0;
  std::string error;  // empty on success
  std::int64_t bytes_done = 0;  // script bytes consumed through this statement (its COPY data included)
  std::int64_t elapsed_ms = 0;  // since the run's start
  // A query statement's columns and rows (up to the run's limit) when the
  // run keeps results and this is among the first ScriptRun::results queries.
  std::optional<QueryResult> result;
};

// While a COPY block's data streams: the running statement's index, bytes
// consumed, rows of this COPY so far, time since the run's start.
struct ScriptProgress {
  int index = 0;
  std::int64_t bytes_done = 0;
  std::int64_t rows_copied = 0;
  std::int64_t elapsed_ms = 0;
};

// Returns an error to stop the run (for example: the client has gone away).
using ScriptCallback = std::function<Status(const ScriptStatementResult&)>;
using ScriptProgressCallback = std::function<Status(const ScriptProgress&)>;

// One script of a run: its name, a way to open its bytes as a stream (the
// run reads each script once, from the start), and its statement count.
struct ScriptInput {
  std::string name;
  std::function<Result<std::unique_ptr<ScriptSource>>()> open;
  std::int64_t statements = 0;
};

// Options of one run.
struct ScriptRun {
  bool transaction = true;
  std::string schema;      // PostgreSQL search_path for the run; "" leaves it alone
  std::int64_t limit = 0;  // rows read per query statement; 0 or less means 1000
  Writes writes = Writes::Allowed;
  ScriptProgressCallback progress;  // at most about once a second during a COPY block's data
  // How many query statements, the first ones, report their rows (each up
  // to the limit) in ScriptStatementResult::result; 0: none, only counts.
  int results = 0;
};

// Runs the scripts' statements in order on one dedicated connection of
// `pool`, reading each script as it goes (only the running statement is
// held). A COPY ... FROM STDIN statement sends its data rows through the
// COPY protocol in pieces and counts as one statement whose affected count
// is the rows copied. A failing statement stops the run (reported in the
// summary, not as the returned error); with a transaction everything is
// then rolled back, and with writes refused nothing is ever committed. The
// returned error is a callback's error, a failure to read a script, or a
// failure to get the session, begin, set the schema or commit ("COMMIT"
// statement error), with the summary as far as it got.
std::pair<ScriptSummary, std::optional<Error>> run_script(const Context& ctx, sql::Pool& pool,
                                                          const Dialect& dialect,
                                                          const std::vector<ScriptInput>& scripts,
                                                          const ScriptCallback& callback, const ScriptRun& run);
// The same on a request's service (its pool and dialect).
std::pair<ScriptSummary, std::optional<Error>> run_script(const Context& ctx, const SQLService& service,
                                                          const std::vector<ScriptInput>& scripts,
                                                          const ScriptCallback& callback, const ScriptRun& run);

// One statement, without arguments: anything but a query (the statement's
// query flag) is executed; a query's rows are counted (affected = rows
// counted up to the limit, truncated when more came), kept up to the limit
// only with `keep`, and read to the end so that the session stays usable.
// Only a kept answer names its statement: a script's statement may be
// megabytes, and the caller has it.
Result<QueryResult> run_script_statement(const Context& ctx, sql::Execer& execer, std::string_view statement,
                                         bool query, std::int64_t limit, bool keep = false);

}  // namespace lumio::db
