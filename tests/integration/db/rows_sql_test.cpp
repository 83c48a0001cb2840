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
  EXPECT_NE(bad_filter.error().field("statement")->find("WHERE no_column = 1 ORDER BY "), std::string::npos);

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

std::int64_t scalar(sql::Pool& pool, const std::string& query) {
  std::int64_t n = -1;
  auto st = pool.query_row(ctx(), query).scan(n);
  EXPECT_TRUE(st) << query << ": " << st.error().message();
  return n;
}

std::vector<std::int64_t> first_column_ints(const RowPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& row : page.result.rows) out.push_back(*row.at(0).get_if<std::int64_t>());
  return out;
}

// An edit addresses one row: a JSON boolean as the key of a text column
// must not turn into a numeric comparison that every non-numeric text
// passes (MySQL: 'abc' = 0), while a boolean key column is still found.
// `q` qualifies a table name in SQL text: "" on MariaDB (the bound database),
// the quoted schema and "." on PostgreSQL.
void boolean_keys(const SQLService& s, sql::Pool& pool, const std::string& schema, const std::string& q) {
  run_all(pool, {
      "CREATE TABLE " + q + "codes (code VARCHAR(10) PRIMARY KEY, n INT NOT NULL)",
      "INSERT INTO " + q + "codes VALUES ('a', 1), ('b', 2), ('c', 3)",
      "CREATE TABLE " + q + "flags (flag BOOLEAN PRIMARY KEY, label VARCHAR(10) NOT NULL)",
      "INSERT INTO " + q + "flags VALUES (true, 'yes'), (false, 'no')",
  });
  const std::string codes_state = "SELECT COUNT(*) * 100 + SUM(n) FROM " + q + "codes";
  struct Case {
    const char* name;
    bool is_delete;
    nlohmann::ordered_json keys;
  } cases[] = {
      {"delete code=false", true, {{"code", false}}},
      {"delete code=true", true, {{"code", true}}},
      {"update code=false", false, {{"code", false}}},
  };
  for (const auto& c : cases) {
    auto r = c.is_delete ? delete_row(ctx(), s, "", schema, "codes", values(c.keys))
                         : update_row(ctx(), s, "", schema, "codes", values(c.keys), values({{"n", 9}}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->affected, 0) << c.name;
    EXPECT_EQ(scalar(pool, codes_state), 306) << c.name << ": three rows, n untouched";
  }

  auto flag = update_row(ctx(), s, "", schema, "flags", values({{"flag", true}}), values({{"label", "YES"}}));
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_EQ(flag->affected, 1);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM " + q + "flags WHERE flag AND label = 'YES'"), 1);
  auto unflag = delete_row(ctx(), s, "", schema, "flags", values({{"flag", false}}));
  ASSERT_TRUE(unflag) << unflag.error().message();
  EXPECT_EQ(unflag->affected, 1);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM " + q + "flags"), 1);
}

// The last guard of a row edit: a statement that would change more than one
// row is rolled back on the server, and one row is committed.
void more_than_one_row_rolled_back(const SQLService& s, sql::Pool& pool, const std::string& q) {
  run_all(pool, {
      "CREATE TABLE " + q + "codes (code VARCHAR(10) PRIMARY KEY, n INT NOT NULL)",
      "INSERT INTO " + q + "codes VALUES ('a', 1), ('b', 2), ('c', 3)",
  });
  const std::string state = "SELECT COUNT(*) * 100 + SUM(n) FROM " + q + "codes";
  const std::string p1 = s.dialect().placeholder(1);
  struct Case {
    std::string sql;
    sql::Args args;
    std::string message;
  } refused[] = {
      {"DELETE FROM " + q + "codes WHERE code <> " + p1, {"z"},
       "该操作会影响 3 行（按主键应只有 1 行），已回滚，数据未作修改"},
      {"UPDATE " + q + "codes SET n = n + 10 WHERE code > " + p1, {"a"},
       "该操作会影响 2 行（按主键应只有 1 行），已回滚，数据未作修改"},
  };
  for (const auto& c : refused) {
    auto r = exec_row_edit(ctx(), pool, BuiltStatement{c.sql, c.args});
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::Client);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(scalar(pool, state), 306) << c.sql;
  }

  auto one = exec_row_edit(ctx(), pool, BuiltStatement{"DELETE FROM " + q + "codes WHERE code = " + p1, {"b"}});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->affected, 1);
  EXPECT_EQ(scalar(pool, state), 204) << "committed";

  auto bad = exec_row_edit(ctx(), pool, BuiltStatement{"DELETE FROM " + q + "nowhere WHERE code = " + p1, {"b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Statement);
  // The failed transaction did not stay open on a pooled connection.
  EXPECT_EQ(scalar(pool, state), 204);
}

// LIMIT/OFFSET pages in one fixed order: each key exactly once across the
// pages, and an edited row keeps its place. The rows are inserted out of
// key order, and PostgreSQL stores an updated row's new version at the end.
void stable_pages(const SQLService& s, sql::Pool& pool, const std::string& schema, const std::string& q) {
  constexpr int kRows = 25, kPageSize = 7;
  run_all(pool, {"CREATE TABLE " + q + "seq (id INT PRIMARY KEY, grp INT NOT NULL, v VARCHAR(10))"});
  std::string insert = "INSERT INTO " + q + "seq VALUES ";
  for (int i = 0; i < kRows; ++i) {
    const int id = (i * 7) % kRows + 1;
    insert += (i ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 3) + ", 'v')";
  }
  run_all(pool, {insert});

  auto all_pages = [&](const std::string& order_by, bool desc) {
    std::vector<std::int64_t> ids;
    for (int page = 1; page <= (kRows + kPageSize - 1) / kPageSize; ++page) {
      auto p = select_rows(ctx(), s, RowQuery{"", schema, "seq", page, kPageSize, order_by, desc, ""});
      EXPECT_TRUE(p) << p.error().message();
      if (!p) return ids;
      auto part = first_column_ints(*p);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
  };
  // Touch rows of the first pages so that their storage order changes.
  for (int id : {1, 2, 4}) {
    auto u = update_row(ctx(), s, "", schema, "seq", values({{"id", id}}), values({{"v", "edited"}}));
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_EQ(u->affected, 1);
  }

  std::vector<std::int64_t> by_key, by_key_desc, by_group_desc;
  for (int id = 1; id <= kRows; ++id) by_key.push_back(id);
  by_key_desc.assign(by_key.rbegin(), by_key.rend());
  for (int grp : {2, 1, 0})
    for (int id = 1; id <= kRows; ++id)
      if (id % 3 == grp) by_group_desc.push_back(id);
  EXPECT_EQ(all_pages("", false), by_key) << "no sort: key order";
  EXPECT_EQ(all_pages("id", true), by_key_desc) << "sort on the key itself";
  EXPECT_EQ(all_pages("grp", true), by_group_desc) << "ties broken by the key";

  auto first = select_rows(ctx(), s, RowQuery{"", schema, "seq", 1, kPageSize, "", false, ""});
  ASSERT_TRUE(first);
  auto edited = update_row(ctx(), s, "", schema, "seq", values({{"id", 3}}), values({{"v", "again"}}));
  ASSERT_TRUE(edited) << edited.error().message();
  auto again = select_rows(ctx(), s, RowQuery{"", schema, "seq", 1, kPageSize, "", false, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(first_column_ints(*again), first_column_ints(*first)) << "the edited row stays on its page";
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

TEST_F(MysqlFixture, BooleanKeysAddressOneRow) { boolean_keys(svc(), *pool_, "", ""); }
TEST_F(PostgresFixture, BooleanKeysAddressOneRow) {
  boolean_keys(svc(), *pool_, schema_, "\"" + schema_ + "\".");
}
TEST_F(MysqlFixture, EditOfMoreThanOneRowIsRolledBack) { more_than_one_row_rolled_back(svc(), *pool_, ""); }
TEST_F(PostgresFixture, EditOfMoreThanOneRowIsRolledBack) {
  more_than_one_row_rolled_back(svc(), *pool_, "\"" + schema_ + "\".");
}
TEST_F(MysqlFixture, PagesKeepOneOrder) { stable_pages(svc(), *pool_, "", ""); }
TEST_F(PostgresFixture, PagesKeepOneOrder) { stable_pages(svc(), *pool_, schema_, "\"" + schema_ + "\"."); }

// A table that others inherit from shows and edits only its own rows; the
// child's rows belong to the child's grid. A partitioned table, whose rows
// all live in its partitions, still shows and edits them.
TEST_F(PostgresFixture, InheritanceParentShowsAndEditsOnlyItsOwnRows) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {
      "CREATE TABLE " + q + "parent (id int PRIMARY KEY, v text NOT NULL)",
      "CREATE TABLE " + q + "child (extra int) INHERITS (" + q + "parent)",
      "INSERT INTO " + q + "parent VALUES (1, 'p1'), (2, 'p2')",
      "INSERT INTO " + q + "child VALUES (1, 'c1', 0), (3, 'c3', 0)",
      "CREATE TABLE " + q + "parted (id int, k int, v text, PRIMARY KEY (id, k)) PARTITION BY LIST (k)",
      "CREATE TABLE " + q + "parted_1 PARTITION OF " + q + "parted FOR VALUES IN (1)",
      "CREATE TABLE " + q + "parted_2 PARTITION OF " + q + "parted FOR VALUES IN (2)",
      "INSERT INTO " + q + "parted VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 1, 'c')",
  });
  const std::string child_state = "SELECT COUNT(*) FROM " + q + "child WHERE (id, v) IN ((1, 'c1'), (3, 'c3'))";

  auto page = select_rows(ctx(), svc(), RowQuery{"", schema_, "parent", 1, 10, "", false, ""});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(first_column_ints(*page), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(page->total, 2);
  EXPECT_TRUE(page->result.statement.starts_with("SELECT * FROM ONLY ")) << page->result.statement;

  auto upd = update_row(ctx(), svc(), "", schema_, "parent", values({{"id", 1}}), values({{"v", "x"}}));
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->affected, 1);
  EXPECT_EQ(scalar(*pool_, "SELECT COUNT(*) FROM ONLY " + q + "parent WHERE id = 1 AND v = 'x'"), 1);
  EXPECT_EQ(scalar(*pool_, child_state), 2) << "the child's rows are unchanged";

  auto del = delete_row(ctx(), svc(), "", schema_, "parent", values({{"id", 1}}));
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->affected, 1);
  EXPECT_EQ(scalar(*pool_, child_state), 2) << "the child's rows are still there";

  auto child = select_rows(ctx(), svc(), RowQuery{"", schema_, "child", 1, 10, "", false, ""});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(first_column_ints(*child), (std::vector<std::int64_t>{1, 3}));

  auto parted = select_rows(ctx(), svc(), RowQuery{"", schema_, "parted", 1, 10, "", false, ""});
  ASSERT_TRUE(parted) << parted.error().message();
  EXPECT_EQ(first_column_ints(*parted), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(parted->total, 3);
  auto parted_upd =
      update_row(ctx(), svc(), "", schema_, "parted", values({{"id", 3}, {"k", 1}}), values({{"v", "z"}}));
  ASSERT_TRUE(parted_upd) << parted_upd.error().message();
  EXPECT_EQ(parted_upd->affected, 1);
  EXPECT_EQ(scalar(*pool_, "SELECT COUNT(*) FROM " + q + "parted_1 WHERE v = 'z'"), 1);
}
