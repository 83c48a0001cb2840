#include "db/user_sql.hpp"

#include "db/exec.hpp"

namespace lumio::db {

Status run_user_sql(const Context& ctx, sql::Pool& pool, Writes writes,
                    const std::function<Status(sql::Execer&)>& work) {
  auto conn = pool.conn(ctx);
  if (!conn) return fail(wrap_error("", conn.error()));
  (*conn)->reset_on_release();
  if (writes == Writes::Allowed) return work(**conn);

  auto tx = (*conn)->begin(ctx, sql::TxOptions{.read_only = true});
  if (!tx) return fail(wrap_error("", tx.error()));
  Status st = work(**tx);
  // Nothing to keep. The rollback must happen even when the request's
  // deadline has just passed; should it fail, the reset ends the transaction
  // or the connection is closed.
  (void)(*tx)->rollback(Context::background().with_timeout(sql::Conn::kResetTimeout));
  return st;
}

}  // namespace lumio::db
