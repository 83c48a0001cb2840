/*
 * Pins how an ExportRequest is checked and completed before an export runs, and what its download
 * is called. Most tests build a request with req(), set a few fields, call normalize() with an
 * engine name and compare the fields it rewrote in place, or the message it refused with. Requests
 * that passed are normalized again, since a second pass must change nothing. The file-name table
 * calls file_name() on requests that were never normalized.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/export_request.hpp"

namespace lumio::db {
namespace {

// The scope and format are expected values for refused requests as well as accepted ones, so a
// case also pins how far trimming and defaulting got before the error.
struct NormalizeCase {
  const char* name;
  std::string engine;
  ExportRequest in;
  std::string error;  // "" = valid
  std::string scope, format;
};

ExportRequest req(std::string scope, std::string format) {
  ExportRequest r;
  r.scope = std::move(scope);
  r.format = std::move(format);
  return r;
}

TEST(ExportRequestNormalize, MessagesAndDefaults) {
  // The padded, mixed-case scope and the upper-case format make these cases cover clean-up too: "
  // Query " and "JSON" must come out as "query" and "json".
  auto query = [](std::string statement) {
    ExportRequest r = req(" Query ", "JSON");
    r.statement = std::move(statement);
    return r;
  };
  // Names a table so that the request gets past the empty-table check and the format is what
  // decides the outcome.
  auto table = [](std::string format) {
    ExportRequest r = req("table", std::move(format));
    r.table = "orders";
    return r;
  };
  ExportRequest pg_objects_schema = req("objects", "");
  pg_objects_schema.schema = " public ";
  ExportRequest keys_blank = req("redis-key", "");
  // The list has three entries but no usable name, so it must be refused just as an empty list
  // would be.
  keys_blank.keys = {"", "  ", "\t"};
  ExportRequest keys_both = req("redis-key", "resp");
  keys_both.keys = {"a"};
  // "YQ" is Base64 for "a", the same key as in the plain list; giving both forms is refused even
  // when they agree.
  keys_both.keys_b64 = {"YQ"};
  ExportRequest keys_bad_b64 = req("redis-key", "resp");
  keys_bad_b64.keys_b64 = {"YQ", "a+b/"};  // standard Base64, not the URL-safe form
  ExportRequest keys_cut_b64 = req("redis-key", "resp");
  // Four characters carry three bytes ("YWJj" is "abc"); a fifth alone holds six bits, less than a
  // byte, so the text cannot be complete.
  keys_cut_b64.keys_b64 = {"YWJjZ"};  // one character past a whole group
  // An empty scope becomes "redis-keys" on Redis and "table" on MySQL. An empty format depends on
  // the scope: csv for table and redis-keys, sql for objects, json for redis-key. An unknown scope
  // has no default, so its format stays empty.
  const NormalizeCase cases[] = {
      {"empty on mysql", "mysql", {}, "表名不能为空", "table", "csv"},
      {"empty on redis", "redis", {}, "", "redis-keys", "csv"},
      {"update as query", "mysql", query("UPDATE t SET a = 1"), "只能导出会返回结果集的语句", "query", "json"},
      {"blank query", "postgres", query("  "), "SQL 语句不能为空", "query", "json"},
      {"select query", "postgres", query("select 1"), "", "query", "json"},
      {"objects as csv", "mysql", req("objects", "csv"), "导出库 / 模式下的对象请使用 SQL 脚本格式", "objects", "csv"},
      {"objects on mysql without schema", "mysql", req("objects", ""), "", "objects", "sql"},
      {"objects on postgres without schema", "postgres", req("objects", "sql"), std::string(kPostgresDatabaseScope),
       "objects", "sql"},
      {"objects on postgres with schema", "postgres", pg_objects_schema, "", "objects", "sql"},
      {"table on redis", "redis", req("table", "csv"), "Redis 连接不支持「table」导出", "table", "csv"},
      {"redis-key on mysql", "mysql", req("redis-key", "json"), "不支持的导出范围 \"redis-key\"", "redis-key", "json"},
      {"unknown scope quoted", "postgres", req("a\"b", ""), "不支持的导出范围 \"a\\\"b\"", "a\"b", ""},
      {"bad table format", "mysql", table("xlsx"), "导出格式 \"xlsx\" 无效，可选 csv | json | sql", "table", "xlsx"},
      {"resp for key list", "redis", req("redis-keys", "resp"), "key 列表只支持导出为 csv 或 json", "redis-keys", "resp"},
      {"csv for key contents", "redis", req("redis-key", "csv"), "key 内容只支持导出为 json 或 resp 命令", "redis-key",
       "csv"},
      {"key contents without keys", "redis", keys_blank, "请至少选择一个 key", "redis-key", "json"},
      {"keys in both forms", "redis", keys_both, "keys 与 keys_b64 不能同时给出", "redis-key", "resp"},
      {"keys_b64 not URL-safe", "redis", keys_bad_b64, "keys_b64 不是有效的 URL 安全 Base64 编码", "redis-key", "resp"},
      {"keys_b64 cut short", "redis", keys_cut_b64, "keys_b64 不是有效的 URL 安全 Base64 编码", "redis-key", "resp"},
  };
  for (const auto& c : cases) {
    // normalize() rewrites the request, so it works on a copy of the constant case.
    ExportRequest r = c.in;
    auto st = r.normalize(c.engine);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_TRUE(st.error().is(ErrorKind::Client)) << c.name;
    }
    // Compared after a refusal too: "empty on mysql" fails for want of a table name, yet must
    // already read "table" and "csv".
    EXPECT_EQ(r.scope, c.scope) << c.name;
    EXPECT_EQ(r.format, c.format) << c.name;
  }
}

// The object kinds of an objects script: each engine's own, trimmed and
// lower-cased, each once in the engine's order; none means every kind; an
// unknown one (or another engine's) is refused, not dropped from the backup.
TEST(ExportRequestNormalize, ObjectKinds) {
  struct Case {
    const char* name;
    std::string engine;
    std::vector<std::string> kinds;
    std::string error;
    std::vector<std::string> normalized;
  };
  // An empty list stays empty instead of being filled with the engine's kinds. In "engine order,
  // once", " Triggers" and "triggers" are the same kind after trimming and lower-casing, and
  // "tables" moves in front of it.
  const Case cases[] = {
      {"none is every kind", "mysql", {}, "", {}},
      {"engine order, once", "postgres", {" Triggers", "tables", "triggers"}, "", {"tables", "triggers"}},
      {"events on mysql", "mysql", {"events", "routines"}, "", {"routines", "events"}},
      {"events on postgres", "postgres", {"events"},
       "对象类型 \"events\" 无效，可选 tables | views | materialized_views | sequences | types | routines | triggers | rules",
       {}},
      {"rules on mysql", "mysql", {"rules"}, "对象类型 \"rules\" 无效，可选 tables | views | routines | triggers | events", {}},
  };
  for (const auto& c : cases) {
    ExportRequest r = req("objects", "sql");
    // PostgreSQL refuses an objects export without a schema, which would hide the result of the
    // kinds check.
    r.schema = "public";
    r.kinds = c.kinds;
    auto st = r.normalize(c.engine);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(r.kinds, c.normalized) << c.name;
    // wants() has to read an empty list as all kinds; otherwise a request that names none would
    // export nothing.
    for (auto kind : export_object_kinds(c.engine)) {
      const bool listed = std::find(c.normalized.begin(), c.normalized.end(), kind) != c.normalized.end();
      EXPECT_EQ(r.wants(kind), c.normalized.empty() || listed) << c.name << " " << kind;
    }
    ExportRequest again = r;
    ASSERT_TRUE(again.normalize(c.engine));
    EXPECT_EQ(again.kinds, r.kinds) << c.name;
  }
  // Kinds mean nothing outside the objects scope.
  ExportRequest table = req("table", "sql");
  table.table = "t";
  // Outside the objects scope an unknown kind is no error: the list is emptied without being
  // checked.
  table.kinds = {"nonsense"};
  ASSERT_TRUE(table.normalize("mysql"));
  EXPECT_TRUE(table.kinds.empty());
}

TEST(ExportRequestNormalize, FlagsKeysAndIdempotence) {
  // With neither flag set, both are turned on.
  ExportRequest objects = req("objects", "");
  ASSERT_TRUE(objects.normalize("mysql"));
  EXPECT_TRUE(objects.include_ddl);
  EXPECT_TRUE(objects.include_data);

  ExportRequest data_only = req("objects", "sql");
  // One flag set is a choice, so the other is not filled in.
  data_only.include_data = true;
  ASSERT_TRUE(data_only.normalize("mysql"));
  EXPECT_FALSE(data_only.include_ddl);

  // A table script with neither flag holds both, as the objects scope does.
  ExportRequest table_sql = req("table", "sql");
  table_sql.table = "orders";
  ASSERT_TRUE(table_sql.normalize("mysql"));
  EXPECT_TRUE(table_sql.include_ddl);
  EXPECT_TRUE(table_sql.include_data);
  // Starts from a normalized request, with both flags on, and turns one off; the next pass must
  // respect that and not restore the data.
  ExportRequest table_ddl = table_sql;
  table_ddl.include_data = false;
  ASSERT_TRUE(table_ddl.normalize("postgres"));
  EXPECT_TRUE(table_ddl.include_ddl);
  EXPECT_FALSE(table_ddl.include_data);

  ExportRequest csv = req("table", "csv");
  csv.table = " orders ";
  // A CSV file has no place for DDL, so the flag is cleared rather than refused.
  csv.include_ddl = true;
  ASSERT_TRUE(csv.normalize("postgres"));
  EXPECT_FALSE(csv.include_ddl);
  EXPECT_EQ(csv.table, "orders");

  ExportRequest keys = req("redis-key", "resp");
  // Plain names are trimmed, blank ones dropped and the order kept, unlike the Base64 names below.
  keys.keys = {" a ", "", "b", " "};
  ASSERT_TRUE(keys.normalize("redis"));
  EXPECT_EQ(keys.keys, (std::vector<std::string>{"a", "b"}));

  // Keys given as Base64 are their bytes exactly: not UTF-8, white space at
  // either end, even an empty name; a second normalize keeps them so.
  ExportRequest b64 = req("redis-key", "resp");
  // "__4" is 63, 63, 56 in the URL-safe alphabet: eighteen bits, of which the first sixteen are ff
  // fe and the last two are zero. "YQ==" shows that padding is accepted but not required.
  b64.keys_b64 = {"__4", "IGEg", "", "YQ=="};
  ASSERT_TRUE(b64.normalize("redis"));
  EXPECT_EQ(b64.keys, (std::vector<std::string>{"\xff\xfe", " a ", "", "a"}));

  // Spelling out std::pair in the first entry fixes the element type, which lets the others be
  // bare braces. The b64 request now has its decoded names in keys, and the second pass must
  // neither refuse nor trim them.
  for (auto [r, engine] : {std::pair{objects, "mysql"}, {table_sql, "mysql"}, {csv, "postgres"}, {keys, "redis"}, {b64, "redis"}}) {
    ExportRequest again = r;
    ASSERT_TRUE(again.normalize(engine));
    EXPECT_EQ(again.scope, r.scope);
    EXPECT_EQ(again.format, r.format);
    EXPECT_EQ(again.include_ddl, r.include_ddl);
    EXPECT_EQ(again.include_data, r.include_data);
    EXPECT_EQ(again.keys, r.keys);
    EXPECT_EQ(again.table, r.table);
  }
}

TEST(ExportRequestFileName, Table) {
  struct Case {
    std::string table, schema, database, format, filename, want;
  };
  // The base name is the filename if given, else the table, schema, database or "export".
  // Forbidden characters become one underscore each, while control characters vanish, so a
  // filename made of controls falls back to the table. A table name made of them does not fall
  // back and leaves just ".csv". A given filename keeps its own extension, even .xlsx for a csv
  // export.
  const Case cases[] = {
      {"orders", "", "", "sql", "", "orders.sql"},
      {"a/b:c", "", "", "csv", "", "a_b_c.csv"},
      {"", "", "", "resp", "", "export.txt"},
      {"", "", "", "json", "", "export.json"},
      {"", " sales ", "shop", "sql", "", "sales.sql"},
      {"", "", "shop", "", "", "shop.csv"},
      {"t", "", "", "xml", "", "t.dat"},
      {"orders", "", "", "csv", "  report.xlsx ", "report.xlsx"},
      {"orders", "", "", "csv", "\x01\x02\x7f", "orders.csv"},
      {"", "", "", "csv", "订单 \"q*?<>|\\\x1f\".csv", "订单 _q_______.csv"},
      {"\x01", "", "", "csv", "", ".csv"},
  };
  for (const auto& c : cases) {
    // Without normalize(), file_name() itself has to trim " sales ", treat an empty format as csv
    // and give an unknown one the extension .dat.
    ExportRequest r;
    r.table = c.table;
    r.schema = c.schema;
    r.database = c.database;
    r.format = c.format;
    r.filename = c.filename;
    EXPECT_EQ(r.file_name(), c.want) << c.table << "|" << c.filename;
  }
}

}  // namespace
}  // namespace lumio::db
