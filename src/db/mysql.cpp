#include "db/mysql.hpp"

#include <map>

#include "base/text.hpp"
#include "db/address.hpp"

namespace lumio::db {

namespace {
std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }
}  // namespace

// mysql://user[:password]@host:port/[database]?params — every component
// percent-encoded, so any byte in a password or database name survives.
// Settings of our own come first in the map; a saved parameter of the same
// name replaces them, like any other client option the operator chooses.
Result<std::string> MysqlDialect::dsn(const model::Connection& conn, std::string_view database) const {
  std::map<std::string, std::string> params{{"timeout", "10s"}};
  for (const auto& [k, v] : conn.params) {
    std::string key = trimmed(k), value = trimmed(v);
    if (!key.empty() && !value.empty()) params.insert_or_assign(std::move(key), std::move(value));
  }
  const std::string user = trimmed(conn.username);
  std::string out = "mysql://";
  if (!user.empty() || !conn.password.empty()) {
    out += percent_encode(user);
    if (!conn.password.empty()) out += ":" + percent_encode(conn.password);
    out += "@";
  }
  out += host_port(conn);
  out += "/" + percent_encode(trimmed(database));
  out += "?" + encode_query(params);
  return out;
}

std::string MysqlDialect::default_database(const model::Connection& conn) const {
  return conn.effective_database();
}

std::string MysqlDialect::driver_name() const { return "mysql"; }

model::Engine MysqlDialect::engine() const { return model::Engine::mysql(); }

std::string MysqlDialect::placeholder(int) const { return "?"; }

std::string MysqlDialect::quote(std::string_view identifier) const {
  std::string out = "`";
  for (const char c : identifier) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string MysqlDialect::schema_of(const TableRef& ref) const {
  std::string schema = trimmed(ref.schema);
  return schema.empty() ? trimmed(ref.database) : schema;
}

Result<std::vector<std::string>> MysqlDialect::list_schemas(const Context&, sql::Pool&,
                                                            std::string_view database) const {
  // A MySQL database is its own only schema: nothing to ask the server.
  if (text::trim_space(database).empty()) return std::vector<std::string>{};
  return std::vector<std::string>{std::string(database)};
}

}  // namespace lumio::db
