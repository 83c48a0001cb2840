/*
 * Builds the database errors shown to users and wraps unclassified ones as statement errors,
 * keeping the original as the cause.
 */
#include "db/errors.hpp"

namespace lumio::db {

Error connect_error(const std::string& engine_display_name, const std::string& address, Error cause) {
  // The text must be read here, before cause is moved into the new error.
  std::string message = "连接 " + engine_display_name + " (" + address + ") 失败: " + cause.message();
  return Error(ErrorKind::Connect, std::move(message), std::move(cause))
      .with("engine", engine_display_name)
      .with("address", address);
}

Error statement_error(std::string statement, Error cause) {
  std::string message = cause.message();
  return Error(ErrorKind::Statement, std::move(message), std::move(cause)).with("statement", std::move(statement));
}

Error classify_error(Error err) {
  if (err.is(ErrorKind::Connect) || err.is(ErrorKind::Statement) || err.is(ErrorKind::Redis)) return err;
  return statement_error("", std::move(err));
}

Status classify_error(Status st) {
  // Success passes through; only a failure is classified.
  if (st) return st;
  return fail(classify_error(std::move(st.error())));
}

}  // namespace lumio::db
