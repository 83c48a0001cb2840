// The schema object, structure editor and object action endpoints against the
// real servers: a round trip through review and apply, the stale-version
// refusal, a drop that must be confirmed by name, and the write guard.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace lumio::testing {
namespace {

// Both engines run the same tests here. SetUp saves a connection through the API, then makes a
// namespace of its own holding one table, `items`, with one row: a database on MySQL, a schema
// inside `lumio_test` on PostgreSQL. The tests address it through `where()` in query strings and
// `scope()` in request bodies, and TearDown drops it.
class ObjectEndpoints : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  bool mysql() const { return GetParam() == "mysql"; }

  void SetUp() override {
    ApiFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the calls below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    json input = server_input(GetParam(), unique_name("conn"));
    if (!mysql()) input["database"] = "lumio_test";
    id_ = create(input);
    ASSERT_GT(id_, 0);
    base_ = "/connections/" + std::to_string(id_);
    space_ = unique_name("lumio_obj");
    auto made = mysql() ? call("POST", base_ + "/databases", json{{"name", space_}})
                        : call("POST", base_ + "/schemas", json{{"database", "lumio_test"}, {"schema", space_}});
    ASSERT_EQ(made.status, 200) << made.body.dump();
    // Set after the ASSERT because googletest runs TearDown even when SetUp fails; the drop is
    // then tried only for a namespace that was made.
    made_ = true;
    // The name goes into this SQL unquoted, while the statements expected later quote it.
    // PostgreSQL folds unquoted names to lower case, so `space_` has to be a plain lower-case
    // identifier.
    for (const std::string& sql : {"CREATE TABLE " + space_ + ".items (id INT PRIMARY KEY, name VARCHAR(50))",
                                   "INSERT INTO " + space_ + ".items VALUES (1, 'apple')"}) {
      auto a = call("POST", base_ + "/query", json{{"database", database()}, {"sql", sql}});
      ASSERT_EQ(a.status, 200) << sql << ": " << a.body.dump();
    }
  }
  void TearDown() override {
    // The drop goes through the API, so it has to come before the base fixture is taken down. On
    // PostgreSQL it needs CASCADE, since a schema that still holds `items` is otherwise refused.
    if (made_) {
      auto dropped = mysql() ? call("DELETE", base_ + "/databases?name=" + space_)
                             : call("POST", base_ + "/query",
                                    json{{"database", database()}, {"sql", "DROP SCHEMA " + space_ + " CASCADE"}});
      EXPECT_EQ(dropped.status, 200) << dropped.body.dump();
    }
    ApiFixture::TearDown();
  }

  // The unique name is the database itself on MySQL, but a schema within the fixed `lumio_test` on
  // PostgreSQL.
  std::string database() const { return mysql() ? space_ : "lumio_test"; }
  std::string where() const { return "database=" + database() + (mysql() ? "" : "&schema=" + space_); }
  json scope() const { return json{{"database", database()}, {"schema", mysql() ? "" : space_}}; }

  std::int64_t id_ = 0;
  std::string base_, space_;
  bool made_ = false;
};

TEST_P(ObjectEndpoints, ReviewApplyAndSeeTheIndexInTheTree) {
  auto objects = call("GET", base_ + "/objects?" + where());
  ASSERT_EQ(objects.status, 200) << objects.body.dump();
  EXPECT_EQ(objects.data()["writable"], true);
  // Index 0 is enough because `items` is the one object SetUp made. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(objects.data()["objects"][0], (json{{"kind", "table"}, {"name", "items"}}));

  auto loaded = call("GET", base_ + "/structure?" + where() + "&table=items");
  ASSERT_EQ(loaded.status, 200) << loaded.body.dump();
  EXPECT_EQ(loaded.data()["engine"], GetParam());
  json design = loaded.data()["design"];
  // The loaded design is extended rather than rebuilt, so `id` and `name` stay as the server
  // described them and the difference comes to one column and one index.
  design["columns"].push_back(json{{"name", "price"}, {"type", mysql() ? "decimal(10,2)" : "numeric(10,2)"}});
  design["indexes"].push_back(json{{"name", "items_price_idx"}, {"columns", {"price", "name"}}});
  json save = scope();
  save["table"] = "items";
  // The version goes back exactly as loaded; the refusal at the end of this test depends on `save`
  // still carrying it after the table has changed.
  save["version"] = loaded.data()["version"];
  save["design"] = design;

  auto preview = call("POST", base_ + "/structure/preview", save);
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  const std::string q = mysql() ? "`" : "\"";
  const std::string table = q + space_ + q + "." + q + "items" + q;
  // Order counts in this array: the column must be added before the index that covers it. The
  // engines also differ in form, MySQL spelling out NULL and adding the index through ALTER TABLE.
  const json expected = mysql() ? json{"ALTER TABLE " + table + " ADD COLUMN `price` decimal(10,2) NULL",
                                        "ALTER TABLE " + table + " ADD INDEX `items_price_idx` (`price`, `name`)"}
                                 : json{"ALTER TABLE " + table + " ADD COLUMN \"price\" numeric(10,2)",
                                        "CREATE INDEX \"items_price_idx\" ON " + table + " (\"price\", \"name\")"};
  EXPECT_EQ(preview.data()["statements"], expected);
  // MySQL commits implicitly around DDL, so the two statements cannot be rolled back together
  // there; PostgreSQL can run both in one transaction.
  EXPECT_EQ(preview.data()["transactional"], !mysql());

  // The queries from SetUp may already be in the log, so the check below compares against this
  // starting count.
  const int logged = log_.count("执行语句");
  auto applied = call("POST", base_ + "/structure/apply", save);
  ASSERT_EQ(applied.status, 200) << applied.body.dump();
  EXPECT_EQ(applied.data()["applied"], true) << applied.body.dump();
  // Steps count from zero: 1 is the index, the second and last statement.
  EXPECT_EQ(applied.data()["steps"][1]["status"], "done");
  EXPECT_EQ(log_.count("执行语句"), logged + 2);  // each statement of the save, like the editor's

  auto of_table = call("GET", base_ + "/table-objects?" + where() + "&table=items");
  ASSERT_EQ(of_table.status, 200) << of_table.body.dump();
  bool seen = false;
  const json listed = of_table.data()["objects"];
  // Searched rather than indexed, as the list may also hold other objects of the table, such as
  // its primary key.
  for (const auto& o : listed) seen = seen || (o["kind"] == "index" && o["name"] == "items_price_idx");
  EXPECT_TRUE(seen) << of_table.body.dump();

  // The same save again was made against the table before it changed.
  auto stale = call("POST", base_ + "/structure/apply", save);
  EXPECT_EQ(stale.status, 400);
  EXPECT_NE(stale.message().find("的结构在加载后已被修改，请重新加载后再编辑"), std::string::npos) << stale.message();
}

TEST_P(ObjectEndpoints, DroppingATableWithRowsWantsItsName) {
  json drop = scope();
  drop.update(json{{"action", "drop"}, {"kind", "table"}, {"name", "items"}});
  auto preview = call("POST", base_ + "/object-action/preview", drop);
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  // The row inserted by SetUp is what makes the name necessary.
  EXPECT_EQ(preview.data()["confirm_name"], true);
  const std::string q = mysql() ? "`" : "\"";
  EXPECT_EQ(preview.data()["statement"], "DROP TABLE " + q + space_ + q + "." + q + "items" + q);

  auto unconfirmed = call("POST", base_ + "/object-action", drop);
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.message(), "表 items 中有数据，请输入表名确认删除");
  // The refused attempt must have left the table in place, or this second request, the same but
  // for the typed name, would have nothing to drop.
  drop["confirm_name"] = "items";
  auto dropped = call("POST", base_ + "/object-action", drop);
  ASSERT_EQ(dropped.status, 200) << dropped.body.dump();
  const json left = call("GET", base_ + "/objects?" + where()).data()["objects"];
  // Looping over a null value runs zero times, so without this check a failed listing would pass
  // as a successful drop.
  EXPECT_TRUE(left.is_array());
  for (const auto& o : left) EXPECT_NE(o["name"], "items");
}

// The engine name serves both as the parameter and as the test's suffix, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ObjectEndpoints, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

// Under allow_write_sql = false the editor still loads and reviews, but
// neither a save nor an action runs, and the answers say why.
class ObjectWriteGuard : public ApiFixture {
 protected:
  void configure(config::Config& cfg) override { cfg.server.allow_write_sql = false; }
};

TEST_F(ObjectWriteGuard, RefusesSavesAndActionsWithTheGuardsMessage) {
  const std::string refused = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";
  const std::int64_t id = create(server_input("postgres", "guarded"));
  const std::string base = "/connections/" + std::to_string(id);
  // One body carries the fields for both endpoints. No table `x` is created here, so the exact
  // message shows the guard answering rather than a lookup failing.
  for (const std::string path : {"/structure/apply", "/object-action"}) {
    auto a = call("POST", base + path, json{{"table", "x"}, {"action", "drop"}, {"kind", "table"}, {"name", "x"}});
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.message(), refused) << path;
  }
  // No table is named, yet the answer is still 200: reading stays open under the guard, and the
  // reason for refusing writes comes along with `writable`.
  auto shown = call("GET", base + "/structure?database=lumio_test");
  ASSERT_EQ(shown.status, 200) << shown.body.dump();
  EXPECT_EQ(shown.data()["writable"], false);
  EXPECT_EQ(shown.data()["write_refused"], refused);
}

}  // namespace
}  // namespace lumio::testing
