#include "db/postgres.hpp"

#include <map>

#include "base/text.hpp"
#include "db/address.hpp"

namespace lumio::db {

namespace {
std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }
}  // namespace

// postgres://user[:password]@host:port/database?params. Blanks are encoded
// as %20 rather than "+": libpq decodes only %XX escapes.
Result<std::string> PostgresDialect::dsn(const model::Connection& conn, std::string_view database) const {
  std::map<std::string, std::string> params{{"application_name", "lumio"}, {"connect_timeout", "10"}};
  if (conn.params.find("sslmode") == conn.params.end()) params["sslmode"] = "disable";
  for (const auto& [k, v] : conn.params) {
    std::string key = trimmed(k), value = trimmed(v);
    if (!key.empty() && !value.empty()) params.insert_or_assign(std::move(key), std::move(value));
  }
  std::string user = trimmed(conn.username);
  if (user.empty()) user = "postgres";
  std::string db = trimmed(database);
  if (db.empty()) db = default_database(conn);

  std::string out = "postgres://" + percent_encode(user);
  if (!conn.password.empty()) out += ":" + percent_encode(conn.password);
  out += "@" + host_port(conn) + "/" + percent_encode(db) + "?" + encode_query(params);
  return out;
}

std::string PostgresDialect::default_database(const model::Connection& conn) const {
  std::string db = conn.effective_database();
  return db.empty() ? "postgres" : db;
}

std::string PostgresDialect::driver_name() const { return "postgres"; }

model::Engine PostgresDialect::engine() const { return model::Engine::postgres(); }

std::string PostgresDialect::placeholder(int n) const { return "$" + std::to_string(n); }

std::string PostgresDialect::quote(std::string_view identifier) const {
  std::string out = "\"";
  for (const char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string PostgresDialect::schema_of(const TableRef& ref) const {
  std::string schema = trimmed(ref.schema);
  return schema.empty() ? "public" : schema;
}

}  // namespace lumio::db
