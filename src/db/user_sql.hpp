// Where SQL text written by the user runs: the editor's statement and the
// data grid's row filter, and any later feature that carries the user's
// text. Such text can change the session it runs on (USE, SET search_path,
// set_config, user variables, GET_LOCK and advisory locks, temporary
// tables), so it never runs on a pooled session as is: it gets a dedicated
// connection that is reset before it serves anyone else. Where writes are
// refused, the server is the judge: the text runs inside a read-only
// transaction that is rolled back afterwards, so a write that a keyword test
// cannot see (a data-modifying WITH, EXPLAIN ANALYZE of a DELETE, SELECT
// INTO, nextval/setval, a function that writes) is refused with the
// server's own message.
//
// Blocking: waits for a free connection and for the server within ctx; the
// rollback and the session reset have their own short deadline
// (sql::Conn::kResetTimeout), so an expired request still leaves a clean
// or a closed connection behind.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

// Whether the user's SQL may write (the editor's server.allow_write_sql).
enum class Writes { Allowed, Refused };

// The refusal of user SQL that would write a file on the database host
// (SELECT ... INTO OUTFILE / DUMPFILE) while writes are refused.
inline constexpr std::string_view kServerFileRefused =
    "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）：SELECT … INTO OUTFILE / DUMPFILE "
    "会在数据库服务器上写文件";

// With Writes::Refused, a client error (kServerFileRefused) when `text`
// writes a file on the database host (writes_server_file in statement.hpp):
// the server writes such a file even inside a read-only transaction, so
// the text must never reach it. Otherwise success.
Status refuse_server_file(std::string_view text, Writes writes);

// Runs `work` on a dedicated connection of `pool` whose session is reset
// when it goes back (closed when the reset fails). With Writes::Refused,
// `work` gets a read-only transaction on it instead, rolled back afterwards
// whatever the outcome. Returns work's status; failing to get the
// connection or to start the transaction is a statement error with an
// empty statement (wrap_error: a passed deadline reads "执行超时或已取消").
Status run_user_sql(const Context& ctx, sql::Pool& pool, Writes writes,
                    const std::function<Status(sql::Execer&)>& work);

// The same session held open for as long as its owner needs it: a query
// whose rows go to the client while they are read outlives the handler that
// started it. finish() (also run by the destructor) rolls the read-only
// transaction back and gives the connection back for its reset.
class UserSqlSession {
 public:
  // Errors as run_user_sql's for the connection and the transaction.
  static Result<std::unique_ptr<UserSqlSession>> open(const Context& ctx, sql::Pool& pool, Writes writes);
  ~UserSqlSession() { finish(); }
  UserSqlSession(const UserSqlSession&) = delete;
  UserSqlSession& operator=(const UserSqlSession&) = delete;

  // Where the statement runs: the transaction when there is one. Valid
  // until finish().
  sql::Execer& execer() { return tx_ ? static_cast<sql::Execer&>(*tx_) : *conn_; }
  // Idempotent. Rows still open on the session must be closed first.
  void finish();

 private:
  UserSqlSession() = default;
  std::unique_ptr<sql::Conn> conn_;
  std::unique_ptr<sql::Tx> tx_;
};

}  // namespace lumio::db
