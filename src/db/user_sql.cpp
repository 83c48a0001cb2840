#include "db/user_sql.hpp"

#include "db/exec.hpp"
#include "db/statement.hpp"

namespace lumio::db {

Status refuse_server_file(std::string_view text, Writes writes) {
  if (writes == Writes::Refused && writes_server_file(text)) return fail(ErrorKind::Client, std::string(kServerFileRefused));
  return {};
}

Result<std::unique_ptr<UserSqlSession>> UserSqlSession::open(const Context& ctx, sql::Pool& pool, Writes writes) {
  std::unique_ptr<UserSqlSession> session(new UserSqlSession());
  auto conn = pool.conn(ctx);
  if (!conn) return fail(wrap_error("", conn.error()));
  (*conn)->reset_on_release();
  session->conn_ = std::move(*conn);
  if (writes == Writes::Allowed) return session;

  auto tx = session->conn_->begin(ctx, sql::TxOptions{.read_only = true});
  if (!tx) return fail(wrap_error("", tx.error()));
  session->tx_ = std::move(*tx);
  return session;
}

void UserSqlSession::finish() {
  if (tx_) {
    // Nothing to keep. The rollback must happen even when the request's
    // deadline has just passed; should it fail, the reset ends the
    // transaction or the connection is closed.
    (void)tx_->rollback(Context::background().with_timeout(sql::Conn::kResetTimeout));
    tx_.reset();
  }
  if (conn_) {
    conn_->close();
    conn_.reset();
  }
}

Status run_user_sql(const Context& ctx, sql::Pool& pool, Writes writes,
                    const std::function<Status(sql::Execer&)>& work) {
  auto session = UserSqlSession::open(ctx, pool, writes);
  if (!session) return fail(session.error());
  Status st = work((*session)->execer());
  (*session)->finish();
  return st;
}

}  // namespace lumio::db
