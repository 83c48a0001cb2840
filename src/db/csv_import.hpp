// Importing a CSV file into a table: the first pass over the file (counts,
// the header, sample rows, the first malformed record), matching the file's
// columns to the table's, and the run that writes the rows in batches —
// PostgreSQL through COPY FROM STDIN fed by lumio, MySQL through multi-row
// INSERT statements — in one transaction or committed batch by batch, with
// a report of the rows the server refused.
//
// Blocking: the run waits for a free connection and for the server within
// ctx (no deadline of its own; a cancelled ctx cancels the running
// statement). Rollbacks have their own short deadline (sql::Conn::kResetTimeout).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/csv_reader.hpp"
#include "db/dialect.hpp"

namespace lumio::sql {
class Pool;
}

namespace lumio::db {

// What the first pass found. `problem` is the first reason the file cannot
// be imported (a malformed record, a record whose field count differs from
// the first record's, an empty file, a header without rows); the counts and
// samples are what was read up to it.
struct CsvScan {
  std::vector<std::string> header;  // the first record's fields when it is a header
  std::size_t columns = 0;          // fields of the first record
  std::int64_t rows = 0;            // data records (the header not counted)
  std::int64_t bytes = 0;           // bytes of the file read
  std::vector<CsvRecord> samples;   // the first data records
  std::optional<Error> problem;
};

// Reads the whole file once. Client errors in `problem`:
// "文件是空的，没有可导入的行", "文件只有表头，没有数据行",
// "第 %d 行有 %d 列，与第一行的 %d 列不一致", and the reader's own.
CsvScan scan_csv(CsvReader& reader, bool header, std::size_t samples);

// One file column written to one table column.
struct CsvTarget {
  std::size_t field = 0;  // 0-based index of the file's column
  std::string column;     // the table's column name, as the catalog spells it
};

enum class CsvMatch { ByName, ByPosition };

// The file columns to write and where. With `explicit_mapping` (one entry
// per file column: a table column name, or "" to skip the column) it is
// taken as given; else by name (the header's names against the table's,
// exact first, then ignoring ASCII case and surrounding blanks; unmatched
// file columns are skipped) or by position (file column i to table column
// i). Client errors: a name the table lacks, a column written twice, a file
// wider than the table by position, nothing mapped, a mapping whose length
// differs from the file's columns, by name without a header.
Result<std::vector<CsvTarget>> match_csv_columns(const std::vector<std::string>& header, std::size_t file_columns,
                                                 const std::vector<std::string>& table_columns, CsvMatch match,
                                                 const std::optional<std::vector<std::string>>& explicit_mapping);

// A row (or a batch) the server refused: the server's message (its DETAIL
// and HINT lines kept, the CONTEXT line read for the position). `line` is the file line of the
// refused row when the server's message names it, else 0 and the batch's
// lines are the clue; `column` and `value` likewise when known.
struct CsvRowError {
  std::int64_t line = 0;
  std::int64_t first_line = 0;
  std::int64_t last_line = 0;
  std::string column;
  std::string value;
  std::string message;
};

struct CsvImportSummary {
  std::int64_t rows_total = 0;     // data rows of the file (the first pass's count)
  std::int64_t rows_read = 0;      // data rows read by the run
  std::int64_t rows_imported = 0;  // rows committed (0 after a rollback)
  std::int64_t rows_failed = 0;    // rows of the batches refused
  std::int64_t batches = 0;
  std::int64_t batches_failed = 0;
  bool transaction = true;
  bool rolled_back = false;
  std::int64_t bytes_done = 0;
  std::int64_t duration_ms = 0;
  std::vector<CsvRowError> errors;  // at most kMaxReportedErrors
  // How the rows travelled: "copy" (PostgreSQL), "load_data" (MySQL's LOAD
  // DATA LOCAL fed by lumio) or "insert" (MySQL's multi-row INSERTs).
  std::string method;
};
// {"line","first_line","last_line","column","value","message"} and
// {"rows_total","rows_read","rows_imported","rows_failed","batches",
// "batches_failed","transaction","rolled_back","bytes_done","duration_ms","errors","method"}.
void to_json(nlohmann::json& j, const CsvRowError& v);
void to_json(nlohmann::ordered_json& j, const CsvRowError& v);
void to_json(nlohmann::json& j, const CsvImportSummary& v);
void to_json(nlohmann::ordered_json& j, const CsvImportSummary& v);

struct CsvProgress {
  std::int64_t rows_done = 0;      // rows read and sent
  std::int64_t rows_imported = 0;  // rows in batches the server took
  std::int64_t rows_failed = 0;
  std::int64_t batches = 0;
  std::int64_t bytes_done = 0;
  std::int64_t elapsed_ms = 0;
  // Set once, when the run changes its way of writing (MySQL: the server
  // does not take LOAD DATA LOCAL, the rows go as INSERTs).
  std::string notice;
};
// {"rows_done","rows_imported","rows_failed","batches","bytes_done","elapsed_ms"}
// and "notice" when it is set.
void to_json(nlohmann::json& j, const CsvProgress& v);
void to_json(nlohmann::ordered_json& j, const CsvProgress& v);

// Returns an error to stop the run (for example: the client has gone away).
using CsvProgressCallback = std::function<Status(const CsvProgress&)>;

struct CsvImport {
  TableRef table;
  std::vector<CsvTarget> targets;
  std::string null_marker;   // an unquoted field equal to it is NULL ("": an empty unquoted field)
  bool header = true;        // the first record is the header, not data
  bool per_batch = false;    // commit each batch; a refused batch is reported and the run goes on
  std::int64_t batch_rows = kDefaultBatchRows;
  std::int64_t rows_total = 0;
  CsvProgressCallback progress;  // after a batch, at most about once a second, and with a notice

  static constexpr std::int64_t kDefaultBatchRows = 5000;
  static constexpr std::int64_t kMaxBatchRows = 100000;
  static constexpr std::size_t kMaxReportedErrors = 100;
  static constexpr std::int64_t kMaxFailedBatches = 100;
};

// The text of the notice when a MySQL server does not take LOAD DATA LOCAL.
inline constexpr std::string_view kCsvLoadRefusedNotice = "服务器未开启 local_infile，改用 INSERT 语句导入（较慢）";

// Runs the import on one dedicated connection of `pool`, reading the file
// from `reader` once. In one transaction, the first refused batch stops the
// run and everything is rolled back; per batch, each batch is committed on
// its own, a refused batch is rolled back and reported, and the run goes on
// (it stops after kMaxFailedBatches refused batches). The returned error is
// a callback's, a failure to read the file, or a failure to get the
// session, begin or commit, with the summary as far as it got.
std::pair<CsvImportSummary, std::optional<Error>> import_csv(const Context& ctx, sql::Pool& pool,
                                                             const Dialect& dialect, CsvReader& reader,
                                                             const CsvImport& import);

// Where the server's message points: the 1-based row of the statement or
// COPY batch, and the column, when it names them (0 and "" otherwise).
// PostgreSQL: "COPY t, line 3, column b: ..."; MySQL/MariaDB: "... for
// column `db`.`t`.`b` at row 3", "... column 'b' at row 3".
std::pair<std::int64_t, std::string> csv_error_position(std::string_view message);

}  // namespace lumio::db
