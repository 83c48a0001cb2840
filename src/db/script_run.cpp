#include "db/script_run.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

namespace {

constexpr std::int64_t kDefaultScriptRows = 1000;

template <class J>
void summary_json(J& j, const ScriptSummary& v) {
  j = J::object();
  j["total"] = v.total;
  j["succeeded"] = v.succeeded;
  j["failed"] = v.failed;
  j["rolled_back"] = v.rolled_back;
  j["duration_ms"] = v.duration_ms;
  j["bytes_done"] = v.bytes_done;
  j["rows_copied"] = v.rows_copied;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Puts search_path back on a session the run changed it on, whatever way the
// run ends, before the connection goes back to the pool; under its own
// deadline, since the request's context may be the reason the run ended.
struct SchemaReset {
  sql::Conn* conn = nullptr;
  ~SchemaReset() {
    if (conn) (void)conn->exec(Context::background().with_timeout(sql::Conn::kResetTimeout), "RESET search_path");
  }
};

}  // namespace

void to_json(nlohmann::json& j, const ScriptSummary& v) { summary_json(j, v); }
void to_json(nlohmann::ordered_json& j, const ScriptSummary& v) { summary_json(j, v); }

Result<QueryResult> run_script_statement(const Context& ctx, sql::Execer& execer, std::string_view statement,
                                         bool query, std::int64_t limit, bool keep) {
  const auto start = std::chrono::steady_clock::now();
  if (!query) {
    auto outcome = execer.exec(ctx, statement, {});
    if (!outcome) return lumio::fail(wrap_error(std::string(statement), outcome.error()));
    QueryResult out;
    out.kind = "exec";
    out.affected = outcome->rows_affected.value_or(0);
    out.duration_ms = ms_since(start);
    return out;
  }
  // The rows are counted (and with `keep` kept up to the limit). Past the limit the rest is still read (and
  // dropped) rather than left unread: a driver ends an unread result by
  // stopping the statement and discarding the connection, and the run's
  // later statements need this very session (its transaction, its settings).
  auto rows = execer.query(ctx, statement);
  if (!rows) return lumio::fail(wrap_error(std::string(statement), rows.error()));
  QueryResult out;
  out.kind = "rows";
  out.columns = rows->columns();
  if (keep) {
    // A kept answer goes back whole, so it names its statement; a counted
    // one leaves it to the caller, which already holds the text.
    out.statement = std::string(statement);
    out.column_types = rows->column_types();
  }
  std::int64_t seen = 0;
  while (rows->next()) {
    if (keep && seen < limit) {
      auto row = scan_row(*rows, out.columns.size());
      if (!row) return lumio::fail(wrap_error(std::string(statement), row.error()));
      out.rows.push_back(std::move(*row));
    }
    ++seen;
  }
  if (rows->err()) return lumio::fail(wrap_error(std::string(statement), *rows->err()));
  out.affected = std::min(seen, limit);
  out.truncated = seen > limit;
  out.duration_ms = ms_since(start);
  return out;
}

namespace {

// One COPY ... FROM STDIN: the statement, then the block's data rows in
// pieces as the reader gives them, then the end. A failure on the way
// (the server's, the client's departure, a read of the script) ends the
// server's COPY so that it discards the rows.
struct CopyOutcome {
  Result<QueryResult> result;
  std::optional<Error> stop;  // a callback's or the script's failure: the run ends with it
};
CopyOutcome run_copy(const Context& ctx, sql::Execer& execer, const ScriptStatement& st, ScriptReader& reader,
                     std::int64_t bytes_base, int index, std::chrono::steady_clock::time_point run_start,
                     const ScriptProgressCallback& progress) {
  const auto start = std::chrono::steady_clock::now();
  auto copy = execer.copy_in(ctx, st.sql);
  if (!copy) return {lumio::fail(wrap_error(st.sql, copy.error())), std::nullopt};
  std::string piece;
  piece.reserve(ScriptReader::kCopyPiece + 4096);
  auto last_report = start;
  while (true) {
    piece.clear();
    auto more = reader.copy_piece(piece);
    if (!more) {
      copy->abort(Context::background().with_timeout(sql::Conn::kResetTimeout), "lumio: reading the script failed");
      return {lumio::fail(wrap_error(st.sql, more.error())), more.error()};
    }
    if (!*more) break;
    if (auto put = copy->put(ctx, piece); !put) {
      copy->abort(Context::background().with_timeout(sql::Conn::kResetTimeout), "lumio: the COPY was stopped");
      return {lumio::fail(wrap_error(st.sql, put.error())), std::nullopt};
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress && now - last_report >= std::chrono::seconds(1)) {
      last_report = now;
      ScriptProgress p{index, bytes_base + reader.bytes_done(), reader.copy_rows(), ms_since(run_start)};
      if (auto cb = progress(p); !cb) {
        copy->abort(Context::background().with_timeout(sql::Conn::kResetTimeout), "lumio: the client went away");
        return {lumio::fail(wrap_error(st.sql, cb.error())), cb.error()};
      }
    }
  }
  auto rows = copy->finish(ctx);
  if (!rows) return {lumio::fail(wrap_error(st.sql, rows.error())), std::nullopt};
  QueryResult out;
  out.kind = "exec";
  out.affected = *rows;
  out.duration_ms = ms_since(start);
  return {std::move(out), std::nullopt};
}

}  // namespace

std::pair<ScriptSummary, std::optional<Error>> run_script(const Context& ctx, sql::Pool& pool,
                                                          const Dialect& dialect,
                                                          const std::vector<ScriptInput>& scripts,
                                                          const ScriptCallback& callback, const ScriptRun& run) {
  const auto start = std::chrono::steady_clock::now();
  ScriptSummary summary;
  for (const auto& f : scripts) summary.total += static_cast<int>(f.statements);
  if (summary.total == 0) {
    summary.duration_ms = ms_since(start);
    return {summary, std::nullopt};
  }

  auto conn = pool.conn(ctx);
  if (!conn) return {summary, wrap_error("", conn.error())};
  // The script may change its session (SET, variables, temporary tables):
  // none of it reaches the next borrower.
  (*conn)->reset_on_release();

  // With writes refused the run is always a read-only transaction that is
  // rolled back at its end, so the server refuses a write the keyword guard
  // could not see, and what ignores read-only mode (large-object functions)
  // is undone too; what the caller asked for only decides whether a failure
  // reports a rollback.
  const bool read_only = run.writes == Writes::Refused;
  std::unique_ptr<sql::Tx> tx;
  if (run.transaction || read_only) {
    auto begun = (*conn)->begin(ctx, sql::TxOptions{.read_only = read_only});
    if (!begun) return {summary, wrap_error("", begun.error())};
    tx = std::move(*begun);
  }
  sql::Execer& execer = tx ? static_cast<sql::Execer&>(*tx) : static_cast<sql::Execer&>(**conn);
  auto roll_back = [&] {
    (void)tx->rollback(Context::background().with_timeout(sql::Conn::kResetTimeout));
  };

  const std::string schema(text::trim_space(run.schema));
  SchemaReset schema_reset;
  if (!schema.empty() && dialect.engine().value() == "postgres") {
    const std::string set = std::string(tx ? "SET LOCAL search_path TO " : "SET search_path TO ") + dialect.quote(schema);
    if (auto r = exec_on(ctx, execer, set, {}); !r) {
      if (tx) roll_back();
      summary.duration_ms = ms_since(start);
      return {summary, r.error()};
    }
    if (!tx) schema_reset.conn = conn->get();
  }

  const std::string engine = dialect.engine().value();
  const std::int64_t limit = run.limit > 0 ? run.limit : kDefaultScriptRows;
  std::optional<Error> run_error;
  bool stopped = false;
  int index = 0;
  int results_left = run.results;
  std::int64_t bytes_base = 0;  // bytes of the scripts before the current one
  for (const auto& script : scripts) {
    auto source = script.open();
    if (!source) {
      run_error = source.error();
      stopped = true;
      break;
    }
    ScriptReader reader(engine, script.name, std::move(*source));
    while (!stopped) {
      auto next = reader.next();
      if (!next) {
        run_error = next.error();
        stopped = true;
        break;
      }
      if (!*next) break;
      const ScriptStatement& st = **next;
      ScriptStatementResult res;
      res.index = ++index;
      res.file = script.name;
      res.line = st.line;
      res.statement = st.sql;
      Result<QueryResult> r = lumio::fail(ErrorKind::Internal, "");
      const bool keep = !st.copy && st.query && results_left > 0;
      if (st.copy) {
        CopyOutcome c = run_copy(ctx, execer, st, reader, bytes_base, index, start, run.progress);
        r = std::move(c.result);
        if (c.stop) run_error = c.stop;
        if (r) summary.rows_copied += r->affected;
      } else {
        r = run_script_statement(ctx, execer, st.sql, st.query, limit, keep);
      }
      summary.bytes_done = bytes_base + reader.bytes_done();
      if (r) {
        res.kind = r->kind;
        res.rows = r->kind == "rows" ? r->affected : 0;
        res.affected = r->affected;
        res.truncated = r->truncated;
        res.duration_ms = r->duration_ms;
        ++summary.succeeded;
        if (keep) {
          --results_left;
          res.result = std::move(*r);
        }
      } else {
        res.error = r.error().message();
        ++summary.failed;
      }
      res.bytes_done = summary.bytes_done;
      res.elapsed_ms = ms_since(start);
      if (callback && !run_error) {
        if (auto cb = callback(res); !cb) {
          run_error = cb.error();
          stopped = true;
        }
      }
      if (!r || run_error) stopped = true;
      reader.recycle(std::move(**next));
    }
    // A script read to its end counts whole (comments and lines after its
    // last statement included).
    bytes_base += stopped ? reader.bytes_done() : reader.bytes_read();
    summary.bytes_done = bytes_base;
    if (stopped) break;
  }

  if (tx && (stopped || !run.transaction || read_only)) {
    // A failed run keeps nothing; a read-only run keeps nothing either.
    roll_back();
    summary.rolled_back = stopped && run.transaction;
  } else if (tx) {
    if (auto c = tx->commit(ctx); !c) {
      summary.duration_ms = ms_since(start);
      return {summary, wrap_error("COMMIT", c.error())};
    }
  }
  summary.duration_ms = ms_since(start);
  return {summary, run_error};
}

std::pair<ScriptSummary, std::optional<Error>> run_script(const Context& ctx, const SQLService& service,
                                                          const std::vector<ScriptInput>& scripts,
                                                          const ScriptCallback& callback, const ScriptRun& run) {
  ScriptRun options = run;
  options.limit = 0;
  return run_script(ctx, service.handle(), service.dialect(), scripts, callback, options);
}

}  // namespace lumio::db
