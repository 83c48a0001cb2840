// A batch of the data grid's row edits (inserts, updates, deletes of one
// table) applied together in one transaction: the grid's pending changes.
//
// Each change is built like the single-row edits of rows.hpp (identifiers
// quoted by the dialect, every value bound, updates and deletes located by
// the full primary key) and the batch is all or nothing: every UPDATE and
// DELETE must change exactly one row and every INSERT one row, otherwise
// the transaction is rolled back and the failure names the change. An
// UPDATE the server reports as changing no row counts when the key still
// finds its row (MySQL counts changed rows, so setting a value a row already
// holds reports 0); a DELETE that finds no row, or an UPDATE whose key finds
// none, means someone else changed or deleted the row since it was read.
//
// Blocking: catalog queries, then (apply) BEGIN, one statement per change
// (two for an UPDATE reported as changing nothing) and COMMIT on one pooled
// connection within ctx. Failures: kind Client for refusals and for a change
// that did not find exactly one row; statement errors carrying the statement
// for the server's refusals. Every failure of a change carries the field
// "change" (its 0-based index in the batch).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/rows.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

enum class RowChangeKind { Insert, Update, Delete };

// "insert", "update", "delete".
std::string_view row_change_name(RowChangeKind kind);

// One pending change of a grid row: an insert carries values, an update keys
// and values, a delete keys.
struct RowChange {
  RowChangeKind kind = RowChangeKind::Update;
  RowValues keys;
  RowValues values;
};

// The most changes one batch takes.
inline constexpr std::size_t kMaxRowChanges = 10000;

// The request's "changes" array: each element an object with "op"
// ("insert" | "update" | "delete"), "keys" and "values" objects read by
// normalize_row_values. Fails (kind Client) on anything else, on an empty
// array, on more than kMaxRowChanges, on an update without values and on an
// insert without values, naming the change ("第 N 项修改…", N from 1).
Result<std::vector<RowChange>> normalize_row_changes(const nlohmann::ordered_json& changes);

// A change as it runs: its statement and, once applied, the rows the server
// reported.
struct RowBatchStep {
  RowChangeKind kind = RowChangeKind::Update;
  BuiltStatement statement;
  std::int64_t affected = 0;
  // An update's "SELECT COUNT(*) … WHERE key", asked when the server reports
  // no changed row; not part of the answer.
  BuiltStatement locate;
  RowValues keys;  // the primary-key values locating the row (update, delete)
};

struct RowBatchResult {
  std::vector<RowBatchStep> steps;
  std::int64_t affected = 0;     // the sum of the steps'
  std::int64_t duration_ms = 0;  // BEGIN to COMMIT; 0 for a preview
  bool applied = false;          // false: the statements of a preview
};
// {"applied", "affected", "duration_ms", "steps": [{"op", "statement", "args", "affected"}]};
// args are the bound values in placeholder order, as value_json writes them.
void to_json(nlohmann::json& j, const RowBatchResult& v);
void to_json(nlohmann::ordered_json& j, const RowBatchResult& v);

// Builds every change's statement against the table's catalog without
// running any: a table without a primary key refuses updates and deletes
// with the single-row endpoints' reasons, and a key must give every
// primary-key column.
Result<RowBatchResult> preview_row_batch(const Context& ctx, const SQLService& service, std::string_view database,
                                         std::string_view schema, std::string_view table,
                                         const std::vector<RowChange>& changes);

// preview_row_batch, then every statement in one transaction, committed only
// when each change found exactly one row.
Result<RowBatchResult> apply_row_batch(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table,
                                       const std::vector<RowChange>& changes);

}  // namespace lumio::db
