/*
 * Maps the text of an engine to its properties by plain comparison with the canonical names.
 * Aliases are resolved in parse_engine alone, so an Engine built directly from "pg" is not valid
 * and has default port 0.
 */
#include "model/engine.hpp"

#include "base/text.hpp"

namespace lumio::model {

bool Engine::valid() const noexcept { return is_sql() || is_redis(); }

bool Engine::is_sql() const noexcept { return value_ == "mysql" || value_ == "postgres"; }

bool Engine::is_redis() const noexcept { return value_ == "redis"; }

std::string Engine::display_name() const {
  if (value_ == "mysql") return "MySQL";
  if (value_ == "postgres") return "PostgreSQL";
  if (value_ == "redis") return "Redis";
  return value_;
}

int Engine::default_port() const noexcept {
  if (value_ == "mysql") return 3306;
  if (value_ == "postgres") return 5432;
  if (value_ == "redis") return 6379;
  return 0;
}

Result<Engine> parse_engine(std::string_view text) {
  // Matching uses the trimmed lower-case copy, so " MariaDB " yields mysql, while the error below
  // quotes the text as received.
  const std::string v = text::to_lower_ascii(text::trim_space(text));
  if (v == "mysql" || v == "mariadb") return Engine::mysql();
  if (v == "postgres" || v == "postgresql" || v == "pg" || v == "pgsql") return Engine::postgres();
  if (v == "redis") return Engine::redis();
  return fail(ErrorKind::Invalid,
              "不支持的数据库类型 " + text::quote(text) + "，可选 postgres | mysql | redis");
}

}  // namespace lumio::model
