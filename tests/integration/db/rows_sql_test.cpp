// Paging, sorting, filtering and single-row edits against the real servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/rows.hpp"
#include "integration/db/sql_fixture.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace lumio::db::itest;

namespace {

// A request object as the api's exact decoding leaves it: numbers that are
// not 64-bit integers stay as their source text.
nlohmann::ordered_json exact(std::string_view text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

RowValues values(const nlohmann::ordered_json& j) { return normalize_row_values(j).value(); }

struct Case {
  std::string schema;  // "" on MariaDB (the bound database)
};

std::vector<std::string> order_nos(const RowPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.result.rows) out.push_back(*row[1].get_if<std::string>());
  return out;
}

void paging(const SQLService& s, const std::string& schema) {
  RowQuery q{"", schema, "orders", 2, 2, "order_no", false, ""};
  auto page = select_rows(ctx(), s, q);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(order_nos(*page), std::vector<std::string>{"B-1"});
  EXPECT_EQ(page->page, 2);
  EXPECT_EQ(page->page_size, 2);
  EXPECT_EQ(page->total, 3);
  EXPECT_FALSE(page->result.truncated);

  q = RowQuery{"", schema, "orders", -1, 1, "order_no", true, ""};
  page = select_rows(ctx(), s, q);
  ASSERT_TRUE(page);
  EXPECT_EQ(order_nos(*page), std::vector<std::string>{"B-1"});
  EXPECT_EQ(page->page, 1);

  struct Size {
    std::int64_t asked, used;
  } sizes[] = {{5000, 1000}, {0, 20}, {-1, 20}, {100, 100}};
  for (const auto& sz : sizes) {
    auto p = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, sz.asked, "", false, ""});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->page_size, sz.used);
    EXPECT_EQ(p->result.rows.size(), 3u);
  }

  auto filtered = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 1, "", false, " status = 1 "});
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(filtered->total, 2) << "the filter applies to the count";
  EXPECT_EQ(filtered->result.rows.size(), 1u);

  auto wrong_case = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "Status", false, ""});
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(), "排序列 Status 不存在");

  auto bad_filter = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, "no_column = 1"});
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error().kind(), ErrorKind::Statement);
  EXPECT_NE(bad_filter.error().field("statement")->find("WHERE no_column = 1 LIMIT"), std::string::npos);

  // The filter is SQL by design, but it cannot carry a second statement.
  auto smuggled = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, "1=1; DELETE FROM orders"});
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().kind(), ErrorKind::Statement);
  auto all = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, ""});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 3) << "nothing was deleted";

  EXPECT_EQ(select_rows(ctx(), s, RowQuery{"", schema, " ", 1, 10, "", false, ""}).error().message(), "表名不能为空");
}

void edits(const SQLService& s, const std::string& schema, const std::string& display_prefix) {
  nlohmann::ordered_json row = {{"shop_id", 2}, {"order_no", "C-1"}, {"note", "it's new"}, {"status", 2}};
  row["amount"] = exact("12.50");
  auto ins = insert_row(ctx(), s, "", schema, "orders", values(row));
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->kind, "exec");
  EXPECT_EQ(ins->affected, 1);

  auto read = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, "order_no = 'C-1'"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->result.rows.size(), 1u);
  EXPECT_EQ(read->result.rows[0][4], sql::Value("12.50")) << "bound as its text, not as 12.5";

  nlohmann::ordered_json big = {{"shop_id", 2}, {"order_no", "C-2"}};
  big["amount"] = exact("18446744073709551616");
  ASSERT_TRUE(insert_row(ctx(), s, "", schema, "orders", values(big)));
  auto big_read = select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, "order_no = 'C-2'"});
  ASSERT_TRUE(big_read);
  EXPECT_EQ(big_read->result.rows.at(0)[4], sql::Value("18446744073709551616.00"));

  nlohmann::ordered_json keys = {{"shop_id", 2}, {"order_no", "C-1"}, {"ignored", "x"}};
  auto upd = update_row(ctx(), s, "", schema, "orders", values(keys),
                        values({{"status", 7}, {"note", nullptr}}));
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->affected, 1);
  EXPECT_EQ(select_rows(ctx(), s, RowQuery{"", schema, "orders", 1, 10, "", false, "status = 7 AND note IS NULL"})
                ->total,
            1);

  // A key missing one column of the composite key: refused before any statement.
  auto partial = update_row(ctx(), s, "", schema, "orders", values({{"shop_id", 2}}), values({{"status", 9}}));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "缺少主键列 order_no 的值，无法定位要更新的记录");
  auto partial_del = delete_row(ctx(), s, "", schema, "orders", values({{"order_no", "C-1"}}));
  ASSERT_FALSE(partial_del);
  EXPECT_EQ(partial_del.error().message(), "缺少主键列 shop_id 的值，无法定位要删除的记录");

  auto unknown = update_row(ctx(), s, "", schema, "orders", values(keys), values({{"nope", 1}}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("列 nope 不存在。可用列: amount, created, note, order_no, "))
      << unknown.error().message();
  auto nothing = update_row(ctx(), s, "", schema, "orders", values(keys), {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "没有需要更新的字段");

  auto null_key = delete_row(ctx(), s, "", schema, "orders", values({{"shop_id", nullptr}, {"order_no", "C-1"}}));
  ASSERT_TRUE(null_key) << null_key.error().message();
  EXPECT_EQ(null_key->affected, 0);

  auto del = delete_row(ctx(), s, "", schema, "orders", values(keys));
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->affected, 1);
  auto again = delete_row(ctx(), s, "", schema, "orders", values(keys));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->affected, 0);

  // A table without a key, and one that does not exist.
  auto keyless = update_row(ctx(), s, "", schema, "events", values({{"id", 1}}), values({{"payload", "y"}}));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "表 " + display_prefix + "events 没有主键，无法在界面上更新数据");
  auto keyless_del = delete_row(ctx(), s, "", schema, "events", values({{"id", 1}}));
  EXPECT_EQ(keyless_del.error().message(), "表 " + display_prefix + "events 没有主键，无法在界面上删除数据");
  auto missing_ins = insert_row(ctx(), s, "", schema, "missing", values({{"a", 1}}));
  EXPECT_EQ(missing_ins.error().message(), "列 a 不存在。可用列: ");
  auto missing_upd = update_row(ctx(), s, "", schema, "missing", values({{"a", 1}}), values({{"a", 2}}));
  EXPECT_EQ(missing_upd.error().message(), "表 " + display_prefix + "missing 没有主键，无法在界面上更新数据");

  // A server-side refusal carries the generated statement.
  auto dup = insert_row(ctx(), s, "", schema, "orders", values({{"shop_id", 1}, {"order_no", "A-1"}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::Statement);
  EXPECT_NE(dup.error().field("statement")->find("INSERT INTO "), std::string::npos);
}

}  // namespace

TEST_F(MysqlFixture, PagingSortingFiltering) { paging(svc(), ""); }
TEST_F(MysqlFixture, InsertUpdateDeleteRoundTrip) { edits(svc(), "", db_ + "."); }
TEST_F(PostgresFixture, PagingSortingFiltering) { paging(svc(), schema_); }
TEST_F(PostgresFixture, InsertUpdateDeleteRoundTrip) {
  edits(svc(), schema_, std::string(kDatabase) + "." + schema_ + ".");
}

TEST_F(PostgresFixture, JsonValuesBoundAsCompactText) {
  nlohmann::ordered_json row = {{"id", 3}, {"j", {{"z", 1}, {"a", "<&>"}}}, {"flag", false}};
  row["tags"] = "{a,b}";
  auto ins = insert_row(ctx(), svc(), "", schema_, "types", values(row));
  ASSERT_TRUE(ins) << ins.error().message();
  auto read = select_rows(ctx(), svc(), RowQuery{"", schema_, "types", 1, 10, "", false, "id = 3"});
  ASSERT_TRUE(read);
  const auto& r = read->result.rows.at(0);
  const auto& columns = read->result.columns;
  auto col = [&](const char* name) { return std::find(columns.begin(), columns.end(), name) - columns.begin(); };
  EXPECT_EQ(r[col("j")], sql::Value(R"({"a": "<&>", "z": 1})"));
  EXPECT_EQ(r[col("flag")], sql::Value(false));
}
