// The contract between the pool and a driver. A driver turns a DSN into a
// Connector (validation only, no I/O); the connector dials Connections. The
// pool guarantees that one DriverConn is used by one thread at a time and that
// at most one DriverRows is open on it; drivers need no locking of their own.
//
// Every call that may wait takes a Context and must return promptly with the
// context's error (DeadlineExceeded / Cancelled) once it is done, leaving the
// connection marked broken() unless it is certainly idle and reusable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/value.hpp"

namespace lumio::sql {

class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  // Database type names, upper case ("INT4", "VARCHAR", "DECIMAL"), one per column.
  virtual const std::vector<std::string>& column_types() const = 0;
  // Reads the next row into `row` (resized to the column count). True: a row;
  // false: the end. An error ends the iteration.
  virtual Result<bool> next(const Context& ctx, std::vector<Value>& row) = 0;
  // Finishes the result early or late; afterwards the connection is idle or
  // marked broken. Never fails: trouble is recorded as broken().
  virtual void close() = 0;

  // Raw access, for drivers that read values as text: the forms of the
  // columns (empty: raw access is not offered), next_raw in place of next,
  // and the conversion next would have made of one raw value.
  virtual const std::vector<TextForm>& text_forms() const {
    static const std::vector<TextForm> none;
    return none;
  }
  virtual Result<bool> next_raw(const Context&, std::vector<RawValue>&) {
    return fail(ErrorKind::Invalid, "sql: the driver offers no raw rows");
  }
  virtual Value convert_raw(std::size_t /*column*/, RawValue) const { return Value(); }
};

// A COPY ... FROM STDIN in progress on a connection: the caller sends the data
// (COPY text format, rows ending in "\n", pieces split anywhere), then ends it.
// The connection is busy with it until finish() or abort() returned.
class DriverCopyIn {
 public:
  virtual ~DriverCopyIn() = default;
  // Sends one piece; waits while the server takes what was sent before, so
  // that nothing piles up in memory. A wait cut short by the context ends
  // the COPY on the server and leaves the connection broken.
  virtual Status put(const Context& ctx, std::string_view data) = 0;
  // Ends the data; the rows the server copied, or its error (a statement error
  // with the server's message, and for a bad row its CONTEXT line).
  virtual Result<std::int64_t> finish(const Context& ctx) = 0;
  // Ends the COPY with an error so that the server discards it; afterwards the
  // connection is idle (a transaction is then aborted) or marked broken.
  virtual void abort(const Context& ctx, std::string_view reason) = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;  // closes the connection
  virtual Status ping(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Args& args) = 0;
  // A SELECT whose every row is read once, in order (an export): the
  // driver may move the rows in a cheaper way than query() does, as long as
  // the columns, types and values are the same. No arguments.
  virtual Result<std::unique_ptr<DriverRows>> query_all(const Context& ctx, std::string_view select) {
    return query(ctx, select, {});
  }
  // Starts a COPY ... FROM STDIN. Any other answer of the server is an
  // error, and whatever the statement started is ended first.
  virtual Result<std::unique_ptr<DriverCopyIn>> copy_in(const Context&, std::string_view /*statement*/) {
    return fail(ErrorKind::Invalid, "sql: the driver cannot copy from the client");
  }
  // Runs a LOAD DATA LOCAL INFILE statement whose data is `source`. Only a
  // connection dialled by Connector::connect_for_load() can; any other
  // refuses, and so does that one when the server asks for data outside
  // this call.
  virtual Result<LoadResult> load_local(const Context&, std::string_view /*statement*/, const LoadSource& /*source*/) {
    return fail(ErrorKind::Invalid, "sql: the connection cannot load data from the client");
  }
  // True once the connection must not be handed out again (I/O failure, a
  // call cut short, a protocol error). Server errors alone do not break it.
  virtual bool broken() const = 0;
  // Checked when the connection comes back to the pool: false discards it
  // (for example a transaction left open by a plain exec("BEGIN"), which the
  // next borrower must not inherit).
  virtual bool reusable() const { return !broken(); }
  // Returns the session to the state it had right after connect(): ends an
  // open transaction, drops what a user's statements left in the session
  // (current database or search path, session variables, user variables,
  // locks, temporary tables) and applies the connector's own session
  // settings again. Called by the pool before a connection that ran user SQL
  // goes back to idle; a failure discards the connection. Drivers that
  // cannot do this keep the default, which refuses, so the connection is
  // closed instead of reused.
  virtual Status reset_session(const Context&) {
    return fail(ErrorKind::Invalid, "sql: the driver cannot reset a session");
  }
  // Checked, without waiting, each time the pool hands out an idle
  // connection: true when the server has ended it meanwhile (it was killed,
  // or the server restarted), which shows as a socket that has something to
  // read although nothing was asked. Such a connection is discarded unused.
  virtual bool ended_by_server() { return false; }
};

// Marks the error of a call whose statement provably never reached the
// server: the connection was found dead before any complete request could
// leave this host. Only such a call may be run again on another connection;
// a statement that may have run is never repeated.
Error not_sent(Error e);
bool is_not_sent(const Error& e);

class Connector {
 public:
  virtual ~Connector() = default;
  // Dials one connection. Thread-safe: the pool dials from many threads.
  virtual Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) = 0;
  // Dials one connection that may run load_local(): the only kind whose
  // server may ask this host for data, served solely from the stream given
  // to load_local(). Drivers without such loads refuse (kind Invalid).
  virtual Result<std::unique_ptr<DriverConn>> connect_for_load(const Context&) {
    return fail(ErrorKind::Invalid, "sql: the driver cannot load data from the client");
  }
};

// A driver's entry: validates the DSN and returns its connector, or fails
// with kind Invalid and a message that does not contain the password.
using DriverFactory = std::function<Result<std::unique_ptr<Connector>>(std::string_view dsn)>;

// Adds or replaces a driver under a name ("sqlite", "mysql" and "postgres"
// are built in). Thread-safe; meant for start-up and tests.
void register_driver(std::string name, DriverFactory factory);

}  // namespace lumio::sql
