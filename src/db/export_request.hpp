// What one export asks for: the scope (a table, a query result, the objects
// of a database or schema, a Redis key list or Redis key contents), the file
// format and its parameters, checked and completed once by normalize, and
// the file name the download carries. Plain values; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumio::db {

struct ExportRequest {
  std::string scope;               // "table", "query", "objects", "redis-keys", "redis-key"
  std::string format;              // "csv", "json", "sql", "resp"
  std::string database;            // "" = the connection's default
  std::string schema;              // PostgreSQL
  std::string table;               // scope "table"
  std::vector<std::string> tables; // scope "objects"; empty = all
  // Scope "objects": the kinds of object the script holds (see
  // export_object_kinds); empty = every kind, so a request without the field
  // exports everything.
  std::vector<std::string> kinds;
  std::string statement;           // scope "query"
  std::string filter;              // a condition appended after WHERE to every exported SELECT
  bool include_ddl = false;        // SQL format only
  bool include_data = false;       // SQL format; CSV and JSON always carry data
  int redis_db = 0;                // JSON key "db"
  std::vector<std::string> keys;   // scope "redis-key": key names as text (trimmed, blanks dropped)
  // Scope "redis-key": the keys as URL-safe Base64 of their bytes, the form
  // for names that are not UTF-8 text (or that begin or end with white
  // space). normalize decodes them into `keys`, byte for byte.
  std::vector<std::string> keys_b64;
  bool keys_exact = false;         // set by normalize: `keys` came from keys_b64 and stay as they are
  std::string pattern;             // scope "redis-keys"
  std::string filename;            // wished download name

  // Checks and completes the request for the connection's engine text
  // ("mysql", "postgres", "redis"): trims, lower-cases scope and format,
  // fills the scope's defaults, clears include_ddl outside the SQL format.
  // Key contents take `keys` or `keys_b64`, not both ("keys 与 keys_b64 不能
  // 同时给出"); Base64 that does not decode is refused ("keys_b64 不是有效的
  // URL 安全 Base64 编码").
  // Failures are client errors (kind Client) whose messages the browser
  // shows unchanged. Idempotent: a normalised request stays as it is.
  Status normalize(std::string_view engine);

  // The download's file name: the sanitised `filename` as it is when that is
  // not empty, else the sanitised first non-empty of table, schema,
  // database (or "export") plus "." and the format's extension.
  std::string file_name() const;

  // Whether the objects script holds objects of the kind (always true when
  // `kinds` is empty).
  bool wants(std::string_view kind) const;
};

// The object kinds an objects export of the engine ("mysql", "postgres")
// can choose from, in the order the export dialog lists them: "tables",
// "views", "materialized_views" (PostgreSQL), "sequences" (PostgreSQL),
// "types" (PostgreSQL), "routines" (functions, procedures, aggregates),
// "triggers", "events" (MySQL), "rules" (PostgreSQL).
std::vector<std::string_view> export_object_kinds(std::string_view engine);
// The kind's name in the script's header ("表", "视图", …).
std::string_view export_object_kind_label(std::string_view kind);

// The default format of a scope: "json" for "redis-key", "sql" for
// "objects", "csv" otherwise.
std::string default_format_for_scope(std::string_view scope);

// The file extension of a format: csv, json, sql, "txt" for resp, else "dat".
std::string export_extension(std::string_view format);

// Trimmed, without control characters (below U+0020 and U+007F), with each
// of " * / : < > ? \ | replaced by "_", trimmed again.
std::string sanitize_file_name(std::string_view name);

// The message for a PostgreSQL objects export without a schema.
inline constexpr std::string_view kPostgresDatabaseScope =
    "PostgreSQL 请按模式（schema）导出：一个库里可能有多个模式，库级导出没有明确边界";

}  // namespace lumio::db
