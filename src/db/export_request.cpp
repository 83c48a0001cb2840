/*
 * Turns a raw export request into one the exporters can run, and derives the download's file name
 * from it. normalize settles the scope first, then the format, whose allowed values depend on the
 * scope, then the fields that belong to that scope, which in turn depend on the format. The first
 * failed check returns a client error and leaves the request partly changed, so a refused request
 * is not meant for use. The list of object kinds per engine fixes both what is accepted and the
 * order in which it is stored.
 */
#include "db/export_request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/text.hpp"
#include "db/statement.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

tl::unexpected<Error> refuse(std::string message) { return fail(ErrorKind::Client, std::move(message)); }

// Needs the final scope: with scope "objects" an empty format becomes "sql" and passes, while
// "csv" is refused.
Status normalize_format(ExportRequest& r) {
  if (r.format.empty()) r.format = default_format_for_scope(r.scope);
  if (r.scope == "objects") {
    if (r.format != "sql") return refuse("导出库 / 模式下的对象请使用 SQL 脚本格式");
  } else if (r.scope == "redis-key") {
    if (r.format != "json" && r.format != "resp") return refuse("key 内容只支持导出为 json 或 resp 命令");
  } else if (r.scope == "redis-keys") {
    if (r.format != "csv" && r.format != "json") return refuse("key 列表只支持导出为 csv 或 json");
  } else if (r.format != "csv" && r.format != "json" && r.format != "sql") {
    return refuse(fmt::format("导出格式 {} 无效，可选 csv | json | sql", text::quote(r.format)));
  }
  return {};
}

// Trimmed, lower-cased, each once, in the engine's order; an unknown kind is
// refused rather than silently dropped from the backup.
Status normalize_kinds(ExportRequest& r, std::string_view engine) {
  const auto known = export_object_kinds(engine);
  // One flag per known kind, so duplicates collapse and the engine's order wins over the caller's.
  // For MySQL, {" Views", "tables", "views"} sets flags 1 and 0 and comes out as {"tables",
  // "views"}.
  std::vector<bool> picked(known.size());
  for (const auto& k : r.kinds) {
    const std::string kind = text::to_lower_ascii(text::trim_space(k));
    const auto at = std::find(known.begin(), known.end(), kind);
    if (at == known.end()) {
      std::string list;
      for (auto n : known) list += (list.empty() ? "" : " | ") + std::string(n);
      return refuse(fmt::format("对象类型 {} 无效，可选 {}", text::quote(kind), list));
    }
    picked[static_cast<std::size_t>(at - known.begin())] = true;
  }
  // Replaced only after every entry has been recognised; a refusal above leaves the caller's list
  // as it was.
  r.kinds.clear();
  for (std::size_t i = 0; i < known.size(); ++i)
    if (picked[i]) r.kinds.emplace_back(known[i]);
  return {};
}

// Runs after normalize_format because the table branch reads the settled format. Scope
// "redis-keys" has no branch of its own and takes only the two clearing steps at the end.
Status normalize_scope(ExportRequest& r, std::string_view engine) {
  if (r.scope == "query") {
    if (r.statement.empty()) return refuse("SQL 语句不能为空");
    if (!is_query_statement(r.statement)) return refuse("只能导出会返回结果集的语句");
  } else if (r.scope == "table") {
    if (r.table.empty()) return refuse("表名不能为空");
    // A script of nothing but its header would pass for a successful export.
    if (r.format == "sql" && !r.include_ddl && !r.include_data) r.include_ddl = r.include_data = true;
  } else if (r.scope == "objects") {
    if (engine == "postgres" && r.schema.empty()) return refuse(std::string(kPostgresDatabaseScope));
    if (!r.include_ddl && !r.include_data) r.include_ddl = r.include_data = true;
    if (auto st = normalize_kinds(r, engine); !st) return st;
  } else if (r.scope == "redis-key") {
    if (!r.keys_b64.empty()) {
      if (!r.keys.empty()) return refuse("keys 与 keys_b64 不能同时给出");
      std::vector<std::string> keys;
      for (const auto& b64 : r.keys_b64) {
        auto bytes = rnd::base64url_decode(b64);
        if (!bytes) return refuse("keys_b64 不是有效的 URL 安全 Base64 编码");
        keys.push_back(std::move(*bytes));
      }
      // Decoded once: a second normalize finds the bytes in `keys` and
      // leaves them as they are.
      r.keys = std::move(keys);
      r.keys_b64.clear();
      // Without this flag a second normalize would take the branch below and trim white space that
      // belongs to the decoded names.
      r.keys_exact = true;
    } else if (!r.keys_exact) {
      std::vector<std::string> keys;
      for (const auto& k : r.keys) {
        auto t = text::trim_space(k);
        if (!t.empty()) keys.emplace_back(t);
      }
      r.keys = std::move(keys);
    }
    if (r.keys.empty()) return refuse("请至少选择一个 key");
  }
  if (r.format != "sql") r.include_ddl = false;
  // Kinds sent with another scope are dropped unchecked, which also keeps export_header from
  // adding its line about selected kinds.
  if (r.scope != "objects") r.kinds.clear();
  return {};
}

}  // namespace

std::string default_format_for_scope(std::string_view scope) {
  if (scope == "redis-key") return "json";
  if (scope == "objects") return "sql";
  return "csv";
}

std::string export_extension(std::string_view format) {
  if (format == "csv" || format == "json" || format == "sql") return std::string(format);
  if (format == "resp") return "txt";
  return "dat";
}

// Entries of tables and keys are not trimmed in this first block: the exporters trim table names
// when they build their name sets, and keys are handled in normalize_scope, where exact names must
// stay untouched.
Status ExportRequest::normalize(std::string_view engine) {
  scope = text::to_lower_ascii(text::trim_space(scope));
  format = text::to_lower_ascii(text::trim_space(format));
  database = text::trimmed(database);
  schema = text::trimmed(schema);
  table = text::trimmed(table);
  filter = text::trimmed(filter);
  statement = text::trimmed(statement);
  pattern = text::trimmed(pattern);
  // Set before the format is looked at, since the default format comes from the scope: an empty
  // request on MySQL ends up as "table" with "csv".
  if (scope.empty()) scope = engine == "redis" ? "redis-keys" : "table";
  if (engine == "redis") {
    if (scope != "redis-key" && scope != "redis-keys") return refuse(fmt::format("Redis 连接不支持「{}」导出", scope));
  } else if (scope != "query" && scope != "table" && scope != "objects") {
    return refuse(fmt::format("不支持的导出范围 {}", text::quote(scope)));
  }
  if (auto st = normalize_format(*this); !st) return st;
  // Every one of these ends up in the text of a statement, which the SQL
  // layer would refuse only once the download has begun: refused here, the
  // user gets the answer before any ticket.
  if (engine != "redis") {
    // Redis requests skip this check, as a Redis key may hold any byte, zero included.
    for (const std::string* part : {&statement, &filter, &database, &schema, &table}) {
      if (auto st = sql::Execer::refuse_nul(*part); !st) return st;
    }
    for (const std::string& t : tables) {
      if (auto st = sql::Execer::refuse_nul(t); !st) return st;
    }
  }
  return normalize_scope(*this, engine);
}

// A wished name gets no extension added. One that sanitises to nothing falls through to the
// derived name: table "a/b" with format "csv" gives "a_b.csv". It also works before normalize,
// because an empty format falls back to the scope's default.
std::string ExportRequest::file_name() const {
  if (std::string name = sanitize_file_name(filename); !name.empty()) return name;
  std::string base = "export";
  for (const std::string* part : {&table, &schema, &database}) {
    auto t = text::trim_space(*part);
    if (!t.empty()) {
      base = std::string(t);
      break;
    }
  }
  return sanitize_file_name(base) + "." + export_extension(format.empty() ? default_format_for_scope(scope) : format);
}

// Compares exactly, so it relies on normalize having lower-cased the kinds.
bool ExportRequest::wants(std::string_view kind) const {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The order here is also the order of normalised kinds and of the counts in export_object_counts.
// The views point at string literals and stay valid. Other engines get an empty list, so
// normalize_kinds refuses any kind for them.
std::vector<std::string_view> export_object_kinds(std::string_view engine) {
  if (engine == "postgres")
    return {"tables", "views", "materialized_views", "sequences", "types", "routines", "triggers", "rules"};
  if (engine == "mysql") return {"tables", "views", "routines", "triggers", "events"};
  return {};
}

// An unknown kind comes back as the caller's own view, so the text behind it must outlive the
// result.
std::string_view export_object_kind_label(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"tables", "表"},         {"views", "视图"},         {"materialized_views", "物化视图"},
      {"sequences", "序列"},    {"types", "类型"},         {"routines", "函数与过程"},
      {"triggers", "触发器"},   {"events", "事件"},        {"rules", "规则"},
  };
  for (const auto& [k, label] : kLabels)
    if (k == kind) return label;
  return kind;
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : text::trim_space(name)) {
    // As a signed char, a byte of 0x80 or more would be negative and be dropped as a control
    // character; unsigned, the bytes of UTF-8 names reach the default case and are kept.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default: out += ch;
    }
  }
  // Dropping control characters can expose blanks that the first trim could not reach: byte 0x01
  // followed by " a" becomes " a", then "a".
  return std::string(text::trim_space(out));
}

}  // namespace lumio::db
