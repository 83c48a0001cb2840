// The "postgres" driver on libpq. Every call goes through the extended
// protocol (PQsendQueryParams, also without arguments), so one call can never
// run two statements; rows stream in single-row mode; values are converted
// from the text format by column type OID. Waits poll the socket in slices;
// a call cut short sends a cancel request with a deadline of its own
// (pg_cancel.hpp) and discards the connection. The connect deadline is our
// own (libpq's asynchronous connect ignores connect_timeout): the earlier of
// the context's deadline and the DSN's connect_timeout.
#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "sql/drivers/drivers.hpp"
#include "sql/drivers/pg_cancel.hpp"
#include "sql/drivers/pem_files.hpp"
#include "sql/drivers/pg_tls_probe.hpp"

namespace lumio::sql::drivers {

namespace {

using namespace std::chrono_literals;

// Rows still unread when a result is closed early are read and dropped up to
// this many; beyond it, stopping the statement is cheaper than reading on.
constexpr int kDrainBudget = 1000;
// Reading the rest of a result that is closed early takes at most this long.
constexpr auto kDrainCap = 2s;
// The cancel request's whole exchange, so that a call cut short by its
// deadline answers well within a second after it, whatever the server does.
constexpr auto kCancelLimit = 600ms;
// A request this small leaves in one write: when libpq cannot send it,
// no byte of it reached the server (larger ones are flushed piecewise).
constexpr std::size_t kOneWrite = 8192;
// COPY data goes to libpq in messages of at most this size, each flushed to
// the socket before the next: libpq's output buffer, which grows to hold
// whatever it is given, stays this small whatever the caller hands over.
constexpr std::size_t kCopyChunk = 64 * 1024;
// What the server is told when a COPY FROM STDIN ends without its data.
constexpr const char* kNoCopyData = "no data rows come with this statement";

enum Oid : unsigned {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
  kXid = 28, kCid = 29, kJson = 114, kXml = 142, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kMoney = 790,
  kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
  kInterval = 1186, kTimetz = 1266, kBit = 1560, kVarbit = 1562, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
};

std::string type_name(unsigned oid) {
  switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kChar: return "CHAR";
    case kName: return "NAME";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case kXid: return "XID";
    case kCid: return "CID";
    case kJson: return "JSON";
    case kXml: return "XML";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kUnknown: return "UNKNOWN";
    case kMoney: return "MONEY";
    case kBpchar: return "BPCHAR";
    case kVarchar: return "VARCHAR";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kInterval: return "INTERVAL";
    case kTimetz: return "TIMETZ";
    case kBit: return "BIT";
    case kVarbit: return "VARBIT";
    case kNumeric: return "NUMERIC";
    case kUuid: return "UUID";
    case kJsonb: return "JSONB";
    case 650: return "CIDR";
    case 869: return "INET";
    case 829: return "MACADDR";
    case 1000: return "_BOOL";
    case 1001: return "_BYTEA";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1115: return "_TIMESTAMP";
    case 1182: return "_DATE";
    case 1185: return "_TIMESTAMPTZ";
    case 1231: return "_NUMERIC";
    case 2951: return "_UUID";
    case 3807: return "_JSONB";
    case 2249: return "RECORD";
    case 2278: return "VOID";
    default: return std::to_string(oid);
  }
}

// The server's error in the one form users and logs see: "ERROR: text (SQLSTATE 42P01)".
// With `context`, the server's CONTEXT line follows on a line of its own
// (for a COPY: the table, the line of the data and the column at fault).
Error server_error(const PGresult* res, bool context = false) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string msg;
  if (message == nullptr) {
    msg = std::string(text::trim_space(PQresultErrorMessage(res)));
  } else {
    msg = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", message);
  }
  if (state != nullptr) msg += fmt::format(" (SQLSTATE {})", state);
  const char* where = context ? PQresultErrorField(res, PG_DIAG_CONTEXT) : nullptr;
  if (where != nullptr && *where != '\0') msg += fmt::format("\nCONTEXT: {}", text::trim_space(where));
  Error e(ErrorKind::Server, std::move(msg));
  if (state != nullptr) e.with("code", state).with("sqlstate", state);
  if (severity != nullptr) e.with("severity", severity);
  if (where != nullptr && *where != '\0') e.with("context", std::string(text::trim_space(where)));
  // What a DBA acts on beside the primary line (the key of a violated
  // foreign key, "Perhaps you meant ...", where in the statement it broke);
  // kept apart so the message stays the server's one line.
  for (auto [key, code] : {std::pair{"detail", PG_DIAG_MESSAGE_DETAIL}, {"hint", PG_DIAG_MESSAGE_HINT},
                           {"position", PG_DIAG_STATEMENT_POSITION}}) {
    const char* v = PQresultErrorField(res, code);
    if (v != nullptr && *v != '\0') e.with(key, std::string(text::trim_space(v)));
  }
  return e;
}

// A COPY that the call did not ask for: field "copy" says which way
// ("from_stdin", "to_stdout"), so that callers can word it for their users.
Error unasked_copy(std::string_view way, std::string message) {
  Error e(ErrorKind::Invalid, std::move(message));
  e.with("copy", std::string(way));
  return e;
}

Error conn_error(const PGconn* conn, std::string_view fallback) {
  std::string_view m = conn != nullptr ? text::trim_space(PQerrorMessage(conn)) : std::string_view{};
  return Error(ErrorKind::Io, std::string(m.empty() ? fallback : m));
}

// A bytea in the hex format ("\\x" and two digits a byte), the server's
// default output; nullopt for anything else.
std::optional<std::string> unhex_bytea(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return std::nullopt;
  std::string out(s.size() / 2 - 1, '\0');
  for (std::size_t i = 2, k = 0; i < s.size(); i += 2, ++k) {
    const int hi = text::hex_digit(s[i]);
    const int lo = text::hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Value convert_text(unsigned oid, const char* p, int len) {
  std::string_view s(p, static_cast<std::size_t>(len));
  switch (oid) {
    case kBool: return Value(s == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kXid:
    case kCid: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return Value(v);
      return Value(std::string(s));
    }
    case kFloat4:
    case kFloat8: {
      double v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return Value(v);
      return Value(std::string(s));
    }
    case kBytea: {
      if (auto hex = unhex_bytea(s)) return Value(Bytes{std::move(*hex)});
      // The older escape format; libpq reads it up to a NUL, which a COPY
      // field does not end with.
      const std::string text(s);
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
      if (raw == nullptr) return Value(text);
      Value v(Bytes{std::string(reinterpret_cast<const char*>(raw), n)});
      PQfreemem(raw);
      return v;
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      auto t = parse_datetime(s);
      if (!t) return Value(std::string(s));  // infinity, BC dates, years past 9999
      Time v = Time::from_civil(t->year, t->month, t->day, t->hour, t->minute, t->second, t->nanos,
                                t->offset_seconds.value_or(0));
      // An instant is shown in the process's zone, as everywhere else in the
      // program; dates and plain timestamps have no zone and stay UTC.
      if (oid == kTimestamptz) v = v.to_local();
      return Value(v);
    }
    default: return Value(std::string(s));
  }
}

// What a value's text already is (see TextForm): the types convert_text
// keeps as text are Text, the integers Integer, a plain timestamp WallClock.
TextForm text_form(unsigned oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kXid:
    case kCid: return TextForm::Integer;
    case kTimestamp: return TextForm::WallClock;
    case kBool:
    case kFloat4:
    case kFloat8:
    case kBytea:
    case kDate:
    case kTimestamptz: return TextForm::Convert;
    default: return TextForm::Text;
  }
}

// Decodes one field of COPY's text format in place: "\N" is NULL,
// backslash escapes stand for the bytes they name.
RawValue copy_field(char* p, std::size_t n) {
  if (n == 2 && p[0] == '\\' && p[1] == 'N') return RawValue{};
  char* first = static_cast<char*>(std::memchr(p, '\\', n));
  if (first == nullptr) return RawValue{p, n};
  const char* in = first;
  const char* end = p + n;
  char* out = first;
  while (in < end) {
    if (*in != '\\' || in + 1 == end) {
      *out++ = *in++;
      continue;
    }
    const char c = in[1];
    in += 2;
    switch (c) {
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'v': *out++ = '\v'; break;
      case 'x':
        if (in < end && text::hex_digit(*in) >= 0) {
          int v = text::hex_digit(*in++);
          if (in < end && text::hex_digit(*in) >= 0) v = v * 16 + text::hex_digit(*in++);
          *out++ = static_cast<char>(v);
        } else {
          *out++ = 'x';
        }
        break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && in < end && *in >= '0' && *in <= '7'; ++k) v = v * 8 + (*in++ - '0');
          *out++ = static_cast<char>(v);
        } else {
          *out++ = c;
        }
    }
  }
  return RawValue{p, static_cast<std::size_t>(out - p)};
}

class PgConn;

// What both kinds of rows know of their columns: names, types, the forms of
// their texts, and how a text becomes a value.
class PgColumns : public DriverRows {
 public:
  const std::vector<std::string>& columns() const override { return columns_; }
  const std::vector<std::string>& column_types() const override { return types_; }
  const std::vector<TextForm>& text_forms() const override { return forms_; }
  Value convert_raw(std::size_t column, RawValue v) const override {
    if (v.is_null() || column >= oids_.size()) return Value();
    return convert_text(oids_[column], v.data, static_cast<int>(v.size));
  }

 protected:
  void add_column(std::string name, unsigned oid) {
    columns_.push_back(std::move(name));
    oids_.push_back(oid);
    types_.push_back(type_name(oid));
    forms_.push_back(text_form(oid));
  }

  std::vector<std::string> columns_;
  std::vector<std::string> types_;
  std::vector<unsigned> oids_;
  std::vector<TextForm> forms_;
};

class PgRows final : public PgColumns {
 public:
  PgRows(PgConn* conn, const Context& ctx, PGresult* first);
  ~PgRows() override;
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override;
  void close() override;
  Result<bool> next_raw(const Context& ctx, std::vector<RawValue>& row) override;

 private:
  void take_columns(const PGresult* res);
  void read_row(const PGresult* res, std::vector<Value>& row) const;
  // The next row's result, owned by the caller; null at the end.
  Result<PGresult*> next_result(const Context& ctx);

  PgConn* conn_;
  Context ctx_;                  // the query's: closing early drains within it
  PGresult* pending_ = nullptr;  // the first row, read while looking for the columns
  PGresult* current_ = nullptr;  // the row whose texts next_raw handed out
  bool done_ = false;            // the final result was seen and drained
};

// The rows of query_all: COPY (select) TO STDOUT in the text format, whose
// rows come one CopyData message each, without the result object that
// single-row mode builds per row. Columns and types come from describing
// the select first.
class PgCopyRows final : public PgColumns {
 public:
  PgCopyRows(PgConn* conn, const Context& ctx, const PGresult* described);
  ~PgCopyRows() override;
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override;
  void close() override;
  Result<bool> next_raw(const Context& ctx, std::vector<RawValue>& row) override;

 private:
  void release_line();

  PgConn* conn_;
  Context ctx_;
  char* line_ = nullptr;  // the row whose fields next_raw handed out (libpq's buffer)
  bool done_ = false;
  std::vector<RawValue> raw_;  // next() reads through next_raw
};

// A COPY FROM STDIN in progress (DriverCopyIn): the data goes to the server
// as it is given, in messages of at most kCopyChunk bytes, each flushed
// before put() returns.
class PgCopyIn final : public DriverCopyIn {
 public:
  explicit PgCopyIn(PgConn* conn) : conn_(conn) {}
  ~PgCopyIn() override;
  Status put(const Context& ctx, std::string_view data) override;
  Result<std::int64_t> finish(const Context& ctx) override;
  void abort(const Context& ctx, std::string_view reason) override;

 private:
  PgConn* conn_;
  bool done_ = false;  // ended, or given up with the connection
};

class PgConn final : public DriverConn {
 public:
  PgConn(PGconn* conn, std::optional<PgCancelKey> cancel) : conn_(conn), cancel_(cancel) {
    // Notices are never printed; one that says FATAL while nothing was asked
    // is the server ending this connection (see ended_by_server).
    PQsetNoticeReceiver(conn_, &PgConn::on_notice, this);
  }
  ~PgConn() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  Status ping(const Context& ctx) override {
    auto r = exec(ctx, "SELECT 1", {});
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto st = send(ctx, sql, args); !st) return fail(st.error());
    auto first = next_result(ctx);
    if (!first) return fail(first.error());
    PGresult* res = *first;
    if (res == nullptr) return fail(ErrorKind::Protocol, "postgres: no result");
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: return std::unique_ptr<DriverRows>(new PgRows(this, ctx, res));
      default: {
        auto err = finish_with(ctx, res);
        return fail(err);
      }
    }
  }

  Result<std::unique_ptr<DriverRows>> query_all(const Context& ctx, std::string_view select) override;
  Result<std::unique_ptr<DriverCopyIn>> copy_in(const Context& ctx, std::string_view statement) override;

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto st = send(ctx, sql, args); !st) return fail(st.error());
    ExecResult out;
    std::optional<Error> err;
    for (;;) {
      auto r = next_result(ctx);
      if (!r) return fail(r.error());
      PGresult* res = *r;
      if (res == nullptr) break;
      switch (PQresultStatus(res)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_EMPTY_QUERY: break;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK: {
          std::string_view n = PQcmdTuples(res);
          std::int64_t v = 0;
          auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
          if (!n.empty() && ec == std::errc() && end == n.data() + n.size()) out.rows_affected = v;
          break;
        }
        case PGRES_FATAL_ERROR:
          if (!err) err = server_error(res);
          break;
        default:
          // A COPY or a status this driver does not speak: libpq would
          // hand out the same status again on every call, so the call is
          // ended here.
          return fail(finish_with(ctx, res));
      }
      PQclear(res);
      if (conn_ == nullptr) break;
    }
    if (err) return fail(*err);
    return out;
  }

  bool broken() const override { return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }
  Status reset_session(const Context& ctx) override;
  bool reusable() const override { return !broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

  // An idle connection has nothing to read unless the server spoke
  // unasked: a FATAL error before it closes (killed, shutting down), the
  // close itself, or harmless news (a notification, a parameter change),
  // which libpq absorbs here without ending the connection.
  bool ended_by_server() override {
    if (conn_ == nullptr) return true;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // Reading is not parsing: PQisBusy parses what arrived, which hands a
    // FATAL to on_notice.
    const bool read = PQconsumeInput(conn_) != 0;
    if (read) (void)PQisBusy(conn_);
    if (!read || ended_ || PQstatus(conn_) == CONNECTION_BAD) {
      drop();
      return true;
    }
    return false;
  }

  // The next result of the call in progress (null: the call is over). On
  // failure the connection is already broken or abandoned.
  Result<PGresult*> next_result(const Context& ctx) {
    if (conn_ == nullptr) return fail(ErrorKind::Io, "postgres: connection is closed");
    while (PQisBusy(conn_)) {
      if (auto st = read_more(ctx); !st) return fail(st.error());
    }
    return PQgetResult(conn_);
  }

  // Waits for the server's next bytes and takes them in. On failure the
  // connection is already abandoned (the wait ended) or dropped (lost).
  Status read_more(const Context& ctx) {
    auto w = wait_fd(PQsocket(conn_), POLLIN, ctx);
    if (!w) {
      abandon();
      return fail(w.error());
    }
    if (PQconsumeInput(conn_) == 0) {
      auto e = conn_error(conn_, "postgres: connection lost");
      drop();
      return fail(e);
    }
    return {};
  }

  // The next row of a COPY TO STDOUT in progress, into *line (libpq's
  // buffer, freed with PQfreemem): its length, or -1 when the rows are over
  // and the command's results follow. On failure the connection is already
  // broken or abandoned.
  Result<int> copy_data(const Context& ctx, char** line) {
    if (conn_ == nullptr) return fail(ErrorKind::Io, "postgres: connection is closed");
    for (;;) {
      const int n = PQgetCopyData(conn_, line, 1);
      if (n > 0 || n == -1) return n;
      if (n == -2) {
        auto e = conn_error(conn_, "postgres: connection lost");
        drop();
        return fail(e);
      }
      if (auto st = read_more(ctx); !st) return fail(st.error());
    }
  }

  // Reads what is left of the call; true when the connection is idle again.
  bool drain(const Context& ctx, int budget) {
    while (conn_ != nullptr) {
      if (budget-- <= 0) return false;
      auto r = next_result(ctx);
      if (!r) return false;
      if (*r == nullptr) return true;
      ExecStatusType st = PQresultStatus(*r);
      PQclear(*r);
      if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH) return false;
    }
    return false;
  }

  // Ends a call whose result `res` is final (an error) or not what the call
  // asked for, and returns the error to report. An error is read on to the
  // end of the call. A COPY FROM STDIN is ended with an error (the server
  // copies nothing and the session stays usable), a COPY TO STDOUT is read
  // to its end when short and stopped otherwise; anything else leaves the
  // connection in a state this driver cannot follow, so it is given up.
  // Every wait is within `ctx`.
  Error finish_with(const Context& ctx, PGresult* res) {
    const ExecStatusType st = PQresultStatus(res);
    switch (st) {
      case PGRES_FATAL_ERROR: {
        Error err = server_error(res);
        PQclear(res);
        if (!drain(ctx, kDrainBudget)) abandon();
        return err;
      }
      case PGRES_COPY_IN:
        PQclear(res);
        if (end_copy(ctx, kNoCopyData) && !drain(ctx, kDrainBudget)) abandon();
        return unasked_copy("from_stdin",
                            "postgres: COPY FROM STDIN needs its data rows, which this call does not send; "
                            "the COPY was ended without copying anything");
      case PGRES_COPY_OUT:
        PQclear(res);
        if (!skip_copy_out(ctx)) abandon();
        return unasked_copy("to_stdout",
                            "postgres: COPY TO STDOUT sends rows that this call does not read; the COPY was ended");
      default: {
        Error err = unsupported(res);
        PQclear(res);
        abandon();
        return err;
      }
    }
  }

  // Sends everything libpq holds for the server, waiting while the socket
  // is full (and taking in what the server sends meanwhile, so that neither
  // side waits for the other). On failure the connection is already
  // abandoned (the wait ended) or dropped (lost).
  Status flush(const Context& ctx) {
    for (;;) {
      const int r = PQflush(conn_);
      if (r == 0) return {};
      if (r < 0) {
        auto e = conn_error(conn_, "postgres: sending to the server failed");
        drop();
        return fail(e);
      }
      auto w = wait_fd(PQsocket(conn_), POLLIN | POLLOUT, ctx);
      if (!w) {
        abandon();
        return fail(w.error());
      }
      if ((*w & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
        auto e = conn_error(conn_, "postgres: connection lost");
        drop();
        return fail(e);
      }
    }
  }

  // One piece of a COPY FROM STDIN's data (at most kCopyChunk bytes), sent
  // on to the server before this returns.
  Status put_copy(const Context& ctx, std::string_view piece) {
    if (conn_ == nullptr) return fail(ErrorKind::Io, "postgres: connection is closed");
    if (auto e = ctx.err()) {
      abandon();
      return fail(*e);
    }
    for (;;) {
      const int r = PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size()));
      if (r == 1) break;
      if (r < 0) {
        auto e = conn_error(conn_, "postgres: sending COPY data failed");
        abandon();
        return fail(e);
      }
      // libpq could not take the piece: what it holds must leave first.
      if (auto st = flush(ctx); !st) return st;
    }
    return flush(ctx);
  }

  // Ends a COPY FROM STDIN: with `reason` the server discards it, without
  // it the server commits the rows; then flushed. The server's answer is
  // read by the caller. False (the connection given up, `error` set) when
  // that could not be sent.
  bool end_copy(const Context& ctx, const char* reason, std::optional<Error>* error = nullptr) {
    if (conn_ == nullptr) {
      if (error != nullptr) *error = Error(ErrorKind::Io, "postgres: connection is closed");
      return false;
    }
    for (;;) {
      const int r = PQputCopyEnd(conn_, reason);
      if (r == 1) break;
      Status st;
      if (r < 0) {
        st = fail(conn_error(conn_, "postgres: ending the COPY failed"));
        abandon();
      } else {
        st = flush(ctx);
      }
      if (!st) {
        if (error != nullptr) *error = st.error();
        return false;
      }
    }
    if (auto st = flush(ctx); !st) {
      if (error != nullptr) *error = st.error();
      return false;
    }
    return true;
  }

  // Reads a COPY TO STDOUT that nobody wants to its end, rows dropped, when
  // it is short; false when it is not (or a wait failed), then the caller
  // gives the connection up.
  bool skip_copy_out(const Context& parent) {
    auto ctx = parent.with_timeout(kDrainCap);
    for (int budget = kDrainBudget; budget > 0; --budget) {
      char* line = nullptr;
      auto n = copy_data(ctx, &line);
      if (!n) return false;
      if (line != nullptr) PQfreemem(line);
      if (*n == -1) return drain(ctx, kDrainBudget);
    }
    return false;
  }

  // The call was cut short: the server is asked to stop the statement
  // (within kCancelLimit, even when it no longer answers) and this
  // connection is given up. PQfinish does not wait: the connection is in
  // non-blocking mode.
  void abandon() {
    PGconn* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return;
    if (cancel_ && PQtransactionStatus(conn) == PQTRANS_ACTIVE) (void)send_pg_cancel(*cancel_, kCancelLimit);
    PQfinish(conn);
  }

 private:
  static Error unsupported(const PGresult* res) {
    return Error(ErrorKind::Protocol,
                 fmt::format("postgres: unsupported result status {}", PQresStatus(PQresultStatus(res))));
  }

  static void on_notice(void* self, const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC"))
      static_cast<PgConn*>(self)->ended_ = true;
  }

  // The connection failed at the transport level: nothing to cancel.
  void drop() {
    if (conn_ == nullptr) return;
    PQfinish(std::exchange(conn_, nullptr));
  }

  Status send(const Context& ctx, std::string_view sql, const Args& args) {
    if (conn_ == nullptr) return fail(not_sent(Error(ErrorKind::Io, "postgres: connection is closed")));
    if (auto e = ctx.err()) return fail(*e);
    std::string text(sql);
    std::vector<std::string> storage(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0);
    std::vector<int> formats(args.size(), 0);
    std::vector<::Oid> types(args.size(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      std::string& s = storage[i];
      switch (v.kind()) {
        case ValueKind::Null: continue;
        case ValueKind::Int: s = std::to_string(*v.get_if<std::int64_t>()); break;
        case ValueKind::Uint: s = std::to_string(*v.get_if<std::uint64_t>()); break;
        case ValueKind::Double: s = fmtx::float_g(*v.get_if<double>()); break;
        case ValueKind::Bool: s = *v.get_if<bool>() ? "true" : "false"; break;
        case ValueKind::Text:
          s = *v.get_if<std::string>();
          // Text parameters travel NUL-terminated: a NUL would silently cut the value.
          if (s.find('\0') != std::string::npos)
            return fail(ErrorKind::Invalid, fmt::format("postgres: argument {} contains a NUL byte", i + 1));
          break;
        case ValueKind::Bytes:
          s = v.get_if<Bytes>()->data;
          formats[i] = 1;
          types[i] = kBytea;
          break;
        case ValueKind::Time: s = format_datetime(*v.get_if<Time>(), true); break;
      }
      values[i] = s.c_str();
      lengths[i] = static_cast<int>(s.size());
    }
    int n = static_cast<int>(args.size());
    // An upper bound of the request's size on the wire (Parse, Bind,
    // Describe, Execute and Sync around the text and the arguments).
    std::size_t wire = text.size() + 64;
    for (const auto& v : storage) wire += v.size() + 16;
    return sent(ctx,
                PQsendQueryParams(conn_, text.c_str(), n, n ? types.data() : nullptr, n ? values.data() : nullptr,
                                  n ? lengths.data() : nullptr, n ? formats.data() : nullptr, 0),
                wire);
  }

  // After a PQsend* call (`ok` its return, `wire` an upper bound of the
  // request's size): its failure, or the request flushed to the server.
  Status sent(const Context& ctx, int ok, std::size_t wire) {
    if (ok == 0) {
      auto e = conn_error(conn_, "postgres: sending the statement failed");
      if (PQstatus(conn_) == CONNECTION_BAD) drop();
      // libpq's one write of a small request failed: none of it left.
      if (wire < kOneWrite) e = not_sent(std::move(e));
      return fail(e);
    }
    // Only a query takes single-row mode; for anything else this is a no-op.
    PQsetSingleRowMode(conn_);
    return flush(ctx);
  }

  // The one result of a Prepare or Describe, with the call read to its
  // end; the server's error when it failed.
  Result<PGresult*> single_result(const Context& ctx) {
    auto r = next_result(ctx);
    if (!r) return r;
    PGresult* res = *r;
    if (res == nullptr) return fail(ErrorKind::Protocol, "postgres: no result");
    if (PQresultStatus(res) != PGRES_COMMAND_OK) return fail(finish_with(ctx, res));
    auto end = next_result(ctx);
    if (!end || *end != nullptr) {
      PQclear(res);
      if (!end) return fail(end.error());
      PQclear(*end);
      abandon();
      return fail(ErrorKind::Protocol, "postgres: more than one result");
    }
    return res;
  }

  PGconn* conn_;
  std::optional<PgCancelKey> cancel_;
  bool ended_ = false;  // the server sent FATAL while the connection was idle
};

PgRows::PgRows(PgConn* conn, const Context& ctx, PGresult* first) : conn_(conn), ctx_(ctx) {
  take_columns(first);
  ExecStatusType st = PQresultStatus(first);
  if (st == PGRES_SINGLE_TUPLE) {
    pending_ = first;
    return;
  }
  PQclear(first);
  done_ = conn_->drain(ctx, kDrainBudget);
  if (!done_) conn_->abandon();
  done_ = true;
}

PgRows::~PgRows() { close(); }

void PgRows::take_columns(const PGresult* res) {
  for (int i = 0; i < PQnfields(res); ++i) add_column(PQfname(res, i), PQftype(res, i));
}

void PgRows::read_row(const PGresult* res, std::vector<Value>& row) const {
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    int c = static_cast<int>(i);
    if (PQgetisnull(res, 0, c)) {
      row[i] = Value();
    } else {
      row[i] = convert_text(oids_[i], PQgetvalue(res, 0, c), PQgetlength(res, 0, c));
    }
  }
}

Result<PGresult*> PgRows::next_result(const Context& ctx) {
  if (current_ != nullptr) PQclear(std::exchange(current_, nullptr));
  if (pending_ != nullptr) return std::exchange(pending_, nullptr);
  if (done_) return static_cast<PGresult*>(nullptr);
  auto r = conn_->next_result(ctx);
  if (!r) {
    done_ = true;
    return fail(r.error());
  }
  PGresult* res = *r;
  if (res == nullptr) {
    done_ = true;
    return res;
  }
  switch (PQresultStatus(res)) {
    case PGRES_SINGLE_TUPLE: return res;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
      PQclear(res);
      if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
      done_ = true;
      return static_cast<PGresult*>(nullptr);
    default: {
      done_ = true;
      return fail(conn_->finish_with(ctx, res));
    }
  }
}

Result<bool> PgRows::next(const Context& ctx, std::vector<Value>& row) {
  auto r = next_result(ctx);
  if (!r) return fail(r.error());
  if (*r == nullptr) return false;
  read_row(*r, row);
  PQclear(*r);
  return true;
}

Result<bool> PgRows::next_raw(const Context& ctx, std::vector<RawValue>& row) {
  auto r = next_result(ctx);
  if (!r) return fail(r.error());
  if (*r == nullptr) return false;
  current_ = *r;
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int c = static_cast<int>(i);
    row[i] = PQgetisnull(current_, 0, c)
                 ? RawValue{}
                 : RawValue{PQgetvalue(current_, 0, c), static_cast<std::size_t>(PQgetlength(current_, 0, c))};
  }
  return true;
}

void PgRows::close() {
  if (pending_ != nullptr) PQclear(std::exchange(pending_, nullptr));
  if (current_ != nullptr) PQclear(std::exchange(current_, nullptr));
  if (done_) return;
  done_ = true;
  // A few rows left are cheaper to read than a cancel request; a long rest
  // is not, nor a wait past the query's own deadline.
  auto ctx = ctx_.with_timeout(kDrainCap);
  if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
}

PgCopyRows::PgCopyRows(PgConn* conn, const Context& ctx, const PGresult* described) : conn_(conn), ctx_(ctx) {
  for (int i = 0; i < PQnfields(described); ++i) add_column(PQfname(described, i), PQftype(described, i));
}

PgCopyRows::~PgCopyRows() { close(); }

void PgCopyRows::release_line() {
  if (line_ != nullptr) PQfreemem(std::exchange(line_, nullptr));
}

Result<bool> PgCopyRows::next_raw(const Context& ctx, std::vector<RawValue>& row) {
  release_line();
  if (done_) return false;
  auto n = conn_->copy_data(ctx, &line_);
  if (!n) {
    done_ = true;
    return fail(n.error());
  }
  if (*n == -1) {
    // The command's own result follows the rows: an error there (a value
    // that failed to compute, a backend terminated) ends the export.
    done_ = true;
    auto r = conn_->next_result(ctx);
    if (!r) return fail(r.error());
    if (*r == nullptr) return false;
    if (PQresultStatus(*r) != PGRES_COMMAND_OK) return fail(conn_->finish_with(ctx, *r));
    PQclear(*r);
    if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
    return false;
  }
  // One row per message: fields split by tabs, a line feed at the end.
  std::size_t len = static_cast<std::size_t>(*n);
  if (len > 0 && line_[len - 1] == '\n') --len;
  row.resize(columns_.size());
  std::size_t fields = 0;
  if (!columns_.empty()) {
    // One pass over the bytes: fields are short, and a search call per
    // field (for its end, then for an escape) cost more than the bytes.
    char* start = line_;
    bool escaped = false;
    for (char* p = line_;; ++p) {
      const bool at_end = p == line_ + len;
      if (!at_end && *p != '\t') {
        escaped = escaped || *p == '\\';
        continue;
      }
      const auto size = static_cast<std::size_t>(p - start);
      if (fields < row.size()) row[fields] = escaped ? copy_field(start, size) : RawValue{start, size};
      ++fields;
      if (at_end) break;
      start = p + 1;
      escaped = false;
    }
  } else if (len != 0) {
    fields = 1;
  }
  if (fields != columns_.size()) {
    done_ = true;
    conn_->abandon();
    return fail(ErrorKind::Protocol,
                fmt::format("postgres: a COPY row has {} fields, expected {}", fields, columns_.size()));
  }
  return true;
}

Result<bool> PgCopyRows::next(const Context& ctx, std::vector<Value>& row) {
  auto r = next_raw(ctx, raw_);
  if (!r || !*r) return r;
  row.resize(raw_.size());
  for (std::size_t i = 0; i < raw_.size(); ++i) row[i] = convert_raw(i, raw_[i]);
  return true;
}

void PgCopyRows::close() {
  release_line();
  if (done_) return;
  done_ = true;
  // As for other results: a short rest is read, a long one stopped.
  auto ctx = ctx_.with_timeout(kDrainCap);
  for (int budget = kDrainBudget; budget > 0; --budget) {
    auto n = conn_->copy_data(ctx, &line_);
    if (!n) return;  // the connection is already given up
    release_line();
    if (*n == -1) {
      if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
      return;
    }
  }
  conn_->abandon();
}

// The select is prepared and described first: that gives the columns and
// types COPY does not send, and refuses anything but one statement before
// COPY wraps it. The line feed before the closing parenthesis ends a
// trailing line comment.
Result<std::unique_ptr<DriverRows>> PgConn::query_all(const Context& ctx, std::string_view select) {
  if (conn_ == nullptr) return fail(not_sent(Error(ErrorKind::Io, "postgres: connection is closed")));
  if (auto e = ctx.err()) return fail(*e);
  const std::string text(select);
  if (auto st = sent(ctx, PQsendPrepare(conn_, "", text.c_str(), 0, nullptr), text.size() + 64); !st)
    return fail(st.error());
  if (auto r = single_result(ctx); !r) return fail(r.error());
  else PQclear(*r);
  if (auto st = sent(ctx, PQsendDescribePrepared(conn_, ""), 64); !st) return fail(st.error());
  auto r = single_result(ctx);
  if (!r) return fail(r.error());
  const std::unique_ptr<PGresult, void (*)(PGresult*)> described(*r, &PQclear);
  if (auto st = send(ctx, "COPY (" + text + "\n) TO STDOUT", {}); !st) return fail(st.error());
  auto first = next_result(ctx);
  if (!first) return fail(first.error());
  if (*first == nullptr) return fail(ErrorKind::Protocol, "postgres: no result");
  if (PQresultStatus(*first) != PGRES_COPY_OUT) return fail(finish_with(ctx, *first));
  PQclear(*first);
  return std::unique_ptr<DriverRows>(new PgCopyRows(this, ctx, described.get()));
}

// The statement goes as any other; only the COPY_IN answer starts a copy.
// A statement that ran as something else is over by the time this fails.
Result<std::unique_ptr<DriverCopyIn>> PgConn::copy_in(const Context& ctx, std::string_view statement) {
  if (auto st = send(ctx, statement, {}); !st) return fail(st.error());
  auto first = next_result(ctx);
  if (!first) return fail(first.error());
  PGresult* res = *first;
  if (res == nullptr) return fail(ErrorKind::Protocol, "postgres: no result");
  switch (PQresultStatus(res)) {
    case PGRES_COPY_IN: PQclear(res); return std::unique_ptr<DriverCopyIn>(new PgCopyIn(this));
    case PGRES_SINGLE_TUPLE:
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      PQclear(res);
      if (!drain(ctx, kDrainBudget)) abandon();
      return fail(ErrorKind::Invalid, "postgres: the statement is not a COPY FROM STDIN");
    default: return fail(finish_with(ctx, res));
  }
}

PgCopyIn::~PgCopyIn() {
  if (!done_) abort(Context::background().with_timeout(5s), "abandoned");
}

Status PgCopyIn::put(const Context& ctx, std::string_view data) {
  if (done_) return fail(ErrorKind::Invalid, "postgres: the COPY is over");
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kCopyChunk);
    if (auto st = conn_->put_copy(ctx, data.substr(0, n)); !st) {
      // The connection is given up: its end ends the COPY on the server.
      done_ = true;
      return st;
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<std::int64_t> PgCopyIn::finish(const Context& ctx) {
  if (done_) return fail(ErrorKind::Invalid, "postgres: the COPY is over");
  done_ = true;
  std::optional<Error> err;
  if (!conn_->end_copy(ctx, nullptr, &err)) return fail(*err);
  auto r = conn_->next_result(ctx);
  if (!r) return fail(r.error());
  PGresult* res = *r;
  if (res == nullptr) {
    conn_->abandon();
    return fail(ErrorKind::Protocol, "postgres: no result");
  }
  const ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_FATAL_ERROR) {
    // A bad row: the server's message and the line of the data it is on.
    Error e = server_error(res, true);
    PQclear(res);
    if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
    return fail(e);
  }
  if (st != PGRES_COMMAND_OK) return fail(conn_->finish_with(ctx, res));
  std::int64_t rows = 0;
  const std::string_view n = PQcmdTuples(res);
  (void)std::from_chars(n.data(), n.data() + n.size(), rows);
  PQclear(res);
  if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
  return rows;
}

void PgCopyIn::abort(const Context& ctx, std::string_view reason) {
  if (done_) return;
  done_ = true;
  // The reason travels NUL-terminated; the server answers with an error
  // that names it, which nobody needs.
  std::string why(reason.substr(0, std::min(reason.find('\0'), reason.size())));
  if (why.empty()) why = "aborted";
  if (!conn_->end_copy(ctx, why.c_str())) return;
  if (!conn_->drain(ctx, kDrainBudget)) conn_->abandon();
}

// DISCARD ALL drops temporary tables, advisory locks, prepared statements,
// cursors and LISTEN registrations, and resets every setting (search_path,
// role, set_config's) to its session default. All the driver sets at
// connect (client_encoding, application_name, the DSN's options) travels in
// the start-up packet, which is what those defaults are, so nothing has to
// be applied again. DISCARD ALL refuses to run inside a transaction block:
// one left open is rolled back first.
Status PgConn::reset_session(const Context& ctx) {
  if (conn_ == nullptr) return fail(ErrorKind::Io, "postgres: connection is closed");
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    auto r = exec(ctx, "ROLLBACK", {});
    if (!r) return fail(r.error());
  }
  auto r = exec(ctx, "DISCARD ALL", {});
  if (!r) return fail(r.error());
  return {};
}

// TLS as the connector sees it: the settings (to explain a refusal), the
// PEM texts as files for libpq, and where it dials.
struct PgTls {
  tls::Settings settings;
  std::shared_ptr<const PemFiles> pem;
  std::string host;
  std::string port;
};

class PgConnector final : public Connector {
 public:
  PgConnector(std::vector<std::string> keys, std::vector<std::string> values, std::optional<int> connect_timeout,
              PgTls tls)
      : keys_(std::move(keys)), values_(std::move(values)), connect_timeout_(connect_timeout), tls_(std::move(tls)) {}

  Result<std::unique_ptr<DriverConn>> connect(const Context& parent) override {
    Context ctx = connect_timeout_ ? parent.with_timeout(std::chrono::seconds(*connect_timeout_)) : parent;
    if (auto e = ctx.err()) return fail(*e);
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      k.push_back(keys_[i].c_str());
      v.push_back(values_[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(k.data(), v.data(), 0);
    if (conn == nullptr) return fail(ErrorKind::Internal, "postgres: out of memory");
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);  // never print to stderr
    if (PQstatus(conn) == CONNECTION_BAD) {
      auto e = conn_error(conn, "postgres: connect failed");
      PQfinish(conn);
      return fail(e);
    }
    for (;;) {
      PostgresPollingStatusType st = PQconnectPoll(conn);
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        auto e = conn_error(conn, "postgres: connect failed");
        PQfinish(conn);
        return fail(explain(std::move(e), ctx));
      }
      auto w = wait_fd(PQsocket(conn), st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, ctx);
      if (!w) {
        PQfinish(conn);
        if (parent.err()) return fail(w.error());
        if (w.error().is(ErrorKind::DeadlineExceeded))
          return fail(ErrorKind::Io, fmt::format("postgres: timeout: connecting took more than {}s (connect_timeout)",
                                                 *connect_timeout_));
        return fail(w.error());
      }
    }
    if (PQsetnonblocking(conn, 1) != 0) {
      auto e = conn_error(conn, "postgres: cannot switch to non-blocking mode");
      PQfinish(conn);
      return fail(e);
    }
    return std::unique_ptr<DriverConn>(new PgConn(conn, pg_cancel_key(conn)));
  }

 private:
  // A refused TLS connection in the user's terms; libpq's bare "certificate
  // verify failed" is explained by a probe of our own.
  Error explain(Error e, const Context& ctx) const {
    if (tls_.settings.mode == tls::Mode::Off) return e;
    Error explained = tls::explain_failure(std::move(e), tls_.host);
    if (explained.field(tls::kField) != nullptr || !tls::verifies(tls_.settings.mode) ||
        explained.message().find("certificate verify failed") == std::string::npos) {
      return explained;
    }
    auto why = probe_pg_certificate(tls_.host, tls_.port, tls_.settings, ctx);
    if (!why) return explained;
    return Error(why->kind(), why->message(), std::move(explained)).with(tls::kField, *why->field(tls::kField));
  }

  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  std::optional<int> connect_timeout_;
  PgTls tls_;
};

// Takes the PEM texts of lumio's own parameters ("lumio-tls-ca",
// "lumio-tls-cert", "lumio-tls-key") out of a URI's query, where libpq
// would refuse them as unknown; the rest of the text is left as it was.
Result<std::array<std::string, 3>> take_pem_params(std::string& dsn) {
  std::array<std::string, 3> out;
  const auto q = dsn.find('?');
  if (q == std::string::npos) return out;
  static constexpr std::string_view kNames[3] = {"lumio-tls-ca", "lumio-tls-cert", "lumio-tls-key"};
  std::string kept;
  std::string_view query = std::string_view(dsn).substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    int which = -1;
    for (int i = 0; i < 3; ++i) {
      if (key == kNames[i]) which = i;
    }
    if (which < 0) {
      if (!kept.empty()) kept += '&';
      kept += pair;
      continue;
    }
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value += raw[i];
        continue;
      }
      const int hi = i + 2 < raw.size() ? text::hex_digit(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? text::hex_digit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(ErrorKind::Invalid, "postgres: invalid percent-encoding in a TLS parameter");
      value += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out[static_cast<std::size_t>(which)] = std::move(value);
  }
  dsn.resize(q);
  if (!kept.empty()) dsn += "?" + kept;
  return out;
}

}  // namespace

Result<std::unique_ptr<Connector>> open_postgres(std::string_view dsn) {
  std::string text(dsn);
  auto pem = take_pem_params(text);
  if (!pem) return fail(pem.error());
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? std::string(text::trim_space(err)) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return fail(ErrorKind::Invalid, "postgres: invalid connection string: " + msg);
  }
  std::vector<std::string> keys, values;
  std::optional<int> connect_timeout;
  bool has_encoding = false;
  PgTls tls;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "connect_timeout") {
      int secs = std::atoi(o->val);
      // libpq's own rule: values below 2 seconds are raised to 2, 0 is none.
      if (secs > 0) connect_timeout = secs < 2 ? 2 : secs;
      continue;
    }
    if (key == "client_encoding") has_encoding = true;
    if (key == "sslmode") {
      const std::string_view mode = o->val;
      tls.settings.mode = mode == "require"     ? tls::Mode::Required
                          : mode == "verify-ca" ? tls::Mode::VerifyCa
                          : mode == "verify-full" ? tls::Mode::VerifyFull
                                                  : tls::Mode::Off;
    }
    if (key == "host") tls.host = o->val;
    if (key == "port") tls.port = o->val;
    keys.push_back(std::move(key));
    values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  if (tls.port.empty()) tls.port = "5432";
  auto& [ca, cert, key] = *pem;
  if (!ca.empty() || !cert.empty() || !key.empty()) {
    auto files = PemFiles::write(ca, cert, key);
    if (!files) return fail(files.error());
    tls.pem = std::move(*files);
    // The files replace whatever paths the text named.
    for (const auto& [name, path] : {std::pair{"sslrootcert", &tls.pem->ca()}, {"sslcert", &tls.pem->cert()},
                                     {"sslkey", &tls.pem->key()}}) {
      if (path->empty()) continue;
      auto at = std::find(keys.begin(), keys.end(), name);
      if (at != keys.end()) {
        values[static_cast<std::size_t>(at - keys.begin())] = *path;
      } else {
        keys.emplace_back(name);
        values.push_back(*path);
      }
    }
    tls.settings.ca_cert = std::move(ca);
    tls.settings.client_cert = std::move(cert);
    tls.settings.client_key = std::move(key);
  }
  // Values are read as UTF-8 text; a server default of another encoding
  // would hand us bytes in it.
  if (!has_encoding) {
    keys.emplace_back("client_encoding");
    values.emplace_back("UTF8");
  }
  return std::unique_ptr<Connector>(
      new PgConnector(std::move(keys), std::move(values), connect_timeout, std::move(tls)));
}

}  // namespace lumio::sql::drivers
