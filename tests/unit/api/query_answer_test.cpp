// The query endpoint's answer written row by row must be byte for byte the
// answer built from the whole result, for every kind of value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/query_answer.hpp"
#include "api/response.hpp"
#include "db/exec.hpp"

namespace lumio::api {
namespace {

std::string whole(const db::QueryResult& r) { return ok(Json(r)).body; }

std::string piecewise(const db::QueryResult& r) {
  QueryAnswer answer(r.columns, r.column_types);
  std::string sent;
  for (const auto& row : r.rows) {
    answer.add_row(row);
    sent += answer.text();  // taken as the stream takes it
    answer.text().clear();
  }
  answer.finish(r.affected, r.duration_ms, r.truncated, r.statement);
  return sent + answer.text();
}

TEST(QueryAnswer, SameBytesAsTheWholeAnswer) {
  using sql::Value;
  const std::vector<Value> values = {
      Value(nullptr),
      Value(std::int64_t{-42}),
      Value(std::int64_t{9007199254740992}),  // beyond 2^53: a string
      Value(std::uint64_t{18446744073709551615u}),
      Value(0.1),
      Value(3.0),
      Value(-1e300),
      Value(true),
      Value(false),
      Value(std::string("quote \" backslash \\ tab \t nl \n ctl \x01 del \x7f")),
      Value(std::string("中文 ✓ 😀 </script>")),
      Value(std::string("bad \xff\xfe utf-8")),  // text from a server: replaced, not an exception
      Value(std::string()),
      Value(sql::Bytes{"plain bytes"}),
      Value(sql::Bytes{std::string("\x00\xff\x10", 3)}),  // not UTF-8: hex
      Value(sql::Time::from_civil(2024, 5, 1, 8, 30, 0, 250'000'000, 8 * 3600)),
  };
  db::QueryResult many;
  many.kind = "rows";
  for (std::size_t i = 0; i < values.size(); ++i) many.columns.push_back("c" + std::to_string(i));
  many.columns.back() = "列 \"名\"";
  many.rows = {values, values, std::vector<Value>(values.rbegin(), values.rend())};
  many.affected = 3;
  many.duration_ms = 17;
  many.truncated = true;
  many.statement = "SELECT '\"x\"' -- 注释";

  db::QueryResult none;
  none.kind = "rows";
  none.statement = "SELECT 1 WHERE false";

  db::QueryResult one_column_no_rows = none;
  one_column_no_rows.columns = {"a"};

  db::QueryResult one_row;
  one_row.kind = "rows";
  one_row.columns = {"a", "b"};
  one_row.column_types = {"INT4", "TEXT"};
  one_row.rows = {{Value(std::int64_t{1}), Value(nullptr)}};
  one_row.affected = 1;

  for (const auto* r : {&many, &none, &one_column_no_rows, &one_row}) {
    EXPECT_EQ(piecewise(*r), whole(*r)) << r->statement;
  }
}

}  // namespace
}  // namespace lumio::api
