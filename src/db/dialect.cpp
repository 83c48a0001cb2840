/*
 * Turns catalog records into JSON, picks the SQL dialect for an engine, and builds object names
 * and query strings. The to_json overloads forward to one template per record, so both nlohmann
 * JSON types get the same fields. qualified leaves quoting and the choice of schema to the dialect
 * passed in, while TableRef::qualified_name consults no dialect.
 */
#include "db/dialect.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/mysql.hpp"
#include "db/postgres.hpp"

namespace lumio::db {

namespace {

// Assigning a fresh object first discards whatever j held, so omitted fields cannot survive from
// earlier content.
template <class J>
void database_json(J& j, const Database& v) {
  j = J::object();
  j["name"] = v.name;
  if (!v.owner.empty()) j["owner"] = v.owner;
  if (!v.charset.empty()) j["charset"] = v.charset;
  if (v.index != 0) j["index"] = v.index;
  if (v.key_count != 0) j["key_count"] = v.key_count;
}

template <class J>
void table_json(J& j, const Table& v) {
  j = J::object();
  j["name"] = v.name;
  j["schema"] = v.schema;
  j["type"] = v.type;
  j["rows"] = v.rows;
  if (!v.engine.empty()) j["engine"] = v.engine;
  if (!v.comment.empty()) j["comment"] = v.comment;
}

template <class J>
void column_json(J& j, const Column& v) {
  j = J::object();
  j["name"] = v.name;
  j["data_type"] = v.data_type;
  j["nullable"] = v.nullable;
  // An empty default is left out, so the client cannot tell an empty-string default from none.
  if (!v.default_value.empty()) j["default"] = v.default_value;
  if (!v.comment.empty()) j["comment"] = v.comment;
  j["primary_key"] = v.primary_key;
  j["position"] = v.position;
}

template <class J>
void view_json(J& j, const ViewDefinition& v) {
  j = J::object();
  j["name"] = v.name;
  j["schema"] = v.schema;
  j["type"] = v.type;
  j["definition"] = v.definition;
}

}  // namespace

// Prepends from the inside out: orders, then public.orders, then shop.public.orders; without a
// schema it gives shop.orders.
std::string TableRef::qualified_name() const {
  std::string out = table;
  if (!schema.empty()) out = schema + "." + out;
  if (!database.empty()) out = database + "." + out;
  return out;
}

void to_json(nlohmann::json& j, const Database& v) { database_json(j, v); }
void to_json(nlohmann::ordered_json& j, const Database& v) { database_json(j, v); }
void to_json(nlohmann::json& j, const Table& v) { table_json(j, v); }
void to_json(nlohmann::ordered_json& j, const Table& v) { table_json(j, v); }
void to_json(nlohmann::json& j, const Column& v) { column_json(j, v); }
void to_json(nlohmann::ordered_json& j, const Column& v) { column_json(j, v); }
void to_json(nlohmann::json& j, const ViewDefinition& v) { view_json(j, v); }
void to_json(nlohmann::ordered_json& j, const ViewDefinition& v) { view_json(j, v); }

// The function-local statics are built once, on the first call, even under concurrent calls;
// callers must not delete the returned pointer.
Result<const Dialect*> dialect_for(const model::Engine& engine) {
  static const MysqlDialect mysql;
  static const PostgresDialect postgres;
  if (engine == model::Engine::mysql()) return &mysql;
  if (engine == model::Engine::postgres()) return &postgres;
  return fail(ErrorKind::Invalid, engine.display_name() + " 不支持 SQL 方言");
}

std::string qualified(const Dialect& dialect, const TableRef& ref) {
  const std::string schema(text::trim_space(dialect.schema_of(ref)));
  if (schema.empty()) return dialect.quote(ref.table);
  return dialect.quote(schema) + "." + dialect.quote(ref.table);
}

std::string encode_query(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Testing out works even after an empty key, since the first pair leaves at least "=":
    // a=1&b=2.
    if (!out.empty()) out += '&';
    out += text::percent_encode(k);
    out += '=';
    out += text::percent_encode(v);
  }
  return out;
}

}  // namespace lumio::db
