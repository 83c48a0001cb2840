#include "db/csv_import.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/exec.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

constexpr std::size_t kValueRunes = 200;
constexpr std::size_t kCopyPiece = 256u << 10;
// An INSERT statement carries at most this many bytes of values (well under
// the server's max_allowed_packet of 16 MiB by default) and rows.
constexpr std::size_t kInsertBytes = 1u << 20;
constexpr std::size_t kInsertRows = 2000;

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

Error client(std::string message) { return Error(ErrorKind::Client, std::move(message)); }

// The rows of one batch, flat: row r's value c at r * columns + c.
struct Batch {
  std::size_t columns = 0;
  std::vector<std::string> values;
  std::vector<char> nulls;
  std::vector<std::int64_t> lines;
  std::size_t rows = 0;

  void clear() { rows = 0; }
  void add(const CsvRecord& rec, const std::vector<CsvTarget>& targets, const std::string& null_marker) {
    const std::size_t base = rows * columns;
    if (values.size() < base + columns) {
      values.resize(base + columns);
      nulls.resize(base + columns);
    }
    if (lines.size() <= rows) lines.resize(rows + 1);
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t f = targets[c].field;
      const bool is_null = !rec.quoted[f] && rec.fields[f] == null_marker;
      nulls[base + c] = is_null ? 1 : 0;
      if (is_null) {
        values[base + c].clear();
      } else {
        values[base + c].assign(rec.fields[f]);
      }
    }
    lines[rows] = rec.line;
    ++rows;
  }
};

// Why a batch was refused: the server's message, the 0-based row of the
// batch it names (or -1), the column it names, and the rows of the statement
// that failed.
struct BatchFailure {
  std::string message;
  std::int64_t row = -1;
  std::string column;
  std::size_t from = 0, to = 0;
};

// The server's message without its CONTEXT line (read for the position
// only: it repeats the COPY's row number that `line` already gives).
std::string without_context(std::string_view message) {
  const std::size_t at = message.find("\nCONTEXT: ");
  if (at == std::string_view::npos) return std::string(message);
  const std::size_t end = message.find('\n', at + 1);
  std::string out(message.substr(0, at));
  if (end != std::string_view::npos) out += message.substr(end);
  return out;
}

bool stops_run(const Context& ctx, const Error& err) {
  return ctx.done() || err.find(ErrorKind::Cancelled) != nullptr || err.find(ErrorKind::DeadlineExceeded) != nullptr ||
         err.find(ErrorKind::Closed) != nullptr;
}

BatchFailure failure_of(const Error& err, std::size_t from, std::size_t to) {
  BatchFailure f;
  f.message = without_context(err.message());
  auto [row, column] = csv_error_position(err.message());
  if (row > 0 && from + static_cast<std::size_t>(row) <= to) f.row = static_cast<std::int64_t>(from) + row - 1;
  f.column = std::move(column);
  f.from = from;
  f.to = to;
  return f;
}

// Writes a batch through one engine's bulk path. nullopt: the server took
// every row. An error that ends the run (the client left, the connection
// broke) comes back in `stop`.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  virtual std::optional<BatchFailure> write(const Context& ctx, sql::Execer& execer, const Batch& batch,
                                            std::optional<Error>& stop) = 0;
};

// PostgreSQL: one COPY ... FROM STDIN per batch, in the COPY text format
// (tab-separated, backslash escapes, \N for NULL), which lumio writes itself
// from the parsed fields, so the file's own dialect never reaches the server.
class CopyWriter final : public BatchWriter {
 public:
  CopyWriter(const Dialect& dialect, const TableRef& table, const std::vector<CsvTarget>& targets) {
    statement_ = "COPY " + qualified(dialect, table) + " (";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i > 0) statement_ += ", ";
      statement_ += dialect.quote(targets[i].column);
    }
    statement_ += ") FROM STDIN";
    piece_.reserve(kCopyPiece + 65536);
  }

  std::optional<BatchFailure> write(const Context& ctx, sql::Execer& execer, const Batch& batch,
                                    std::optional<Error>& stop) override {
    auto copy = execer.copy_in(ctx, statement_);
    if (!copy) {
      if (stops_run(ctx, copy.error())) stop = wrap_error(statement_, copy.error());
      return failure_of(copy.error(), 0, batch.rows);
    }
    auto abort = [&](const Error& err) -> std::optional<BatchFailure> {
      copy->abort(Context::background().with_timeout(sql::Conn::kResetTimeout), "lumio: the import was stopped");
      if (stops_run(ctx, err)) stop = wrap_error(statement_, err);
      return failure_of(err, 0, batch.rows);
    };
    piece_.clear();
    for (std::size_t r = 0; r < batch.rows; ++r) {
      for (std::size_t c = 0; c < batch.columns; ++c) {
        if (c > 0) piece_.push_back('\t');
        const std::size_t i = r * batch.columns + c;
        if (batch.nulls[i]) {
          piece_ += "\\N";
          continue;
        }
        append_escaped(batch.values[i]);
      }
      piece_.push_back('\n');
      if (piece_.size() >= kCopyPiece) {
        if (auto put = copy->put(ctx, piece_); !put) return abort(put.error());
        piece_.clear();
      }
    }
    if (!piece_.empty())
      if (auto put = copy->put(ctx, piece_); !put) return abort(put.error());
    auto rows = copy->finish(ctx);
    if (!rows) {
      if (stops_run(ctx, rows.error())) stop = wrap_error(statement_, rows.error());
      return failure_of(rows.error(), 0, batch.rows);
    }
    return std::nullopt;
  }

 private:
  void append_escaped(const std::string& v) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      const char* esc = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
      if (esc == nullptr) continue;
      piece_.append(v, start, i - start);
      piece_ += esc;
      start = i + 1;
    }
    piece_.append(v, start, std::string::npos);
  }

  std::string statement_;
  std::string piece_;
};

// MySQL: multi-row INSERT statements of at most kInsertRows rows and about
// kInsertBytes of values each; the values travel as arguments, escaped by
// the client library for the connection's character set and SQL mode.
class InsertWriter final : public BatchWriter {
 public:
  InsertWriter(const Dialect& dialect, const TableRef& table, const std::vector<CsvTarget>& targets) {
    prefix_ = "INSERT INTO " + qualified(dialect, table) + " (";
    row_ = "(";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i > 0) {
        prefix_ += ", ";
        row_ += ", ";
      }
      prefix_ += dialect.quote(targets[i].column);
      row_ += "?";
    }
    prefix_ += ") VALUES ";
    row_ += ")";
  }

  std::optional<BatchFailure> write(const Context& ctx, sql::Execer& execer, const Batch& batch,
                                    std::optional<Error>& stop) override {
    std::size_t r = 0;
    while (r < batch.rows) {
      const std::size_t from = r;
      std::size_t bytes = 0;
      sql_ = prefix_;
      args_.clear();
      while (r < batch.rows && r - from < kInsertRows && (r == from || bytes < kInsertBytes)) {
        if (r > from) sql_ += ",";
        sql_ += row_;
        for (std::size_t c = 0; c < batch.columns; ++c) {
          const std::size_t i = r * batch.columns + c;
          if (batch.nulls[i]) {
            args_.emplace_back(nullptr);
          } else {
            args_.emplace_back(batch.values[i]);
            bytes += batch.values[i].size();
          }
        }
        ++r;
      }
      auto done = execer.exec(ctx, sql_, args_);
      if (!done) {
        if (stops_run(ctx, done.error())) stop = wrap_error(prefix_ + "...", done.error());
        return failure_of(done.error(), from, r);
      }
    }
    return std::nullopt;
  }

 private:
  std::string prefix_;
  std::string row_;
  std::string sql_;
  sql::Args args_;
};

// The server's codes for a LOAD DATA LOCAL it will not run: local_infile is
// off on the server (MariaDB 4166, MySQL 3948) or, on older servers, the
// command is not allowed (1148).
bool local_load_refused(const Error& err) {
  const Error* server = err.find(ErrorKind::Server);
  const std::string* code = server != nullptr ? server->field("code") : nullptr;
  return code != nullptr && (*code == "1148" || *code == "4166" || *code == "3948");
}

// MySQL: one LOAD DATA LOCAL INFILE per batch, fed by lumio's own stream
// (load_local): the batch's rows re-encoded in one fixed dialect — tab
// separated, no enclosing, backslash escapes (\\ \t \n \r \0), \N for
// NULL, LF line ends — so the file's own dialect never reaches the server,
// and the server is never given a file name it could use. The separators of
// the statement are written as hex literals, which every sql_mode reads the
// same. A local load turns refused rows into warnings and goes on (the
// server cannot stop the client's stream), so the batch runs after a
// SAVEPOINT and, when the server warned or refused it, is taken back and
// written again through the INSERT path: the refused rows are then reported
// and the rows kept exactly as the INSERTs would.
class LoadWriter final : public BatchWriter {
 public:
  LoadWriter(const Dialect& dialect, const TableRef& table, const std::vector<CsvTarget>& targets)
      : inserts_(dialect, table, targets) {
    statement_ = "LOAD DATA LOCAL INFILE 'lumio-stream' INTO TABLE " + qualified(dialect, table) +
                 " CHARACTER SET utf8mb4 FIELDS TERMINATED BY X'09' ENCLOSED BY '' ESCAPED BY X'5C'"
                 " LINES STARTING BY '' TERMINATED BY X'0A' (";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i > 0) statement_ += ", ";
      statement_ += dialect.quote(targets[i].column);
    }
    statement_ += ")";
    source_ = [this](char* buf, std::size_t size) -> Result<std::size_t> { return fill(buf, size); };
  }

  // Set when the server refused local loads: every batch then goes through
  // INSERTs, and `notice` says so once.
  bool refused() const { return refused_; }

  std::optional<BatchFailure> write(const Context& ctx, sql::Execer& execer, const Batch& batch,
                                    std::optional<Error>& stop) override {
    if (refused_) return inserts_.write(ctx, execer, batch, stop);
    if (auto sp = execer.exec(ctx, "SAVEPOINT lumio_csv_batch"); !sp) {
      if (stops_run(ctx, sp.error())) stop = wrap_error("SAVEPOINT", sp.error());
      return failure_of(sp.error(), 0, batch.rows);
    }
    batch_ = &batch;
    row_ = 0;
    pending_.clear();
    sent_ = 0;
    auto loaded = execer.load_local(ctx, statement_, source_);
    batch_ = nullptr;
    if (loaded && loaded->warnings == 0 && loaded->rows == static_cast<std::int64_t>(batch.rows)) return std::nullopt;
    if (!loaded && stops_run(ctx, loaded.error())) {
      stop = wrap_error(statement_, loaded.error());
      return failure_of(loaded.error(), 0, batch.rows);
    }
    if (!loaded && local_load_refused(loaded.error())) refused_ = true;
    // Whatever the load wrote of this batch is taken back; the INSERTs
    // decide which rows stay and report the refused ones.
    if (auto back = execer.exec(ctx, "ROLLBACK TO SAVEPOINT lumio_csv_batch"); !back) {
      if (stops_run(ctx, back.error())) stop = wrap_error("ROLLBACK TO SAVEPOINT", back.error());
      return failure_of(back.error(), 0, batch.rows);
    }
    return inserts_.write(ctx, execer, batch, stop);
  }

 private:
  // The stream of the current batch, encoded a few rows at a time into
  // pending_ as the client library asks for more.
  Result<std::size_t> fill(char* buf, std::size_t size) {
    std::size_t out = 0;
    while (out < size) {
      if (sent_ == pending_.size()) {
        if (batch_ == nullptr || row_ == batch_->rows) break;
        pending_.clear();
        sent_ = 0;
        while (row_ < batch_->rows && pending_.size() < kLoadPiece) encode_row(row_++);
      }
      const std::size_t n = std::min(size - out, pending_.size() - sent_);
      std::memcpy(buf + out, pending_.data() + sent_, n);
      out += n;
      sent_ += n;
    }
    return out;
  }

  void encode_row(std::size_t r) {
    for (std::size_t c = 0; c < batch_->columns; ++c) {
      if (c > 0) pending_.push_back('\t');
      const std::size_t i = r * batch_->columns + c;
      if (batch_->nulls[i]) {
        pending_ += "\\N";
        continue;
      }
      const std::string& v = batch_->values[i];
      std::size_t start = 0;
      for (std::size_t k = 0; k < v.size(); ++k) {
        const char ch = v[k];
        const char* esc = ch == '\\' ? "\\\\" : ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : ch == '\0' ? "\\0" : nullptr;
        if (esc == nullptr) continue;
        pending_.append(v, start, k - start);
        pending_ += esc;
        start = k + 1;
      }
      pending_.append(v, start, std::string::npos);
    }
    pending_.push_back('\n');
  }

  static constexpr std::size_t kLoadPiece = 64u << 10;

  InsertWriter inserts_;
  std::string statement_;
  sql::LoadSource source_;
  const Batch* batch_ = nullptr;
  std::size_t row_ = 0;
  std::string pending_;
  std::size_t sent_ = 0;
  bool refused_ = false;
};

enum class LoadPlan { Load, Insert, ServerRefuses };

// Whether a MySQL import can go through LOAD DATA LOCAL: the server must
// take local loads (local_infile), and the table must be of a transactional
// engine, since a batch the server warns about is taken back to a SAVEPOINT
// and written again as INSERTs (a MyISAM table would keep both). When the
// server cannot say, the INSERTs are used.
LoadPlan mysql_load_plan(const Context& ctx, sql::Execer& execer, const TableRef& table) {
  auto row = execer.query_row(
      ctx,
      "SELECT @@GLOBAL.local_infile, (SELECT e.TRANSACTIONS FROM information_schema.TABLES t"
      " JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE"
      " WHERE t.TABLE_SCHEMA = IF(? = '', DATABASE(), ?) AND t.TABLE_NAME = ?)",
      {table.database, table.database, table.table});
  std::int64_t local_infile = 0;
  std::optional<std::string> transactions;
  if (!row.scan(local_infile, transactions)) return LoadPlan::Insert;
  if (local_infile == 0) return LoadPlan::ServerRefuses;
  return transactions && text::iequals_ascii(*transactions, "YES") ? LoadPlan::Load : LoadPlan::Insert;
}

CsvRowError row_error(const BatchFailure& f, const Batch& batch, const std::vector<CsvTarget>& targets) {
  CsvRowError e;
  e.message = f.message;
  if (batch.rows > 0) {
    const std::size_t to = std::max(f.to, f.from + 1);
    e.first_line = batch.lines[std::min(f.from, batch.rows - 1)];
    e.last_line = batch.lines[std::min(to, batch.rows) - 1];
  }
  e.column = f.column;
  if (f.row >= 0 && static_cast<std::size_t>(f.row) < batch.rows) {
    e.line = batch.lines[static_cast<std::size_t>(f.row)];
    for (std::size_t c = 0; c < targets.size(); ++c) {
      if (f.column.empty() || targets[c].column != f.column) continue;
      const std::size_t i = static_cast<std::size_t>(f.row) * batch.columns + c;
      e.value = batch.nulls[i] ? "NULL" : text::truncate_runes(batch.values[i], kValueRunes);
    }
  }
  return e;
}

}  // namespace

CsvScan scan_csv(CsvReader& reader, bool header, std::size_t samples) {
  CsvScan scan;
  CsvRecord rec;
  bool first = true;
  std::int64_t first_line = 0;
  while (true) {
    auto more = reader.next(rec);
    if (!more) {
      scan.problem = more.error();
      break;
    }
    if (!*more) break;
    if (first) {
      first = false;
      first_line = rec.line;
      scan.columns = rec.fields.size();
      if (header) {
        scan.header = rec.fields;
        continue;
      }
    }
    if (rec.fields.size() != scan.columns) {
      scan.problem = client(fmt::format("第 {} 行有 {} 列，与第 {} 行的 {} 列不一致", rec.line, rec.fields.size(),
                                        first_line, scan.columns));
      break;
    }
    ++scan.rows;
    if (scan.samples.size() < samples) scan.samples.push_back(rec);
  }
  scan.bytes = reader.bytes_read();
  if (!scan.problem && first) scan.problem = client("文件是空的，没有可导入的行");
  else if (!scan.problem && scan.rows == 0) scan.problem = client("文件只有表头，没有数据行");
  return scan;
}

Result<std::vector<CsvTarget>> match_csv_columns(const std::vector<std::string>& header, std::size_t file_columns,
                                                 const std::vector<std::string>& table_columns, CsvMatch match,
                                                 const std::optional<std::vector<std::string>>& explicit_mapping) {
  std::vector<CsvTarget> out;
  auto find_column = [&](std::string_view name) -> const std::string* {
    for (const auto& c : table_columns)
      if (c == name) return &c;
    const std::string_view trimmed = text::trim_space(name);
    for (const auto& c : table_columns)
      if (text::iequals_ascii(c, trimmed)) return &c;
    return nullptr;
  };
  if (explicit_mapping) {
    if (explicit_mapping->size() != file_columns)
      return fail(client(fmt::format("列映射有 {} 项，而文件有 {} 列", explicit_mapping->size(), file_columns)));
    for (std::size_t i = 0; i < file_columns; ++i) {
      const std::string& name = (*explicit_mapping)[i];
      if (name.empty()) continue;
      const std::string* column = nullptr;
      for (const auto& c : table_columns)
        if (c == name) column = &c;
      if (column == nullptr) return fail(client(fmt::format("表里没有列 {}（文件第 {} 列的映射）", name, i + 1)));
      out.push_back({i, *column});
    }
  } else if (match == CsvMatch::ByName) {
    if (header.empty()) return fail(client("文件没有表头，无法按列名映射，请按位置映射或逐列指定"));
    for (std::size_t i = 0; i < header.size(); ++i)
      if (const std::string* column = find_column(header[i])) out.push_back({i, *column});
  } else {
    if (file_columns > table_columns.size())
      return fail(client(fmt::format("文件有 {} 列，表只有 {} 列，无法按位置映射，请跳过多余的列", file_columns,
                                     table_columns.size())));
    for (std::size_t i = 0; i < file_columns; ++i) out.push_back({i, table_columns[i]});
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (out[i].column == out[j].column)
        return fail(client(fmt::format("表的列 {} 被映射了两次（文件第 {} 列和第 {} 列）", out[i].column,
                                       out[j].field + 1, out[i].field + 1)));
  if (out.empty()) return fail(client("没有任何文件列映射到表的列"));
  return out;
}

std::pair<std::int64_t, std::string> csv_error_position(std::string_view message) {
  std::int64_t row = 0;
  std::string column;
  auto number_after = [&](std::string_view key) -> std::int64_t {
    const std::size_t at = message.rfind(key);
    if (at == std::string_view::npos) return 0;
    const char* p = message.data() + at + key.size();
    std::int64_t v = 0;
    auto r = std::from_chars(p, message.data() + message.size(), v);
    return r.ec == std::errc() ? v : 0;
  };
  if (const std::size_t copy = message.find("COPY "); copy != std::string_view::npos) {
    // PostgreSQL's CONTEXT: COPY t, line 3, column b: "x"
    const std::string_view ctx = message.substr(copy);
    const std::size_t line = ctx.find(", line ");
    if (line != std::string_view::npos) {
      std::int64_t v = 0;
      const char* p = ctx.data() + line + 7;
      if (std::from_chars(p, ctx.data() + ctx.size(), v).ec == std::errc()) row = v;
      const std::size_t col = ctx.find(", column ", line);
      if (col != std::string_view::npos) {
        std::string_view rest = ctx.substr(col + 9);
        const std::size_t colon = rest.find(':');
        column = std::string(text::trim_space(rest.substr(0, colon == std::string_view::npos ? rest.find('\n') : colon)));
      }
      return {row, column};
    }
  }
  // MySQL / MariaDB: "... column `db`.`t`.`b` at row 3", "... column 'b' at row 3".
  row = number_after(" at row ");
  if (const std::size_t at = message.find("column "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + 7);
    const std::size_t stop = rest.find(" at row");
    if (stop != std::string_view::npos) rest = rest.substr(0, stop);
    else if (const std::size_t sp = rest.find(' '); sp != std::string_view::npos) rest = rest.substr(0, sp);
    // The last quoted part names the column (`db`.`t`.`b`).
    const std::size_t close = rest.find_last_of("`'");
    if (close != std::string_view::npos && close > 0) {
      const std::size_t open = rest.find_last_of("`'", close - 1);
      if (open != std::string_view::npos) column = std::string(rest.substr(open + 1, close - open - 1));
    }
  }
  return {row, column};
}

namespace {

template <class J>
void row_error_json(J& j, const CsvRowError& v) {
  j = J::object();
  j["line"] = v.line;
  j["first_line"] = v.first_line;
  j["last_line"] = v.last_line;
  j["column"] = v.column;
  j["value"] = v.value;
  j["message"] = v.message;
}

template <class J>
void summary_json(J& j, const CsvImportSummary& v) {
  j = J::object();
  j["rows_total"] = v.rows_total;
  j["rows_read"] = v.rows_read;
  j["rows_imported"] = v.rows_imported;
  j["rows_failed"] = v.rows_failed;
  j["batches"] = v.batches;
  j["batches_failed"] = v.batches_failed;
  j["transaction"] = v.transaction;
  j["rolled_back"] = v.rolled_back;
  j["bytes_done"] = v.bytes_done;
  j["duration_ms"] = v.duration_ms;
  j["errors"] = J::array();
  for (const auto& e : v.errors) {
    J one;
    row_error_json(one, e);
    j["errors"].push_back(std::move(one));
  }
  j["method"] = v.method;
}

template <class J>
void progress_json(J& j, const CsvProgress& v) {
  j = J::object();
  j["rows_done"] = v.rows_done;
  j["rows_imported"] = v.rows_imported;
  j["rows_failed"] = v.rows_failed;
  j["batches"] = v.batches;
  j["bytes_done"] = v.bytes_done;
  j["elapsed_ms"] = v.elapsed_ms;
  if (!v.notice.empty()) j["notice"] = v.notice;
}

}  // namespace

void to_json(nlohmann::json& j, const CsvRowError& v) { row_error_json(j, v); }
void to_json(nlohmann::ordered_json& j, const CsvRowError& v) { row_error_json(j, v); }
void to_json(nlohmann::json& j, const CsvImportSummary& v) { summary_json(j, v); }
void to_json(nlohmann::ordered_json& j, const CsvImportSummary& v) { summary_json(j, v); }
void to_json(nlohmann::json& j, const CsvProgress& v) { progress_json(j, v); }
void to_json(nlohmann::ordered_json& j, const CsvProgress& v) { progress_json(j, v); }

std::pair<CsvImportSummary, std::optional<Error>> import_csv(const Context& ctx, sql::Pool& pool,
                                                             const Dialect& dialect, CsvReader& reader,
                                                             const CsvImport& import) {
  const auto start = std::chrono::steady_clock::now();
  CsvImportSummary summary;
  summary.rows_total = import.rows_total;
  summary.transaction = !import.per_batch;
  auto finish = [&](std::optional<Error> err) {
    summary.bytes_done = reader.bytes_read();
    summary.duration_ms = ms_since(start);
    return std::pair{summary, std::move(err)};
  };
  if (import.targets.empty()) return finish(client("没有任何文件列映射到表的列"));

  const bool postgres = dialect.engine().value() == "postgres";
  // MySQL imports on a connection of their own that may load from this
  // host, closed afterwards; PostgreSQL on a pooled session.
  auto conn = postgres ? pool.conn(ctx) : pool.load_conn(ctx);
  if (!conn) return finish(wrap_error("", conn.error()));
  // The session goes back to the pool as it came (an open transaction ended).
  (*conn)->reset_on_release();

  std::unique_ptr<BatchWriter> writer;
  LoadWriter* loader = nullptr;
  std::string notice;
  if (postgres) {
    writer = std::make_unique<CopyWriter>(dialect, import.table, import.targets);
    summary.method = "copy";
  } else {
    switch (mysql_load_plan(ctx, **conn, import.table)) {
      case LoadPlan::Load: {
        auto load = std::make_unique<LoadWriter>(dialect, import.table, import.targets);
        loader = load.get();
        writer = std::move(load);
        summary.method = "load_data";
        break;
      }
      case LoadPlan::ServerRefuses:
        notice = kCsvLoadRefusedNotice;
        [[fallthrough]];
      case LoadPlan::Insert:
        writer = std::make_unique<InsertWriter>(dialect, import.table, import.targets);
        summary.method = "insert";
        break;
    }
  }
  if (!notice.empty() && import.progress) {
    CsvProgress said;
    said.notice = notice;
    said.elapsed_ms = ms_since(start);
    if (auto cb = import.progress(said); !cb) return finish(cb.error());
  }

  std::unique_ptr<sql::Tx> run_tx;
  if (!import.per_batch) {
    auto begun = (*conn)->begin(ctx);
    if (!begun) return finish(wrap_error("", begun.error()));
    run_tx = std::move(*begun);
  }
  auto roll_back = [](sql::Tx& tx) { (void)tx.rollback(Context::background().with_timeout(sql::Conn::kResetTimeout)); };

  std::size_t needed = 0;  // fields a record must have
  for (const auto& t : import.targets) needed = std::max(needed, t.field + 1);
  const std::int64_t batch_rows = std::clamp<std::int64_t>(
      import.batch_rows > 0 ? import.batch_rows : CsvImport::kDefaultBatchRows, 1, CsvImport::kMaxBatchRows);

  Batch batch;
  batch.columns = import.targets.size();
  CsvRecord rec;
  bool skip_header = import.header;
  bool at_end = false;
  std::optional<Error> stop;
  auto last_report = start;
  CsvProgress progress;

  while (!at_end && !stop) {
    batch.clear();
    while (static_cast<std::int64_t>(batch.rows) < batch_rows) {
      auto more = reader.next(rec);
      if (!more) {
        stop = more.error();
        break;
      }
      if (!*more) {
        at_end = true;
        break;
      }
      if (skip_header) {
        skip_header = false;
        continue;
      }
      if (rec.fields.size() < needed) {
        stop = client(fmt::format("第 {} 行只有 {} 列，少于映射用到的 {} 列", rec.line, rec.fields.size(), needed));
        break;
      }
      batch.add(rec, import.targets, import.null_marker);
    }
    if (stop) break;
    if (batch.rows == 0) break;
    summary.rows_read += static_cast<std::int64_t>(batch.rows);
    ++summary.batches;

    std::optional<BatchFailure> failed;
    if (run_tx) {
      failed = writer->write(ctx, *run_tx, batch, stop);
    } else {
      auto tx = (*conn)->begin(ctx);
      if (!tx) {
        stop = wrap_error("", tx.error());
        break;
      }
      failed = writer->write(ctx, **tx, batch, stop);
      if (!failed && !stop) {
        if (auto c = (*tx)->commit(ctx); !c) {
          failed = failure_of(c.error(), 0, batch.rows);
          if (stops_run(ctx, c.error())) stop = wrap_error("COMMIT", c.error());
        }
      } else {
        roll_back(**tx);
      }
    }
    if (stop) break;
    if (failed) {
      ++summary.batches_failed;
      summary.rows_failed += static_cast<std::int64_t>(batch.rows);
      if (summary.errors.size() < CsvImport::kMaxReportedErrors)
        summary.errors.push_back(row_error(*failed, batch, import.targets));
      if (run_tx) break;
      if (summary.batches_failed >= CsvImport::kMaxFailedBatches) {
        stop = client(fmt::format("已有 {} 个批次失败，导入已停止", summary.batches_failed));
        break;
      }
    } else if (!run_tx) {
      summary.rows_imported += static_cast<std::int64_t>(batch.rows);
    }

    progress.rows_done = summary.rows_read;
    progress.rows_imported = run_tx ? summary.rows_read : summary.rows_imported;
    progress.rows_failed = summary.rows_failed;
    progress.batches = summary.batches;
    progress.bytes_done = reader.bytes_read();
    progress.notice.clear();
    if (loader != nullptr && loader->refused() && summary.method == "load_data") {
      summary.method = "insert";
      progress.notice = kCsvLoadRefusedNotice;
    }
    const auto now = std::chrono::steady_clock::now();
    if (import.progress && (now - last_report >= std::chrono::seconds(1) || !progress.notice.empty())) {
      last_report = now;
      progress.elapsed_ms = ms_since(start);
      if (auto cb = import.progress(progress); !cb) stop = cb.error();
    }
  }

  if (run_tx) {
    if (stop || summary.batches_failed > 0) {
      roll_back(*run_tx);
      summary.rolled_back = true;
    } else if (auto c = run_tx->commit(ctx); !c) {
      summary.rolled_back = true;
      return finish(wrap_error("COMMIT", c.error()));
    } else {
      summary.rows_imported = summary.rows_read;
    }
  }
  return finish(std::move(stop));
}

}  // namespace lumio::db
