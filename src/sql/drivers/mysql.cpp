// The "mysql" driver on libmariadb's non-blocking API (MySQL and MariaDB
// servers, TCP only; DSN in mysql_dsn.hpp). Statements go over the text
// protocol; "?" arguments are placed client-side as literals escaped by the
// client library for the connection's character set and SQL mode (see
// mysql_text.hpp). Rows stream with mysql_use_result. Multi-statements are
// never enabled, so one call runs one statement. LOCAL INFILE is off except
// on the connections dialled for loads (connect_for_load), whose handler
// serves only the stream that load_local() is given, whatever file the
// server names, and refuses outside it: no server can read this host's
// files. A call cut short sends
// KILL QUERY from a side connection (within a deadline of its own) and
// discards its connection. A connection given up has its socket shut down
// first, so that closing it can never wait on a server that stopped reading,
// and is closed with a reset, so that the server stops writing at once.
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "sql/drivers/drivers.hpp"
#include "sql/drivers/mysql_dsn.hpp"
#include "sql/drivers/mysql_text.hpp"
#include "sql/drivers/pem_files.hpp"

namespace lumio::sql::drivers {

namespace {

using namespace std::chrono_literals;

constexpr int kDrainBudget = 1000;  // rows read and dropped before a KILL is cheaper
constexpr auto kDrainCap = 2s;      // reading the rest of a result that is closed early
// The side connection's whole exchange (dial, log in, KILL), so that a call
// cut short by its deadline answers well within a second after it.
constexpr auto kKillLimit = 600ms;
// Bringing a call on a shut-down socket to its end: it fails at once; the
// cap only guards against the unforeseen.
constexpr auto kShutCap = 200ms;
// The server's "MySQL server has gone away": libmariadb reports it when the
// command could not be written, or the link was already down. The server
// runs a command only once its packet has arrived whole, so it never ran.
constexpr unsigned kServerGone = 2006;

// The server's ER_NET_PACKET_TOO_LARGE: a command longer than its
// max_allowed_packet.
constexpr unsigned kPacketTooLarge = 1153;

// A statement the server would not take: its command (one byte, then the
// text) is not shorter than the session's max_allowed_packet. The server would
// read the length, refuse and close the connection while this side is still
// writing, which the client library reports as "Server has gone away" with
// no word of the size; so it is never sent, and the connection stays usable.
Error packet_too_large(std::size_t statement_bytes, std::uint64_t max_packet) {
  Error e(ErrorKind::Server,
          fmt::format("SQL 语句有 {} 字节，超过了服务器允许的上限（max_allowed_packet = {} 字节），未发送；"
                      "请拆分语句，或调大服务器的 max_allowed_packet",
                      statement_bytes, max_packet));
  e.with("code", std::to_string(kPacketTooLarge)).with("sqlstate", "08S01");
  return e;
}

// Client-side error codes (CR_*) mean the connection itself is unusable.
bool client_error(unsigned code) { return code >= 2000 && code < 3000; }

// The error a prepared statement's last call left, in the same form.
Error stmt_error_of(MYSQL_STMT* s) {
  const unsigned code = mysql_stmt_errno(s);
  const std::string state = mysql_stmt_sqlstate(s);
  Error e(client_error(code) ? ErrorKind::Io : ErrorKind::Server,
          fmt::format("Error {} ({}): {}", code, state, mysql_stmt_error(s)));
  e.with("code", std::to_string(code)).with("sqlstate", state);
  return e;
}

Error mysql_error_of(MYSQL* m) {
  unsigned code = mysql_errno(m);
  std::string state = mysql_sqlstate(m);
  Error e(client_error(code) ? ErrorKind::Io : ErrorKind::Server,
          fmt::format("Error {} ({}): {}", code, state, mysql_error(m)));
  e.with("code", std::to_string(code)).with("sqlstate", state);
  return e;
}

// Drives one non-blocking libmariadb call to its end: `status` is what the
// *_start function returned, `cont(ready)` calls the matching *_cont.
template <class Cont>
Status drive(MYSQL* m, const Context& ctx, int& status, Cont&& cont) {
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    std::optional<std::chrono::milliseconds> limit;
    if (status & MYSQL_WAIT_TIMEOUT) limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    auto w = wait_fd(static_cast<int>(mysql_get_socket(m)), events, ctx, limit);
    if (!w) return fail(w.error());
    int ready = 0;
    if (*w == 0) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (*w & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (*w & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (*w & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      ready &= status;
      if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    }
    status = cont(ready);
  }
  return {};
}

struct Settings {
  MysqlConfig config;
  std::string host;
  unsigned port = 3306;
  std::shared_ptr<const PemFiles> pem;  // the TLS texts as files, while the pool lives
};

// Where the system keeps its trusted CAs, for verification without a CA of
// the connection's own.
constexpr const char* kSystemCaDir = "/etc/ssl/certs";

void set_tls_options(MYSQL* m, const Settings& s) {
  const tls::Mode mode = s.config.tls.mode;
  if (mode == tls::Mode::Off) return;
  my_bool enforce = 1;
  my_bool verify_name = mode == tls::Mode::VerifyFull ? 1 : 0;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_name);
  if (tls::verifies(mode)) {
    if (!s.pem->ca().empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CA, s.pem->ca().c_str());
    } else {
      mysql_options(m, MYSQL_OPT_SSL_CAPATH, kSystemCaDir);
    }
  }
  if (!s.pem->cert().empty()) mysql_options(m, MYSQL_OPT_SSL_CERT, s.pem->cert().c_str());
  if (!s.pem->key().empty()) mysql_options(m, MYSQL_OPT_SSL_KEY, s.pem->key().c_str());
}

// Gives up the handle's socket: shut down, so that any call on it ends at
// once, and set to close with a reset (SO_LINGER with a zero time) rather
// than an orderly end, whoever closes it (libmariadb closes it itself when
// the pending call fails). A connection given up may leave the server
// blocked writing rows nobody reads: after an orderly end, with this side's
// window closed, the server waits until its net_write_timeout (an hour
// during exports), its thread shown as "Killed" and "Writing to net"; the
// reset ends its write, and so the thread, at once.
void give_up_socket(MYSQL* m) {
  const auto fd = mysql_get_socket(m);
  if (fd != MARIADB_INVALID_SOCKET) {
    const linger reset{1, 0};
    (void)::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  (void)mariadb_cancel(m);
}

// The data a load connection serves to its server: set only while
// load_local() runs its statement. The server's file name is never read.
struct LoadFeed {
  const LoadSource* source = nullptr;
  bool served = false;         // the server asked once during this statement
  std::optional<Error> error;  // the source's failure
};

// libmariadb's local-infile callbacks, installed on load connections before
// they dial, so that no request for data ever reaches the library's default
// handler (which opens the named file). They run inside the library's call,
// on its own stack: small frames only.
int feed_init(void** state, const char* /*server_named_file*/, void* userdata) {
  auto* feed = static_cast<LoadFeed*>(userdata);
  *state = feed;
  // Outside load_local(), or a second request within one statement: refused.
  if (feed->source == nullptr || feed->served) return 1;
  feed->served = true;
  return 0;
}

int feed_read(void* state, char* buf, unsigned int size) {
  auto* feed = static_cast<LoadFeed*>(state);
  if (feed->source == nullptr) return -1;
  auto n = (*feed->source)(buf, size);
  if (!n) {
    feed->error = n.error();
    return -1;
  }
  return static_cast<int>(std::min<std::size_t>(*n, size));
}

void feed_end(void* /*state*/) {}

int feed_error(void* state, char* buf, unsigned int size) {
  const auto* feed = static_cast<const LoadFeed*>(state);
  const std::string message = feed != nullptr && feed->error ? "lumio: " + feed->error->message()
                                                             : std::string("lumio sends no file to the server");
  if (size > 0) {
    const std::size_t n = std::min<std::size_t>(message.size(), size - 1);
    std::memcpy(buf, message.data(), n);
    buf[n] = '\0';
  }
  return CR_UNKNOWN_ERROR;
}

// A fresh handle with the options every connection of ours uses. With a
// feed, LOCAL INFILE is on and served by the feed alone.
Result<MYSQL*> dial(const Settings& s, const Context& parent, bool with_database, LoadFeed* feed = nullptr) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail(ErrorKind::Internal, "mysql: out of memory");
  const bool via_socket = !s.config.unix_socket.empty();
  unsigned int protocol = via_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned int infile = feed != nullptr ? 1 : 0;
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &infile);
  if (feed != nullptr) mysql_set_local_infile_handler(m, feed_init, feed_read, feed_end, feed_error, feed);
  if (!s.config.charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, s.config.charset.c_str());
  // Names our sessions in performance_schema.session_connect_attrs, as
  // application_name does on PostgreSQL, so the monitor can tell them apart.
  mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "lumio");
  set_tls_options(m, s);
  Context ctx = parent.with_timeout(s.config.dial_timeout);
  MYSQL* ret = nullptr;
  const char* db = with_database && !s.config.database.empty() ? s.config.database.c_str() : nullptr;
  int status = mysql_real_connect_start(&ret, m, via_socket ? "localhost" : s.host.c_str(), s.config.user.c_str(),
                                        s.config.password.c_str(), db, via_socket ? 0 : s.port,
                                        via_socket ? s.config.unix_socket.c_str() : nullptr, 0);
  auto st = drive(m, ctx, status, [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
  if (!st) {
    // The handshake stopped half-way: nothing on this socket may wait again.
    give_up_socket(m);
    mysql_close(m);
    if (parent.err()) return fail(st.error());
    if (st.error().is(ErrorKind::DeadlineExceeded))
      return fail(ErrorKind::Io, fmt::format("mysql: dial tcp {}: i/o timeout", s.config.address));
    return fail(st.error());
  }
  if (ret == nullptr) {
    Error e = mysql_error_of(m);
    mysql_close(m);
    if (s.config.tls.mode != tls::Mode::Off) return fail(tls::explain_failure(std::move(e), s.host));
    return fail(e);
  }
  // libmariadb refuses a server without TLS only when it checks the host
  // name; otherwise it carries on in the clear. No statement may follow.
  if (s.config.tls.mode != tls::Mode::Off && mysql_get_ssl_cipher(m) == nullptr) {
    give_up_socket(m);
    mysql_close(m);
    return fail(tls::not_offered_error());
  }
  return m;
}

// Sends KILL QUERY for `thread_id` from a connection of its own, all within
// kKillLimit.
void kill_query(const Settings& s, unsigned long thread_id) {
  auto ctx = Context::background().with_timeout(kKillLimit);
  auto m = dial(s, ctx, false);
  if (!m) return;
  std::string sql = fmt::format("KILL QUERY {}", thread_id);
  int ret = 0;
  int status = mysql_real_query_start(&ret, *m, sql.c_str(), sql.size());
  if (!drive(*m, ctx, status, [&](int ready) { return mysql_real_query_cont(&ret, *m, ready); })) {
    give_up_socket(*m);
    auto after = Context::background().with_timeout(kShutCap);
    (void)drive(*m, after, status, [&](int ready) { return mysql_real_query_cont(&ret, *m, ready); });
  }
  mysql_close(*m);
}

class MyConn;

// What both kinds of rows know of their columns: the result's fields, their
// names, types and text forms, and how a text becomes a value.
class MyColumns : public DriverRows {
 public:
  const std::vector<std::string>& columns() const override { return columns_; }
  const std::vector<std::string>& column_types() const override { return types_; }
  const std::vector<TextForm>& text_forms() const override { return forms_; }
  Value convert_raw(std::size_t column, RawValue v) const override {
    if (v.is_null() || column >= columns_.size()) return Value();
    return mysql::convert(fields_[column], v.data, v.size, local_time_);
  }

 protected:
  explicit MyColumns(bool local_time) : local_time_(local_time) {}
  void take_fields(MYSQL_RES* res) {
    fields_ = mysql_fetch_fields(res);
    for (unsigned i = 0; i < mysql_num_fields(res); ++i) {
      columns_.emplace_back(fields_[i].name, fields_[i].name_length);
      types_.push_back(mysql::type_name(fields_[i]));
      forms_.push_back(mysql::text_form(fields_[i]));
    }
  }

  MYSQL_FIELD* fields_ = nullptr;
  bool local_time_;
  std::vector<std::string> columns_;
  std::vector<std::string> types_;
  std::vector<TextForm> forms_;
};

class MyRows final : public MyColumns {
 public:
  MyRows(MyConn* conn, MYSQL_RES* res, bool local_time, const Context& ctx);
  ~MyRows() override { close(); }
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override;
  void close() override;
  Result<bool> next_raw(const Context& ctx, std::vector<RawValue>& row) override;

 private:
  // The next row of the result; null at its end or on failure (done_ set,
  // the error returned).
  Result<MYSQL_ROW> fetch(const Context& ctx);

  MyConn* conn_;
  MYSQL_RES* res_;
  Context ctx_;  // the query's: closing early drains within it
  bool done_ = false;
};

class MyConn final : public DriverConn {
 public:
  MyConn(MYSQL* m, std::shared_ptr<const Settings> s, std::unique_ptr<LoadFeed> feed = nullptr)
      : m_(m), s_(std::move(s)), thread_id_(mysql_thread_id(m)), feed_(std::move(feed)) {}
  ~MyConn() override {
    if (m_ == nullptr) return;
    // A connection given up may sit on a socket the server no longer reads:
    // the farewell (COM_QUIT) must not wait on it, and the server must not
    // go on writing to it.
    if (broken_) give_up_socket(m_);
    mysql_close(m_);
  }

  Status ping(const Context& ctx) override {
    int ret = 0;
    auto st = call(ctx, mysql_ping_start(&ret, m_), [&](int ready) { return mysql_ping_cont(&ret, m_, ready); });
    if (!st) return st;
    if (ret != 0) return fail(failure());
    return {};
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view sql, const Args& args) override {
    auto sent = send(ctx, sql, args);
    if (!sent) return fail(sent.error());
    if (mysql_field_count(m_) == 0) {
      // A statement without a result set: empty rows without columns.
      if (auto st = finish(ctx); !st) return fail(st.error());
      return std::unique_ptr<DriverRows>(new MyRows(this, nullptr, s_->config.local_time, ctx));
    }
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) return fail(failure());
    return std::unique_ptr<DriverRows>(new MyRows(this, res, s_->config.local_time, ctx));
  }

  Result<std::unique_ptr<DriverRows>> query_all(const Context& ctx, std::string_view select) override;

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    auto sent = send(ctx, sql, args);
    if (!sent) return fail(sent.error());
    ExecResult out;
    if (mysql_field_count(m_) != 0) {
      if (auto st = drain_result(ctx); !st) return fail(st.error());
      out.rows_affected = 0;
      return out;
    }
    my_ulonglong affected = mysql_affected_rows(m_);
    if (affected != static_cast<my_ulonglong>(-1)) out.rows_affected = static_cast<std::int64_t>(affected);
    out.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
    if (auto st = finish(ctx); !st) return fail(st.error());
    return out;
  }

  Result<LoadResult> load_local(const Context& ctx, std::string_view statement, const LoadSource& source) override {
    if (!feed_) return fail(ErrorKind::Invalid, "mysql: the connection was not dialled for loads from the client");
    feed_->source = &source;
    feed_->served = false;
    feed_->error.reset();
    auto r = exec(ctx, statement, {});
    feed_->source = nullptr;
    if (!r) {
      if (feed_->error) return fail(*feed_->error);
      return fail(r.error());
    }
    if (!feed_->served) return fail(ErrorKind::Invalid, "mysql: the statement read no data from the client");
    LoadResult out;
    out.rows = r->rows_affected.value_or(0);
    out.warnings = static_cast<std::int64_t>(mysql_warning_count(m_));
    return out;
  }

  bool broken() const override { return m_ == nullptr || broken_; }
  Status reset_session(const Context& ctx) override;
  bool reusable() const override {
    if (broken()) return false;
    unsigned int status = 0;
    mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_IN_TRANS) == 0;
  }

  // The server says nothing to an idle connection; anything to read (an
  // error packet, the close) means it ended the connection.
  bool ended_by_server() override {
    if (m_ == nullptr) return true;
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    broken_ = true;
    return true;
  }

  // Runs one non-blocking call; when the context ends first, the server's
  // statement is killed and the connection given up: its socket is shut
  // down so that the pending call ends at once.
  template <class Cont>
  Status call(const Context& ctx, int status, Cont&& cont) {
    if (m_ == nullptr) return fail(ErrorKind::Io, "mysql: connection is closed");
    auto st = drive(m_, ctx, status, cont);
    if (st) return st;
    if (ctx.err()) interrupt();
    broken_ = true;
    give_up_socket(m_);
    auto after = Context::background().with_timeout(kShutCap);
    (void)drive(m_, after, status, cont);
    return st;
  }

  // Sends KILL QUERY for this connection's statement, within kKillLimit (a
  // server that does not answer in time is left to finish on its own), and
  // gives the connection up.
  void interrupt() {
    broken_ = true;
    kill_query(*s_, thread_id_);
  }

  // Ends a result closed early: a short rest is read and dropped through
  // `next` (which sets `done` at the end); a long one is killed on the server.
  template <class Next>
  void drain_or_interrupt(const bool& done, Next&& next) {
    for (int budget = kDrainBudget; !done && budget > 0; --budget) {
      auto r = next();
      if (!r || !*r) break;
    }
    if (!done) interrupt();
  }

  // The error the last call left: the client's record, or a transport error.
  Error failure() {
    Error e = mysql_error_of(m_);
    if (client_error(mysql_errno(m_))) broken_ = true;
    return e;
  }

  MYSQL* handle() const { return m_; }
  void mark_broken() { broken_ = true; }
  // The session's max_allowed_packet, read when the connection opens; 0 when
  // unknown (no statement is then refused for its size here).
  void set_max_packet(std::uint64_t bytes) { max_packet_ = bytes; }
  // The refusal of a statement too long for the server, or nothing.
  std::optional<Error> too_large(std::string_view sql) const {
    if (max_packet_ == 0 || sql.size() + 1 < max_packet_) return std::nullopt;
    return packet_too_large(sql.size(), max_packet_);
  }
  // Shuts the socket of a connection given up, so that nothing on it waits.
  void shut() {
    broken_ = true;
    if (m_ != nullptr) give_up_socket(m_);
  }

  // Reads the pending result set to its end, discarding the rows, so the
  // connection can take the next command.
  Status drain_result(const Context& ctx) {
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) return fail(failure());
    MyRows rows(this, res, s_->config.local_time, ctx);
    std::vector<Value> row;
    for (;;) {
      auto r = rows.next(ctx, row);
      if (!r) return fail(r.error());
      if (!*r) return {};
    }
  }

  // Reads any further results (CALL returns several) so the connection is
  // ready for the next statement.
  Status finish(const Context& ctx) {
    while (m_ != nullptr && !broken_ && mysql_more_results(m_)) {
      int ret = 0;
      auto st = call(ctx, mysql_next_result_start(&ret, m_),
                     [&](int ready) { return mysql_next_result_cont(&ret, m_, ready); });
      if (!st) return st;
      if (ret > 0) return fail(failure());
      if (mysql_field_count(m_) != 0) {
        if (auto drained = drain_result(ctx); !drained) return drained;
      }
    }
    return {};
  }

 private:
  Status send(const Context& ctx, std::string_view sql, const Args& args) {
    if (m_ == nullptr || broken_) return fail(not_sent(Error(ErrorKind::Io, "mysql: connection is closed")));
    if (auto e = ctx.err()) return fail(*e);
    std::string text;
    if (!args.empty()) {
      auto r = mysql::interpolate(m_, sql, args, s_->config.local_time);
      if (!r) return fail(r.error());
      text = std::move(*r);
      sql = text;
    }
    if (auto e = too_large(sql)) return fail(std::move(*e));
    int ret = 0;
    auto st = call(ctx, mysql_real_query_start(&ret, m_, sql.data(), sql.size()),
                   [&](int ready) { return mysql_real_query_cont(&ret, m_, ready); });
    if (!st) return st;
    if (ret != 0) {
      const bool gone = mysql_errno(m_) == kServerGone;
      Error e = failure();
      return fail(gone ? not_sent(std::move(e)) : std::move(e));
    }
    return {};
  }

  MYSQL* m_;
  std::shared_ptr<const Settings> s_;
  unsigned long thread_id_;
  bool broken_ = false;
  std::uint64_t max_packet_ = 0;
  std::unique_ptr<LoadFeed> feed_;  // load connections only; the handle points at it
};

// The rows of query_all: the select as a prepared statement, whose rows come
// in the binary protocol. The server then sends numbers and times as stored
// instead of printing every one as text, most of its work in a table export.
// Each value is written here into the text the text protocol carries, so the
// raw texts, forms and converted values are those of query(). Only selects
// whose every column has such a text here take this way (binary_kind); the
// others run through query().
class MyStmtRows final : public MyColumns {
 public:
  // How a column travels in the binary protocol and becomes text here.
  enum class Kind { Integer, Real, Date, DateTime, Bytes };
  static std::optional<Kind> binary_kind(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: return Kind::Integer;
      case MYSQL_TYPE_DOUBLE: return Kind::Real;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE: return Kind::Date;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP: return Kind::DateTime;
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_JSON:
      case MYSQL_TYPE_ENUM:
      case MYSQL_TYPE_SET:
      case MYSQL_TYPE_BIT: return Kind::Bytes;
      // FLOAT prints with fewer digits than it holds, TIME spans days:
      // their texts are the server's to write.
      default: return std::nullopt;
    }
  }

  MyStmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, bool local_time, const Context& ctx);
  ~MyStmtRows() override { close(); }
  Result<bool> next(const Context& ctx, std::vector<Value>& row) override {
    auto r = next_raw(ctx, raw_);
    if (!r || !*r) return r;
    row.resize(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) row[i] = convert_raw(i, raw_[i]);
    return true;
  }
  Result<bool> next_raw(const Context& ctx, std::vector<RawValue>& row) override;
  Value convert_raw(std::size_t column, RawValue v) const override {
    if (v.is_null() || column >= columns_.size()) return Value();
    // The current row's double is at hand: no need to read its text back.
    if (cols_[column].kind == Kind::Real && v.data == slots_.data() + column * kSlot) return Value(cols_[column].real);
    return MyColumns::convert_raw(column, v);
  }
  void close() override;

 private:
  // Room for the text of a number or a time.
  static constexpr std::size_t kSlot = 40;
  struct Column {
    Kind kind = Kind::Bytes;
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    MYSQL_TIME time{};
    long long integer = 0;
    double real = 0;
  };
  void bind(std::size_t i);
  Error stmt_error();
  RawValue text_of(std::size_t i);

  MyConn* conn_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  Context ctx_;
  bool done_ = false;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  std::string slots_;  // the current row's number and time texts, kSlot bytes a column
  std::vector<RawValue> raw_;
};

MyStmtRows::MyStmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, bool local_time, const Context& ctx)
    : MyColumns(local_time), conn_(conn), stmt_(stmt), meta_(meta), ctx_(ctx) {
  take_fields(meta_);
  const std::size_t n = columns_.size();
  cols_.resize(n);
  binds_.resize(n);
  slots_.resize(n * kSlot);
  for (std::size_t i = 0; i < n; ++i) {
    cols_[i].kind = *binary_kind(fields_[i]);
    if (cols_[i].kind == Kind::Bytes) cols_[i].buf.resize(256);
    bind(i);
  }
  (void)mysql_stmt_bind_result(stmt_, binds_.data());
}

void MyStmtRows::bind(std::size_t i) {
  Column& c = cols_[i];
  MYSQL_BIND& b = binds_[i];
  b = MYSQL_BIND{};
  b.length = &c.length;
  b.is_null = &c.is_null;
  b.error = &c.error;
  switch (c.kind) {
    case Kind::Integer:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = (fields_[i].flags & UNSIGNED_FLAG) != 0;
      break;
    case Kind::Real:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real;
      break;
    case Kind::Date:
    case Kind::DateTime:
      b.buffer_type = c.kind == Kind::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      break;
    case Kind::Bytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
      break;
  }
}

Error MyStmtRows::stmt_error() {
  Error e = stmt_error_of(stmt_);
  if (e.is(ErrorKind::Io)) conn_->mark_broken();
  return e;
}

// The text protocol's form: decimal integers, the shortest text of a double
// (which reads back as the same double), "YYYY-MM-DD", and date-times with
// as many fraction digits as the column declares.
RawValue MyStmtRows::text_of(std::size_t i) {
  Column& c = cols_[i];
  if (c.is_null) return RawValue{};
  char* p = slots_.data() + i * kSlot;
  char* const end = p + kSlot;
  switch (c.kind) {
    case Kind::Integer: {
      auto r = binds_[i].is_unsigned ? std::to_chars(p, end, static_cast<unsigned long long>(c.integer))
                                     : std::to_chars(p, end, c.integer);
      return RawValue{p, static_cast<std::size_t>(r.ptr - p)};
    }
    case Kind::Real: {
      auto r = std::to_chars(p, end, c.real);
      return RawValue{p, static_cast<std::size_t>(r.ptr - p)};
    }
    case Kind::Date:
    case Kind::DateTime: {
      // Written by hand: every date of an export comes through here.
      const MYSQL_TIME& t = c.time;
      auto put = [](char* at, unsigned long v, int n) {
        for (int k = n - 1; k >= 0; --k, v /= 10) at[k] = static_cast<char>('0' + v % 10);
      };
      std::memcpy(p, "0000-00-00 00:00:00.000000", 26);
      put(p, t.year, 4);
      put(p + 5, t.month, 2);
      put(p + 8, t.day, 2);
      std::size_t n = 10;
      if (c.kind == Kind::DateTime) {
        put(p + 11, t.hour, 2);
        put(p + 14, t.minute, 2);
        put(p + 17, t.second, 2);
        put(p + 20, t.second_part, 6);
        const unsigned digits = std::min(fields_[i].decimals, 6u);
        n = digits > 0 ? 20 + digits : 19;
      }
      return RawValue{p, n};
    }
    case Kind::Bytes: return RawValue{c.buf.data(), c.length};
  }
  return RawValue{};
}

Result<bool> MyStmtRows::next_raw(const Context& ctx, std::vector<RawValue>& row) {
  if (done_) return false;
  int ret = 0;
  auto st = conn_->call(ctx, mysql_stmt_fetch_start(&ret, stmt_), [&](int ready) { return mysql_stmt_fetch_cont(&ret, stmt_, ready); });
  if (!st) {
    done_ = true;
    return fail(st.error());
  }
  if (ret == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (ret == MYSQL_DATA_TRUNCATED) {
    // A longer value than its buffer: the buffer grows for this and every
    // later row, and the value is read again from the row in memory.
    bool grown = false;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      if (c.kind != Kind::Bytes || c.is_null || c.length <= c.buf.size()) continue;
      c.buf.resize(c.length);
      bind(i);
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        done_ = true;
        return fail(stmt_error());
      }
      grown = true;
    }
    if (grown) (void)mysql_stmt_bind_result(stmt_, binds_.data());
  } else if (ret != 0) {
    done_ = true;
    return fail(stmt_error());
  }
  row.resize(cols_.size());
  for (std::size_t i = 0; i < cols_.size(); ++i) row[i] = text_of(i);
  return true;
}

void MyStmtRows::close() {
  if (stmt_ == nullptr) return;
  auto ctx = ctx_.with_timeout(kDrainCap);
  if (!done_ && !conn_->broken()) {
    std::vector<RawValue> row;
    conn_->drain_or_interrupt(done_, [&] { return next_raw(ctx, row); });
  }
  // On a connection given up the socket is shut first, so that closing the
  // statement cannot wait on the rest of its rows.
  if (conn_->broken()) conn_->shut();
  my_bool ret = 0;
  (void)conn_->call(ctx, mysql_stmt_close_start(&ret, stmt_), [&](int ready) { return mysql_stmt_close_cont(&ret, stmt_, ready); });
  stmt_ = nullptr;
  mysql_free_result(meta_);
  meta_ = nullptr;
}

Result<std::unique_ptr<DriverRows>> MyConn::query_all(const Context& ctx, std::string_view select) {
  if (m_ == nullptr || broken_) return fail(not_sent(Error(ErrorKind::Io, "mysql: connection is closed")));
  if (auto e = ctx.err()) return fail(*e);
  if (auto e = too_large(select)) return fail(std::move(*e));
  MYSQL_STMT* stmt = mysql_stmt_init(m_);
  if (stmt == nullptr) return fail(ErrorKind::Internal, "mysql: out of memory");
  auto give_up = [&](std::optional<Error> e) -> Result<std::unique_ptr<DriverRows>> {
    if (broken_) shut();
    my_bool ret = 0;
    auto close_ctx = Context::background().with_timeout(kDrainCap);
    (void)call(close_ctx, mysql_stmt_close_start(&ret, stmt), [&](int ready) { return mysql_stmt_close_cont(&ret, stmt, ready); });
    if (e) return fail(*e);
    return query(ctx, select, {});
  };
  auto stmt_failure = [&] {
    Error e = stmt_error_of(stmt);
    if (e.is(ErrorKind::Io)) broken_ = true;
    return e;
  };
  int ret = 0;
  auto st = call(ctx, mysql_stmt_prepare_start(&ret, stmt, select.data(), select.size()),
                 [&](int ready) { return mysql_stmt_prepare_cont(&ret, stmt, ready); });
  if (!st) return give_up(st.error());
  if (ret != 0) return give_up(stmt_failure());
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return give_up(std::nullopt);  // no result set: the text protocol says what it is
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < mysql_num_fields(meta); ++i) {
    if (!MyStmtRows::binary_kind(fields[i])) {
      mysql_free_result(meta);
      return give_up(std::nullopt);
    }
  }
  st = call(ctx, mysql_stmt_execute_start(&ret, stmt), [&](int ready) { return mysql_stmt_execute_cont(&ret, stmt, ready); });
  if (!st || ret != 0) {
    mysql_free_result(meta);
    return give_up(st ? stmt_failure() : st.error());
  }
  return std::unique_ptr<DriverRows>(new MyStmtRows(this, stmt, meta, s_->config.local_time, ctx));
}

MyRows::MyRows(MyConn* conn, MYSQL_RES* res, bool local_time, const Context& ctx)
    : MyColumns(local_time), conn_(conn), res_(res), ctx_(ctx) {
  if (res_ == nullptr) {
    done_ = true;
    return;
  }
  take_fields(res_);
}

Result<MYSQL_ROW> MyRows::fetch(const Context& ctx) {
  if (done_) return MYSQL_ROW{nullptr};
  MYSQL_ROW r = nullptr;
  auto st = conn_->call(ctx, mysql_fetch_row_start(&r, res_), [&](int ready) { return mysql_fetch_row_cont(&r, res_, ready); });
  if (!st) {
    done_ = true;
    return fail(st.error());
  }
  if (r == nullptr) {
    done_ = true;
    // Errors can arrive mid-stream (a killed query, a lost connection).
    if (mysql_errno(conn_->handle()) != 0) return fail(conn_->failure());
  }
  return r;
}

Result<bool> MyRows::next(const Context& ctx, std::vector<Value>& row) {
  auto r = fetch(ctx);
  if (!r) return fail(r.error());
  if (*r == nullptr) return false;
  unsigned long* lengths = mysql_fetch_lengths(res_);
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    row[i] = (*r)[i] == nullptr ? Value() : mysql::convert(fields_[i], (*r)[i], lengths[i], local_time_);
  }
  return true;
}

Result<bool> MyRows::next_raw(const Context& ctx, std::vector<RawValue>& row) {
  auto r = fetch(ctx);
  if (!r) return fail(r.error());
  if (*r == nullptr) return false;
  unsigned long* lengths = mysql_fetch_lengths(res_);
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) row[i] = RawValue{(*r)[i], (*r)[i] == nullptr ? 0 : lengths[i]};
  return true;
}

void MyRows::close() {
  if (res_ == nullptr) return;
  // A short rest is read within the query's own deadline, never past it.
  auto ctx = ctx_.with_timeout(kDrainCap);
  if (!done_ && !conn_->broken()) {
    std::vector<Value> row;
    conn_->drain_or_interrupt(done_, [&] { return next(ctx, row); });
  }
  if (conn_->broken()) {
    // Freeing an unfinished result would read the rest of it, blocking;
    // the connection is discarded anyway.
    res_->handle = nullptr;
    mysql_free_result(res_);
  } else {
    int status = mysql_free_result_start(res_);
    (void)conn_->call(ctx, status, [&](int ready) { return mysql_free_result_cont(res_, ready); });
    (void)conn_->finish(ctx);
  }
  res_ = nullptr;
}

class MyConnector final : public Connector {
 public:
  explicit MyConnector(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}

  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override { return open(ctx, nullptr); }
  Result<std::unique_ptr<DriverConn>> connect_for_load(const Context& ctx) override {
    return open(ctx, std::make_unique<LoadFeed>());
  }

  Result<std::unique_ptr<DriverConn>> open(const Context& ctx, std::unique_ptr<LoadFeed> feed) {
    auto m = dial(*s_, ctx, true, feed.get());
    if (!m) return fail(m.error());
    auto conn = std::make_unique<MyConn>(*m, s_, std::move(feed));
    for (const auto& sql : session_statements(s_->config, *m)) {
      auto r = conn->exec(ctx, sql, {});
      if (!r) return fail(r.error());
    }
    // The session keeps the limit it starts with (its own value cannot be
    // set), so it is read once. Not knowing it only means that a statement
    // too long is left to the server to refuse.
    auto limit = conn->query(ctx, "SELECT @@SESSION.max_allowed_packet", {});
    if (limit) {
      std::vector<Value> row;
      auto got = (*limit)->next(ctx, row);
      if (got && *got && row.size() == 1) {
        if (const auto* n = row[0].get_if<std::int64_t>(); n && *n > 0) conn->set_max_packet(static_cast<std::uint64_t>(*n));
        if (const auto* u = row[0].get_if<std::uint64_t>()) conn->set_max_packet(*u);
      }
      (*limit)->close();
    }
    if (conn->broken()) return fail(ErrorKind::Io, "mysql: the connection ended while it was opened");
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

  // The statements that give a new session the DSN's collation and session
  // variables (also run again after a session reset).
  static std::vector<std::string> session_statements(const MysqlConfig& c, MYSQL* m) {
    std::vector<std::string> out;
    if (!c.collation.empty()) out.push_back(fmt::format("SET NAMES {} COLLATE {}", charset_of(c), c.collation));
    for (const auto& [name, raw] : c.variables) {
      std::string_view v = raw;
      bool number = !v.empty();
      for (std::size_t i = 0; i < v.size(); ++i) {
        char ch = v[i];
        if (!((ch >= '0' && ch <= '9') || (ch == '-' && i == 0) || (ch == '.' && i > 0))) number = false;
      }
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      out.push_back(fmt::format("SET SESSION {} = {}", name, number ? std::string(v) : mysql::quote_literal(m, v)));
    }
    return out;
  }

 public:
  static std::string charset_of(const MysqlConfig& c) {
    if (!c.charset.empty()) return c.charset;
    return c.collation.substr(0, c.collation.find('_'));
  }

 private:
  std::shared_ptr<const Settings> s_;
};

// COM_RESET_CONNECTION ends the transaction, drops temporary tables, user
// variables and GET_LOCK locks, and sets the session variables back to the
// server's globals (the character set to the handshake's); it keeps the
// current database. So the DSN's database is selected again and its session
// settings are applied again. A pool without a database cannot deselect one:
// a session that chose one (USE) is given up.
Status MyConn::reset_session(const Context& ctx) {
  int ret = 0;
  auto st = call(ctx, mysql_reset_connection_start(&ret, m_),
                 [&](int ready) { return mysql_reset_connection_cont(&ret, m_, ready); });
  if (!st) return st;
  if (ret != 0) return fail(failure());
  const std::string& database = s_->config.database;
  if (!database.empty()) {
    st = call(ctx, mysql_select_db_start(&ret, m_, database.c_str()),
              [&](int ready) { return mysql_select_db_cont(&ret, m_, ready); });
    if (!st) return st;
    if (ret != 0) return fail(failure());
  } else {
    auto rows = query(ctx, "SELECT DATABASE()", {});
    if (!rows) return fail(rows.error());
    std::vector<Value> row;
    auto r = (*rows)->next(ctx, row);
    if (!r) return fail(r.error());
    bool none = *r && !row.empty() && row[0].is_null();
    (*rows)->close();
    if (!none) {
      broken_ = true;
      return fail(ErrorKind::Invalid, "mysql: the session selected a database that cannot be deselected");
    }
  }
  for (const auto& sql : MyConnector::session_statements(s_->config, m_)) {
    auto r = exec(ctx, sql, {});
    if (!r) return fail(r.error());
  }
  return {};
}

bool identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Connector>> open_mysql(std::string_view dsn) {
  auto config = parse_mysql_dsn(dsn);
  if (!config) return fail(config.error());
  auto s = std::make_shared<Settings>();
  s->config = std::move(*config);
  auto addr = split_mysql_address(s->config.address);
  if (!addr) return fail(addr.error());
  s->host = addr->first;
  s->port = addr->second;
  auto& c = s->config;
  if (c.tls.mode != tls::Mode::Off) {
    auto pem = PemFiles::write(c.tls.ca_cert, c.tls.client_cert, c.tls.client_key);
    if (!pem) return fail(pem.error());
    s->pem = std::move(*pem);
  }
  if (!c.charset.empty() && !identifier(c.charset))
    return fail(ErrorKind::Invalid, fmt::format("mysql: invalid charset {}", text::quote(c.charset)));
  if (!c.collation.empty()) {
    if (!identifier(c.collation))
      return fail(ErrorKind::Invalid, fmt::format("mysql: invalid collation {}", text::quote(c.collation)));
    // The client escapes arguments in the character set it knows of.
    c.charset = MyConnector::charset_of(c);
  }
  for (const auto& [name, value] : c.variables) {
    if (!identifier(name))
      return fail(ErrorKind::Invalid, fmt::format("mysql: invalid session variable name {}", text::quote(name)));
    std::string lower;
    for (char ch : name) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower == "character_set_client" || lower == "character_set_connection" || lower == "character_set_results" ||
        lower == "collation_connection")
      return fail(ErrorKind::Invalid,
                  fmt::format("mysql: set the character set with the charset or collation parameter, not {}", name));
  }
  return std::unique_ptr<Connector>(new MyConnector(std::move(s)));
}

}  // namespace lumio::sql::drivers
