// The row builders per dialect (exact SQL and argument order), unknown_column
// and the binding of request values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/rows.hpp"

using namespace lumio;
using namespace lumio::db;

namespace {

const Dialect& mysql() { return **dialect_for(model::Engine::mysql()); }
const Dialect& postgres() { return **dialect_for(model::Engine::postgres()); }

ColumnMap columns(std::initializer_list<const char*> names) {
  ColumnMap out;
  int pos = 1;
  for (const char* n : names) out[n] = Column{n, "text", true, "", "", false, pos++};
  return out;
}

}  // namespace

// The primary key completes every order, so LIMIT/OFFSET pages are stable.
TEST(BuildSelect, OrderCompletedByThePrimaryKey) {
  using Keys = std::vector<std::string>;
  struct Case {
    const Dialect* dialect;
    std::string source, filter, order_by;
    bool desc;
    Keys keys;
    std::string sql, count;
  } cases[] = {
      {&mysql(), "`shop`.`events`", "", "", false, {}, "SELECT * FROM `shop`.`events` LIMIT ? OFFSET ?",
       "SELECT COUNT(*) FROM `shop`.`events`"},
      {&mysql(), "`shop`.`events`", "", "na`me", true, {},
       "SELECT * FROM `shop`.`events` ORDER BY `na``me` DESC LIMIT ? OFFSET ?", "SELECT COUNT(*) FROM `shop`.`events`"},
      {&mysql(), "`shop`.`orders`", "status = 1", "na`me", true, {"shop_id", "order_no"},
       "SELECT * FROM `shop`.`orders` WHERE status = 1 ORDER BY `na``me` DESC, `shop_id` ASC, `order_no` ASC"
       " LIMIT ? OFFSET ?",
       "SELECT COUNT(*) FROM `shop`.`orders` WHERE status = 1"},
      {&postgres(), "\"public\".\"orders\"", "", "", false, {"shop_id", "order_no"},
       "SELECT * FROM \"public\".\"orders\" ORDER BY \"shop_id\" ASC, \"order_no\" ASC LIMIT $1 OFFSET $2",
       "SELECT COUNT(*) FROM \"public\".\"orders\""},
      // The sort column is one of the key's: it is not repeated.
      {&postgres(), "\"public\".\"orders\"", "", "order_no", true, {"shop_id", "order_no"},
       "SELECT * FROM \"public\".\"orders\" ORDER BY \"order_no\" DESC, \"shop_id\" ASC LIMIT $1 OFFSET $2",
       "SELECT COUNT(*) FROM \"public\".\"orders\""},
      {&postgres(), "ONLY \"s\"\"x\".\"o\"", "  a > 2  ", "id", false, {"id"},
       "SELECT * FROM ONLY \"s\"\"x\".\"o\" WHERE a > 2 ORDER BY \"id\" ASC LIMIT $1 OFFSET $2",
       "SELECT COUNT(*) FROM ONLY \"s\"\"x\".\"o\" WHERE a > 2"},
  };
  for (const auto& c : cases) {
    auto b = build_select(*c.dialect, c.source, c.filter, c.order_by, c.desc, c.keys, 50, 100);
    EXPECT_EQ(b.sql, c.sql);
    EXPECT_EQ(b.args, (sql::Args{std::int64_t{50}, std::int64_t{100}}));
    EXPECT_EQ(build_count(c.source, c.filter), c.count);
  }
}

TEST(BuildInsert, NamesInByteOrder) {
  const auto cols = columns({"b", "a", "B"});
  auto my = build_insert(mysql(), TableRef{"shop", "", "t"}, cols, RowValues{{"b", "vb"}, {"a", "va"}, {"B", 7}});
  ASSERT_TRUE(my) << my.error().message();
  EXPECT_EQ(my->sql, "INSERT INTO `shop`.`t` (`B`, `a`, `b`) VALUES (?, ?, ?)");
  EXPECT_EQ(my->args, (sql::Args{7, "va", "vb"}));

  auto pg = build_insert(postgres(), TableRef{"", "s", "t"}, cols, RowValues{{"b", "vb"}, {"a", nullptr}});
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->sql, "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES ($1, $2)");
  EXPECT_EQ(pg->args, (sql::Args{nullptr, "vb"}));

  auto empty = build_insert(mysql(), TableRef{"shop", "", "t"}, cols, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "没有需要写入的字段");

  auto unknown = build_insert(mysql(), TableRef{"shop", "", "t"}, cols, {{"c", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "列 c 不存在。可用列: B, a, b");
}

TEST(BuildUpdateDelete, NumberingAcrossSetAndWhere) {
  const auto cols = columns({"id", "x", "y", "k2"});
  const std::string pg_source = "ONLY \"public\".\"t\"";
  const std::string my_source = "`shop`.`t`";
  auto pg = build_update(postgres(), pg_source, cols, RowValues{{"y", "Y"}, {"x", "X"}}, RowValues{{"id", 5}});
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->sql, "UPDATE ONLY \"public\".\"t\" SET \"x\" = $1, \"y\" = $2 WHERE \"id\" = $3");
  EXPECT_EQ(pg->args, (sql::Args{"X", "Y", 5}));

  auto my = build_update(mysql(), my_source, cols, RowValues{{"x", "X"}},
                         RowValues{{"k2", "b"}, {"id", 1}});
  ASSERT_TRUE(my);
  EXPECT_EQ(my->sql, "UPDATE `shop`.`t` SET `x` = ? WHERE `id` = ? AND `k2` = ?");
  EXPECT_EQ(my->args, (sql::Args{"X", 1, "b"}));

  auto del = build_delete(postgres(), pg_source, cols, RowValues{{"k2", "b"}, {"id", nullptr}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->sql, "DELETE FROM ONLY \"public\".\"t\" WHERE \"id\" = $1 AND \"k2\" = $2");
  EXPECT_EQ(del->args, (sql::Args{nullptr, "b"}));

  struct Failure {
    Result<BuiltStatement> got;
    const char* message;
  } failures[] = {
      {build_update(mysql(), my_source, cols, {}, {{"id", 1}}), "没有需要更新的字段"},
      {build_update(mysql(), my_source, cols, {{"x", 1}}, {}), "缺少定位记录的主键条件，无法更新"},
      {build_delete(mysql(), my_source, cols, {}), "缺少定位记录的主键条件，无法删除"},
      {build_update(mysql(), my_source, cols, {{"X", 1}}, {{"id", 1}}), "列 X 不存在。可用列: id, k2, x, y"},
      {build_delete(mysql(), my_source, cols, {{"nope", 1}}), "列 nope 不存在。可用列: id, k2, x, y"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got) << f.message;
    EXPECT_EQ(f.got.error().message(), f.message);
  }
}

TEST(UnknownColumn, ListsThirtyThenEllipsis) {
  ColumnMap cols;
  for (int i = 0; i < 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    cols[name].name = name;
  }
  std::string expected = "列 zz 不存在。可用列: ";
  for (int i = 0; i < 30; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    expected += std::string(name) + ", ";
  }
  expected += "...";
  EXPECT_EQ(unknown_column("zz", cols).message(), expected);

  ColumnMap thirty;
  for (int i = 0; i < 30; ++i) thirty["c" + std::to_string(100 + i)].position = i + 1;
  EXPECT_EQ(unknown_column("x", thirty).message().find("..."), std::string::npos);
  EXPECT_EQ(unknown_column("x", {}).message(), "列 x 不存在。可用列: ");
}

TEST(NormalizeRowValues, BoundForms) {
  nlohmann::ordered_json in = nlohmann::ordered_json::object();
  in["n"] = nullptr;
  in["b"] = false;
  in["s"] = "text";
  in["i"] = 42;
  in["big"] = nlohmann::ordered_json::binary({'1', '8', '4', '4', '6', '7', '4', '4', '0', '7', '3', '7', '0', '9',
                                              '5', '5', '1', '6', '1', '6'});  // 2^64, kept exact
  in["dec"] = nlohmann::ordered_json::binary({'1', '2', '.', '5', '0'});
  in["obj"] = nlohmann::ordered_json::parse(R"({"z":1,"a":"<b>&","m":[1,{"y":null,"x":true}]})");
  in["arr"] = nlohmann::ordered_json::parse(R"([" ", "\n"])");
  auto out = normalize_row_values(in);
  ASSERT_TRUE(out) << out.error().message();
  const RowValues expected{
      {"n", nullptr},
      {"b", false},
      {"s", "text"},
      {"i", "42"},
      {"big", "18446744073709551616"},
      {"dec", "12.50"},
      {"obj", R"({"a":"\u003cb\u003e\u0026","m":[1,{"x":true,"y":null}],"z":1})"},
      {"arr", R"([" ","\n"])"},
  };
  EXPECT_EQ(*out, expected);

  EXPECT_TRUE(normalize_row_values(nullptr)->empty());
  EXPECT_FALSE(normalize_row_values(nlohmann::ordered_json::array()));
}
