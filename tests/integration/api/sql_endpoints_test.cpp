// The SQL endpoints of a saved connection against the real MariaDB and
// PostgreSQL: browsing, DDL, the row grid, the query endpoint and its write
// guard, and database administration. Each test works in a database (MySQL)
// or schema (PostgreSQL, database lumio_test) of its own, made through the
// API and dropped afterwards.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace lumio::testing {
namespace {

// Sets up, for each test and engine, a saved connection and a fresh space on the real server, and
// offers the helpers that the tests send their requests with. SetUp stores the connection first,
// because its id gives base_, the path that later calls start with; then it makes space_ and fills
// it with tables, rows and a view. Tests reach these objects through ref for query strings,
// body_ref for JSON bodies and query for plain SQL. mysql() picks between the two dialects
// wherever paths, quoting or messages differ. TearDown drops the space with everything in it, so
// tests need not remove their own tables.
class SqlEndpoints : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  bool mysql() const { return GetParam() == "mysql"; }

  void SetUp() override {
    ApiFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code would go on to send requests through a half-built fixture.
    if (HasFatalFailure()) return;
    json input = server_input(GetParam(), unique_name("conn"));
    // MySQL gets no default database here, since its space is a database that does not exist yet.
    // PostgreSQL needs one that already exists, in which the schema is then made.
    if (!mysql()) input["database"] = "lumio_test";
    id_ = create(input);
    ASSERT_GT(id_, 0);
    base_ = "/connections/" + std::to_string(id_);
    space_ = unique_name();
    auto made = mysql() ? call("POST", base_ + "/databases", json{{"name", space_}})
                        : call("POST", base_ + "/schemas", json{{"database", "lumio_test"}, {"schema", space_}});
    ASSERT_EQ(made.status, 200) << made.body.dump();
    // Set before the tables are created, so that a failure in one of the statements below still
    // lets TearDown drop the space.
    made_ = true;
    // The tests count on these exact rows: a runs from 1 to 3, and the key is the pair (a, b), so
    // a request naming only a is an incomplete key. The table loose has no primary key on purpose,
    // for the cases where the grid must refuse to edit.
    for (const std::string& sql : {
             "CREATE TABLE " + space_ + ".items (a INT NOT NULL, b VARCHAR(20) NOT NULL, name VARCHAR(50), "
             "price DECIMAL(10,2), PRIMARY KEY (a, b))",
             "INSERT INTO " + space_ + ".items VALUES (1, 'x', 'apple', 1.50), (2, 'x', 'pear', 2.00), "
             "(3, 'y', 'fig', 3.25)",
             "CREATE VIEW " + space_ + ".v_items AS SELECT a, name FROM " + space_ + ".items",
             "CREATE TABLE " + space_ + ".loose (v INT)",
         }) {
      auto a = query(sql);
      ASSERT_EQ(a.status, 200) << sql << ": " << a.body.dump();
    }
  }
  // GoogleTest runs this even after a fatal failure in SetUp, hence the made_ check. PostgreSQL is
  // dropped by plain SQL because the schema endpoint sends no CASCADE and would fail on a schema
  // that still holds tables. The base class goes last, as the calls here still need what it set
  // up.
  void TearDown() override {
    if (made_) {
      auto dropped = mysql() ? call("DELETE", base_ + "/databases?name=" + space_)
                             : query("DROP SCHEMA " + space_ + " CASCADE");
      EXPECT_EQ(dropped.status, 200) << dropped.body.dump();
    }
    ApiFixture::TearDown();
  }

  // The database the pools of this test use, and the reference of a table.
  std::string database() const { return mysql() ? space_ : "lumio_test"; }
  // For PostgreSQL, ref("items") gives database=lumio_test&schema=<space_>&table=items; for MySQL
  // the schema part is left out. Nothing is escaped here, so callers pass text that is already
  // URL-encoded, such as %20.
  std::string ref(const std::string& table) const {
    return "database=" + database() + (mysql() ? "" : "&schema=" + space_) + "&table=" + table;
  }
  // The same target as ref, but the schema member is present for both engines and is the empty
  // string for MySQL.
  json body_ref(const std::string& table) const {
    return json{{"database", database()}, {"schema", mysql() ? "" : space_}, {"table", table}};
  }
  // max_rows is sent even when the caller gives none. A value of 0 does not mean no rows:
  // QueryLimitsAndErrors gets its three rows back with it.
  Answer query(const std::string& sql, std::int64_t max_rows = 0) {
    return call("POST", base_ + "/query", json{{"database", database()}, {"sql", sql}, {"max_rows", max_rows}});
  }
  // The status is not checked here; use query directly where a failure should show the server's
  // answer.
  json rows_of(const std::string& sql) { return query(sql).data()["rows"]; }

  std::int64_t id_ = 0;
  std::string base_, space_;
  // True once the space exists on the server, which is what TearDown needs to know before it tries
  // a drop.
  bool made_ = false;
};

TEST_P(SqlEndpoints, Browsing) {
  auto dbs = call("GET", base_ + "/databases");
  ASSERT_EQ(dbs.status, 200) << dbs.body.dump();
  bool found = false;
  for (const auto& d : dbs.data()) found = found || d["name"] == database();
  EXPECT_TRUE(found) << dbs.body.dump();

  auto schemas = call("GET", base_ + "/schemas?database=" + database());
  ASSERT_EQ(schemas.status, 200) << schemas.body.dump();
  // Kept in one variable so that begin() and end() below belong to the same array. For MySQL the
  // list is expected to hold the database's own name, since space_ is the database there.
  const json names = schemas.data();
  EXPECT_NE(std::find(names.begin(), names.end(), json(space_)), names.end()) << schemas.body.dump();

  auto tables = call("GET", base_ + "/tables?" + ref(""));
  ASSERT_EQ(tables.status, 200) << tables.body.dump();
  // A map makes the comparison independent of the order in which the tables are listed, while
  // still failing on a missing or an extra one.
  std::map<std::string, std::string> types;
  for (const auto& t : tables.data()) types[t["name"]] = t["type"];
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"items", "table"}, {"loose", "table"}, {"v_items", "view"}}));

  auto columns = call("GET", base_ + "/columns?" + ref("items"));
  ASSERT_EQ(columns.status, 200) << columns.body.dump();
  // A vector this time: the columns must come in the order of the table's definition, with both
  // parts of the key marked.
  std::vector<std::pair<std::string, bool>> keys;
  for (const auto& c : columns.data()) keys.emplace_back(c["name"], c["primary_key"]);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"name", false}, {"price", false}}));

  // A table that does not exist is an empty list with status 200, but a blank name is a bad
  // request. The %20 below decodes to one space, so a name of blanks counts as empty.
  auto none = call("GET", base_ + "/columns?" + ref("no_such_table"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.data(), json::array());
  auto no_table = call("GET", base_ + "/columns?" + ref("%20"));
  EXPECT_EQ(no_table.status, 400);
  EXPECT_EQ(no_table.message(), "表名不能为空");
  EXPECT_EQ(call("GET", base_ + "/view?" + ref("")).message(), "视图名不能为空");

  auto ddl = call("GET", base_ + "/ddl?" + ref("items"));
  ASSERT_EQ(ddl.status, 200) << ddl.body.dump();
  EXPECT_EQ(ddl.data()["type"], "table");
  EXPECT_NE(ddl.data()["definition"].get<std::string>().find("CREATE TABLE"), std::string::npos) << ddl.body.dump();
  auto view = call("GET", base_ + "/ddl?" + ref("v_items"));
  ASSERT_EQ(view.status, 200) << view.body.dump();
  EXPECT_EQ(view.data()["type"], "view");
  auto view_def = call("GET", base_ + "/view?" + ref("v_items"));
  ASSERT_EQ(view_def.status, 200) << view_def.body.dump();
  EXPECT_NE(view_def.data()["definition"].get<std::string>().find("items"), std::string::npos);
}

TEST_P(SqlEndpoints, RowsPageSortAndFilter) {
  // The direction decodes to " DESC " with blanks around it, which must be accepted. Descending,
  // the three rows split into pages (3, 2) and (1), so page 2 holds one row.
  auto page = call("GET", base_ + "/rows?" + ref("items") + "&page=2&page_size=2&order_by=a&order_dir=%20DESC%20");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.data()["page"], 2);
  EXPECT_EQ(page.data()["page_size"], 2);
  EXPECT_EQ(page.data()["total"], 3);
  ASSERT_EQ(page.data()["result"]["rows"].size(), 1u);
  EXPECT_EQ(page.data()["result"]["rows"][0][0], 1) << "descending: page 2 holds the smallest a";

  // The page is raised from -1 to 1 and the size lowered from 5000 to 1000 instead of being
  // refused. The filter decodes to name <> 'fig', which leaves apple and pear.
  auto clamped = call("GET", base_ + "/rows?" + ref("items") + "&page=-1&page_size=5000&filter=" + "name%20%3C%3E%20'fig'");
  ASSERT_EQ(clamped.status, 200) << clamped.body.dump();
  EXPECT_EQ(clamped.data()["page"], 1);
  EXPECT_EQ(clamped.data()["page_size"], 1000);
  EXPECT_EQ(clamped.data()["total"], 2) << "the filter applies to the count too";
  // A size that is not a number falls back to 100 and is no error.
  EXPECT_EQ(call("GET", base_ + "/rows?" + ref("items") + "&page_size=x").data()["page_size"], 100);

  // The column is called name. The sort column is matched by exact case for both engines, although
  // MySQL itself ignores case in column names.
  auto wrong_case = call("GET", base_ + "/rows?" + ref("items") + "&order_by=Name");
  EXPECT_EQ(wrong_case.status, 400);
  EXPECT_EQ(wrong_case.message(), "排序列 Name 不存在");

  // The filter is one statement: a second one is the server's error, never run.
  auto smuggled = call("GET", base_ + "/rows?" + ref("items") + "&filter=1%3D1%3B%20DELETE%20FROM%20items");
  EXPECT_EQ(smuggled.status, 400) << smuggled.body.dump();
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM " + space_ + ".items")[0][0], 3);
}

TEST_P(SqlEndpoints, InsertUpdateDeleteRow) {
  // Numbers are bound as written: 12.50 stays 12.50, 2^64 survives whole.
  const std::string prefix = R"({"database":")" + database() + R"(","schema":")" + (mysql() ? "" : space_) +
                             R"(","table":"items",)";
  // Sent as raw text because building the body with the JSON library would turn 12.50 into a
  // double and write it back as 12.5. The target column is a VARCHAR, so the stored text shows
  // exactly which digits reached the server.
  auto ins = call_text("POST", base_ + "/rows", prefix + R"("values":{"b":"z","a":4,"name":12.50}})");
  ASSERT_EQ(ins.status, 200) << ins.body.dump();
  EXPECT_EQ(ins.body["data"]["kind"], "exec");
  EXPECT_EQ(ins.body["data"]["affected"], 1);
  EXPECT_EQ(rows_of("SELECT name FROM " + space_ + ".items WHERE a = 4"), (json{{"12.50"}}));
  // The logged statement ends in three placeholders, which shows that the values were bound and
  // not written into the SQL. The placeholder style differs by engine.
  EXPECT_EQ(log_.count(std::string(mysql() ? "VALUES (?, ?, ?)" : "VALUES ($1, $2, $3)") +
                       "\" kind=exec rows=0 affected=1"),
            1)
      << log_.text();
  // 18446744073709551616 is one more than the largest unsigned 64-bit integer, so passing through
  // an integer or a double on the way would lose or change digits.
  auto big = call_text("PUT", base_ + "/rows",
                       prefix + R"("keys":{"a":4,"b":"z"},"values":{"name":18446744073709551616}})");
  ASSERT_EQ(big.status, 200) << big.body.dump();
  EXPECT_EQ(rows_of("SELECT name FROM " + space_ + ".items WHERE a = 4"), (json{{"18446744073709551616"}}));

  json update = body_ref("items");
  // The member "ignored" is no part of the primary key; it must neither fail the request nor
  // narrow the match.
  update["keys"] = json{{"a", 4}, {"b", "z"}, {"ignored", 1}};
  update["values"] = json{{"name", "kiwi"}};
  auto upd = call("PUT", base_ + "/rows", update);
  ASSERT_EQ(upd.status, 200) << upd.body.dump();
  EXPECT_EQ(upd.data()["affected"], 1);
  EXPECT_EQ(rows_of("SELECT name FROM " + space_ + ".items WHERE a = 4"), (json{{"kiwi"}}));

  // With a alone the WHERE clause could match several rows, since the key is (a, b). The request
  // is therefore refused by naming the column that has no value.
  json partial = update;
  partial["keys"] = json{{"a", 4}};
  auto missing_key = call("PUT", base_ + "/rows", partial);
  EXPECT_EQ(missing_key.status, 400);
  EXPECT_EQ(missing_key.message(), "缺少主键列 b 的值，无法定位要更新的记录");
  json no_values = update;
  no_values["values"] = json::object();
  EXPECT_EQ(call("PUT", "/connections/424242/rows", no_values).message(), "没有需要更新的字段")
      << "checked before the connection is loaded";
  json unknown = update;
  unknown["values"] = json{{"nope", 1}};
  EXPECT_EQ(call("PUT", base_ + "/rows", unknown).message(), "列 nope 不存在。可用列: a, b, name, price");

  json keyless = body_ref("loose");
  keyless["keys"] = json{{"v", 1}};
  auto no_pk = call("DELETE", base_ + "/rows", keyless);
  EXPECT_EQ(no_pk.status, 400);
  EXPECT_EQ(no_pk.message(), "表 " + (mysql() ? database() : database() + "." + space_) +
                                 ".loose 没有主键，无法在界面上删除数据");

  json del = body_ref("items");
  del["keys"] = json{{"a", 4}, {"b", "z"}};
  auto gone = call("DELETE", base_ + "/rows", del);
  ASSERT_EQ(gone.status, 200) << gone.body.dump();
  EXPECT_EQ(gone.data()["affected"], 1);
  // The row is already gone, so the same request matches nothing. Here that is a success with 0
  // affected, whereas a batch treats a missing row as a failure and rolls back.
  auto again = call("DELETE", base_ + "/rows", del);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["affected"], 0) << "no matching row is a success";
}

// The grid's pending edits: previewed as statements, then applied in one
// transaction that keeps nothing when one change fails.
TEST_P(SqlEndpoints, RowBatchIsAllOrNothing) {
  // The preview member is added only when asked for, so the other calls also check that leaving it
  // out means the changes are applied.
  auto batch = [&](json changes, bool preview = false, const std::string& table = "items") {
    json body = body_ref(table);
    body["changes"] = std::move(changes);
    if (preview) body["preview"] = true;
    return call("POST", base_ + "/rows/batch", body);
  };
  // The state of the table as pairs of a and name. The ORDER BY makes two snapshots comparable.
  auto names = [&] { return rows_of("SELECT a, name FROM " + space_ + ".items ORDER BY a"); };
  const json before = names();
  // One change of each kind, on different rows: row 1 is renamed, row 2 removed and row 5 added,
  // which leaves rows 1, 3 and 5.
  const json edits = json::array({
      {{"op", "update"}, {"keys", {{"a", 1}, {"b", "x"}}}, {"values", {{"name", "plum"}}}},
      {{"op", "delete"}, {"keys", {{"a", 2}, {"b", "x"}}}},
      {{"op", "insert"}, {"values", {{"a", 5}, {"b", "z"}, {"name", "new"}}}},
  });

  auto preview = batch(edits, true);
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.data()["applied"], false);
  const json steps = preview.data()["steps"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["op"], "update");
  // Arguments are shown as text, so the key value 1 appears as "1". Their order must follow the
  // placeholders of the statement checked below.
  EXPECT_EQ(steps[0]["args"], (json{"plum", "1", "x"})) << "values, then the key in name order";
  EXPECT_NE(steps[0]["statement"].get<std::string>().find(mysql() ? "SET `name` = ? WHERE `a` = ? AND `b` = ?"
                                                                   : R"(SET "name" = $1 WHERE "a" = $2 AND "b" = $3)"),
            std::string::npos)
      << steps[0]["statement"];
  EXPECT_EQ(steps[2]["op"], "insert");
  EXPECT_EQ(names(), before) << "a preview runs nothing";

  auto applied = batch(edits);
  ASSERT_EQ(applied.status, 200) << applied.body.dump();
  EXPECT_EQ(applied.data()["applied"], true);
  EXPECT_EQ(applied.data()["affected"], 3);
  EXPECT_EQ(names(), (json{{1, "plum"}, {3, "fig"}, {5, "new"}}));

  // A value the row already holds: MySQL reports no changed row, yet the key found it.
  auto same = batch(json::array({
      {{"op", "update"}, {"keys", {{"a", 1}, {"b", "x"}}}, {"values", {{"name", "plum"}}}},
      {{"op", "update"}, {"keys", {{"a", 3}, {"b", "y"}}}, {"values", {{"name", "date"}}}},
  }));
  ASSERT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(names(), (json{{1, "plum"}, {3, "date"}, {5, "new"}}));

  // Each failure names its change and leaves every row as it was.
  struct Case {
    const char* what;
    json changes;
    std::string table;
    // Counted from 0, while the message counts from 1: change 1 goes with a text that speaks of
    // item 2.
    std::int64_t change;
    std::string message;  // empty: the server's own
  };
  const std::string keyless_name = mysql() ? database() + ".loose" : database() + "." + space_ + ".loose";
  // In the first three cases a change that would succeed comes before the failing one, so an
  // unchanged table afterwards shows that it was undone. The cases share one table and rely on
  // each other's rollback: a change that stuck would also break the later ones.
  const Case cases[] = {
      {"a row deleted meanwhile",
       json::array({{{"op", "update"}, {"keys", {{"a", 3}, {"b", "y"}}}, {"values", {{"name", "zz"}}}},
                    {{"op", "delete"}, {"keys", {{"a", 2}, {"b", "x"}}}}}),
       "items", 1,
       "第 2 项修改：没有找到要删除的行（a = 2, b = x）：这一行已被他人修改或删除。全部修改已回滚，数据未作修改"},
      {"a key changed meanwhile",
       json::array({{{"op", "delete"}, {"keys", {{"a", 5}, {"b", "z"}}}},
                    {{"op", "update"}, {"keys", {{"a", 1}, {"b", "q"}}}, {"values", {{"name", "zz"}}}}}),
       "items", 1,
       "第 2 项修改：没有找到要更新的行（a = 1, b = q）：这一行已被他人修改或删除。全部修改已回滚，数据未作修改"},
      {"the server refuses a duplicate key",
       json::array({{{"op", "update"}, {"keys", {{"a", 3}, {"b", "y"}}}, {"values", {{"name", "zz"}}}},
                    {{"op", "insert"}, {"values", {{"a", 1}, {"b", "x"}}}}}),
       "items", 1, ""},
      {"a missing key column",
       json::array({{{"op", "delete"}, {"keys", {{"a", 5}, {"b", "z"}}}}, {{"op", "delete"}, {"keys", {{"a", 1}}}}}),
       "items", 1, "第 2 项修改：缺少主键列 b 的值，无法定位要删除的记录"},
      {"a table without a primary key",
       json::array({{{"op", "update"}, {"keys", {{"v", 1}}}, {"values", {{"v", 2}}}}}), "loose", 0,
       "表 " + keyless_name + " 没有主键，无法在界面上更新数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = batch(c.changes, false, c.table);
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.data()["change"], c.change) << a.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
    EXPECT_EQ(names(), (json{{1, "plum"}, {3, "date"}, {5, "new"}}));
  }
  // Sends the duplicate key case again, found by its position in the array, so inserting a case
  // before it means changing this index. 1062 and 23505 are the engines' own codes for a duplicate
  // key.
  auto duplicate = batch(cases[2].changes);
  if (mysql()) {
    EXPECT_EQ(duplicate.data()["errno"], 1062) << duplicate.body.dump();
  } else {
    EXPECT_EQ(duplicate.data()["sqlstate"], "23505") << duplicate.body.dump();
  }

  // Malformed batches are refused before the connection is loaded.
  for (const auto& [changes, message] : std::vector<std::pair<json, std::string>>{
           {json::array(), "没有需要提交的修改"},
           {json::array({{{"op", "upsert"}}}), "第 1 项修改：op 必须是 insert、update 或 delete"},
           {json::array({{{"op", "update"}, {"keys", {{"a", 1}}}}}), "第 1 项修改：没有需要更新的字段"},
       }) {
    json body = body_ref("items");
    body["changes"] = changes;
    EXPECT_EQ(call("POST", "/connections/424242/rows/batch", body).message(), message) << changes.dump();
  }
}

TEST_P(SqlEndpoints, QueryLimitsAndErrors) {
  const std::string all = "SELECT a FROM " + space_ + ".items ORDER BY a";
  // Three rows exist and two are allowed, so the answer is cut and says so. The trailing blanks
  // and semicolons are removed, and the statement reported back equals the text without them.
  auto cut = query(all + " ;; ", 2);
  ASSERT_EQ(cut.status, 200) << cut.body.dump();
  EXPECT_EQ(cut.data()["rows"], (json{{1}, {2}}));
  EXPECT_TRUE(cut.data()["truncated"].get<bool>());
  EXPECT_EQ(cut.data()["affected"], 2);
  EXPECT_EQ(cut.data()["statement"], all);
  // The result grid shows each column's database type in its header.
  EXPECT_EQ(cut.data()["column_types"], json::array({mysql() ? "INT" : "INT4"})) << cut.body.dump();
  // Two rows match and the limit is two: a full page alone must not count as truncated, only a
  // further row does.
  auto exact = query("SELECT a FROM " + space_ + ".items WHERE a < 3", 2);
  EXPECT_EQ(exact.data()["rows"].size(), 2u);
  EXPECT_FALSE(exact.data()["truncated"].get<bool>());
  EXPECT_EQ(query(all).data()["rows"].size(), 3u);

  // Rows 2 and 3 match, and both hold another name before, so MySQL, which may count only changed
  // rows, reports 2 as well.
  auto write = query("UPDATE " + space_ + ".items SET name = 'x' WHERE a > 1");
  ASSERT_EQ(write.status, 200) << write.body.dump();
  EXPECT_EQ(write.data()["kind"], "exec");
  EXPECT_EQ(write.data()["affected"], 2);
  EXPECT_EQ(log_.count("kind=exec rows=0 affected=2"), 1) << log_.text();

  auto empty = query(" ; ");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(), "SQL 语句不能为空");
  auto rejected = query("SELECT * FROM " + space_ + ".no_such_table");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(rejected.code(), 40000);
  EXPECT_NE(rejected.message().find("no_such_table"), std::string::npos) << rejected.message();
  auto unknown_db = call("GET", base_ + "/tables?database=lumio_no_such_db_zz");
  EXPECT_EQ(unknown_db.status, 400) << unknown_db.body.dump();
}

// A rejected statement's answer keeps the server's message and adds what a
// DBA acts on: SQLSTATE and MySQL's number, PostgreSQL's DETAIL and HINT, and
// where in the statement the fault is.
TEST_P(SqlEndpoints, ErrorAnswersCarryTheServersDetails) {
  for (const std::string& sql : {
           "CREATE TABLE " + space_ + ".parent (id INT PRIMARY KEY)",
           "CREATE TABLE " + space_ + ".child (id INT PRIMARY KEY, parent_id INT, "
           "FOREIGN KEY (parent_id) REFERENCES " + space_ + ".parent (id))",
       }) {
    auto a = query(sql);
    ASSERT_EQ(a.status, 200) << sql << ": " << a.body.dump();
  }
  // The parent table is empty, so 99 refers to nothing and the foreign key refuses the row.
  auto fk = query("INSERT INTO " + space_ + ".child VALUES (1, 99)");
  ASSERT_EQ(fk.status, 400) << fk.body.dump();
  const json& d = fk.body["data"];
  if (mysql()) {
    EXPECT_EQ(fk.message().rfind("Error 1452 (23000): ", 0), 0u) << fk.message();
    EXPECT_EQ(d["errno"], 1452) << fk.body.dump();
    EXPECT_EQ(d["sqlstate"], "23000");
  } else {
    EXPECT_EQ(fk.message().rfind("ERROR: insert or update on table \"child\" violates foreign key constraint", 0), 0u)
        << fk.message();
    EXPECT_EQ(d["sqlstate"], "23503") << fk.body.dump();
    EXPECT_EQ(d["detail"], "Key (parent_id)=(99) is not present in table \"parent\".");
    EXPECT_FALSE(d.contains("errno"));
  }

  if (mysql()) {
    // MySQL names the line of a syntax error; the client finds the text after "near".
    auto syntax = query("SELECT a\nFROM " + space_ + ".items\nWHER a = 1");
    ASSERT_EQ(syntax.status, 400);
    EXPECT_EQ(syntax.body["data"]["errno"], 1064) << syntax.body.dump();
    EXPECT_EQ(syntax.body["data"]["line"], 3);
  } else {
    // The position counts characters (code points), not bytes.
    auto typo = query("SELECT '中文', a,\n  nme FROM " + space_ + ".items");
    ASSERT_EQ(typo.status, 400);
    const json& t = typo.body["data"];
    EXPECT_EQ(typo.message(), "ERROR: column \"nme\" does not exist (SQLSTATE 42703)");
    EXPECT_EQ(t["sqlstate"], "42703") << typo.body.dump();
    EXPECT_EQ(t["hint"], "Perhaps you meant to reference the column \"items.name\".");
    EXPECT_EQ(t["position"], 19);
    EXPECT_EQ(t["line"], 2);
    EXPECT_EQ(t["column"], 3);
  }
  // Failures that are not the server's own have no details.
  auto empty = query(" ; ");
  EXPECT_FALSE(empty.body.contains("data")) << empty.body.dump();
}

// Answers past 1 MiB go out while the rows are read: the same JSON, and a
// failure after the status was sent cuts the body instead of ending it.
TEST_P(SqlEndpoints, LargeAnswersStream) {
  // n from 1 to `count` with 1000 bytes of padding per row; with fail_at,
  // row fail_at makes the server fail the statement mid-result.
  auto rows_sql = [&](int count, int fail_at = 0) {
    const std::string c = std::to_string(count), f = std::to_string(fail_at);
    if (mysql()) {
      // The subquery gives one row, except where seq equals fail_at: there the second SELECT adds
      // another, and a scalar subquery with two rows is an error. With fail_at = 10, rows 1 to 9
      // are fine and row 10 fails.
      return "SELECT seq AS n, REPEAT('x', 1000) AS pad" +
             (fail_at ? ", (SELECT 1 UNION ALL SELECT 2 FROM DUAL WHERE seq = " + f + ") AS boom" : std::string()) +
             // Sequence tables give their rows in order; a sort would read them all before the first is sent.
             " FROM seq_1_to_" + c + (fail_at ? "" : " ORDER BY seq");
    }
    // The divisor is fail_at - n, so the row where n equals fail_at divides by zero. The rows
    // before it are read normally.
    return "SELECT n, repeat('x', 1000) AS pad" + (fail_at ? ", 1 / (" + f + " - n) AS boom" : std::string()) +
           " FROM generate_series(1, " + c + ") AS s(n)";
  };
  struct Run {
    int status;
    bool streamed, complete;
    std::string body;
  };
  // Goes to the router directly because the test must see whether the response carries a stream
  // before the body is collected.
  auto run = [&](const std::string& sql, std::int64_t max_rows) {
    api::Request req = make_request("POST", "/api/v1" + base_ + "/query",
                                    json{{"database", database()}, {"sql", sql}, {"max_rows", max_rows}}.dump(),
                                    {{"Authorization", "Bearer " + token_}});
    api::Response res = router_->handle(req, Context::background());
    // The stream flag is read first, then the stream is drained, and only then is the body moved
    // out. In another order the flag or the text could be taken from a response in the wrong
    // state.
    Run out{res.status, static_cast<bool>(res.stream), true, {}};
    out.complete = collect_stream(res);
    out.body = std::move(res.body);
    return out;
  };

  struct Case {
    int count;
    std::int64_t max_rows;
    bool streamed;
    std::size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {500, 5000, false, 500, false},    // about 0.5 MB: sent whole
      {3000, 5000, true, 3000, false},   // about 3 MB
      {3000, 3000, true, 3000, false},   // exactly at the limit: nothing left over
      {3000, 2500, true, 2500, true},    // the limit reached mid-stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " rows, max_rows " + std::to_string(c.max_rows));
    const std::string logged = "rows=" + std::to_string(c.rows) + " affected=" + std::to_string(c.rows);
    // Two of the cases log the same "rows=3000 affected=3000", so the count is compared with its
    // value before the run and not with 1.
    const int logged_before = log_.count(logged);
    Run r = run(rows_sql(c.count), c.max_rows);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.streamed, c.streamed);
    ASSERT_TRUE(r.complete);
    // Parsing without exceptions gives a discarded value for broken JSON. The failure then prints
    // the last 300 bytes, where a badly closed stream would show.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r.body.substr(r.body.size() > 300 ? r.body.size() - 300 : 0);
    const json& data = body["data"];
    EXPECT_EQ(data["columns"], (json{"n", "pad"}));
    ASSERT_EQ(data["rows"].size(), c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) {
      const json& row = data["rows"][i];
      // A fatal check, so one shifted row stops the loop instead of reporting every row after it.
      ASSERT_EQ(row, (json{static_cast<int>(i) + 1, std::string(1000, 'x')})) << "row " << i;
    }
    EXPECT_EQ(data["affected"], c.rows);
    EXPECT_EQ(data["truncated"], c.truncated);
    EXPECT_EQ(data["statement"], rows_sql(c.count));
    EXPECT_EQ(log_.count(logged), logged_before + 1);
  }

  // Failing before 1 MiB was read: an ordinary error answer.
  Run early = run(rows_sql(3000, 10), 5000);
  // Row 10 fails after about 9 KB, when no status has been sent yet, so the answer can still be a
  // 400.
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_FALSE(early.streamed);
  EXPECT_EQ(json::parse(early.body, nullptr, false).value("code", 0), 40000) << early.body;

  // Failing after the stream began: the body is cut, never completed.
  Run late = run(rows_sql(3000, 2000), 5000);
  // Row 2000 fails after about 2 MB, well past the 1 MiB mark. The status 200 is already out by
  // then, so the failure can only show in the body.
  EXPECT_EQ(late.status, 200);
  EXPECT_TRUE(late.streamed);
  EXPECT_FALSE(late.complete);
  // The cut text must not parse, or a client could take a partial result for a whole one.
  EXPECT_TRUE(json::parse(late.body, nullptr, false).is_discarded());
  EXPECT_EQ(log_.count("查询结果发送中途失败，已中断响应"), 1) << log_.text().substr(0, 2000);

  // The session of the cut query went back in order: the next query runs.
  EXPECT_EQ(query("SELECT 1").status, 200);
}

TEST_P(SqlEndpoints, DatabaseAdministration) {
  const std::string name = unique_name("lumio_api_db");
  // The blanks around the name must be trimmed, as the statement checked below quotes the bare
  // name.
  auto created = call("POST", base_ + "/databases", json{{"name", "  " + name + " "}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.data()["statement"], mysql() ? "CREATE DATABASE `" + name + "`" : "CREATE DATABASE \"" + name + "\"");
  // A pool on the new database is open while it is dropped: the drop closes it first.
  ASSERT_EQ(call("GET", base_ + "/tables?database=" + name).status, 200);
  auto dropped = call("DELETE", base_ + "/databases?name=" + name);
  ASSERT_EQ(dropped.status, 200) << dropped.body.dump();
  EXPECT_EQ(dropped.data()["kind"], "exec");
  // The list is empty altogether, so the entries left by the statements of SetUp are gone too, not
  // just the one for the dropped database.
  EXPECT_TRUE(manager_->sql_keys().empty());

  // Mixed case shows that system names are matched without regard to case, while the message
  // repeats the name as it was given.
  auto system = call("DELETE", base_ + "/databases?name=" + std::string(mysql() ? "Sys" : "Template1"));
  EXPECT_EQ(system.status, 400);
  EXPECT_EQ(system.message(), std::string(mysql() ? "Sys" : "Template1") + " 是系统数据库，不能删除");
  auto too_long = call("POST", base_ + "/databases", json{{"name", std::string(65, 'd')}});
  EXPECT_EQ(too_long.message(), "数据库名过长（最多 64 个字符）");
  EXPECT_EQ(call("POST", base_ + "/databases", json::object()).message(), "数据库名不能为空");
  EXPECT_EQ(call("DELETE", base_ + "/schemas?schema=PUBLIC").message(), "PUBLIC 是系统模式，不能删除");
  if (mysql()) {
    EXPECT_EQ(call("POST", base_ + "/schemas", json{{"schema", "s"}}).message(),
              "MySQL 的库与模式是同一个概念，请直接新建数据库");
  } else {
    const std::string schema = unique_name("lumio_api_s");
    ASSERT_EQ(call("POST", base_ + "/schemas", json{{"database", "lumio_test"}, {"schema", schema}}).status, 200);
    ASSERT_EQ(call("DELETE", base_ + "/schemas?database=lumio_test&schema=" + schema).status, 200);
    // The schema still holds the tables from SetUp, so PostgreSQL refuses a plain DROP SCHEMA.
    // TearDown removes it afterwards.
    auto non_empty = call("DELETE", base_ + "/schemas?database=lumio_test&schema=" + space_);
    EXPECT_EQ(non_empty.status, 400) << "no CASCADE is sent";
  }
}

// The engine name doubles as the suffix of each test's name, so a further value here must consist
// of letters, digits or underscores and be unique.
INSTANTIATE_TEST_SUITE_P(Engines, SqlEndpoints, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

// With allow_write_sql = false the editor runs reads only, and refuses a
// write before it even looks the connection up.
class WriteGuard : public ApiFixture {
 protected:
  void configure(config::Config& cfg) override { cfg.server.allow_write_sql = false; }
};

TEST_F(WriteGuard, RefusesWritesBeforeLoadingTheConnection) {
  const std::string refused = "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）";
  for (const std::string sql : {"DELETE FROM t", "(SELECT 1)", "# x\nSELECT 1", "-- only a comment"}) {
    auto a = call("POST", "/connections/4242/query", json{{"sql", sql}});
    EXPECT_EQ(a.status, 400) << sql;
    EXPECT_EQ(a.message(), refused) << sql;
  }
  // No connection 4242 exists, so this message means the guard let the statement pass and the
  // lookup was reached. The refusals above came before that point.
  EXPECT_EQ(call("POST", "/connections/4242/query", json{{"sql", "/* a */ SELECT 1"}}).message(), "连接 4242 不存在");

  const std::int64_t id = create(server_input("mysql", "guarded"));
  auto read = call("POST", "/connections/" + std::to_string(id) + "/query",
                   json{{"sql", "WITH x AS (SELECT 1 AS n) SELECT n FROM x"}});
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.data()["rows"], (json{{1}}));
  auto write = call("POST", "/connections/" + std::to_string(id) + "/query", json{{"sql", "CREATE DATABASE lumio_never"}});
  EXPECT_EQ(write.message(), refused);
  // The grid's inline edits are writes too, refused before the connection is looked up.
  json batch = {{"table", "t"}, {"changes", json::array({{{"op", "delete"}, {"keys", {{"id", 1}}}}})}};
  EXPECT_EQ(call("POST", "/connections/4242/rows/batch", batch).message(), refused);
  // The setting governs the editor only: administration still works.
  const std::string name = unique_name("lumio_api_g");
  ASSERT_EQ(call("POST", "/connections/" + std::to_string(id) + "/databases", json{{"name", name}}).status, 200);
  EXPECT_EQ(call("DELETE", "/connections/" + std::to_string(id) + "/databases?name=" + name).status, 200);
}

}  // namespace
}  // namespace lumio::testing
