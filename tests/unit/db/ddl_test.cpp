// The structure editor's statements without a server: the diff from the table
// as loaded to the table as edited, per engine, as tables of cases; CREATE
// TABLE; the checks that refuse a design before anything is built.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "db/ddl.hpp"
#include "db/structure.hpp"

using namespace lumio;
using namespace lumio::db;

namespace {

const Dialect& dialect(const char* engine) { return **dialect_for(model::Engine(engine)); }

DesignColumn column(std::string name, std::string type, bool nullable, std::string def = "") {
  DesignColumn c;
  c.name = c.original = std::move(name);
  c.type = std::move(type);
  c.nullable = nullable;
  c.default_value = std::move(def);
  return c;
}

// id (auto-increment / identity, primary key), name, note; index on name.
TableDesign loaded(bool mysql) {
  TableDesign t;
  DesignColumn id = column("id", mysql ? "int(11)" : "integer", false);
  id.auto_increment = true;
  t.columns = {id, column("name", mysql ? "varchar(64)" : "character varying(64)", true, "'x'"),
               column("note", "text", true)};
  t.primary_key = {"id"};
  t.primary_key_name = mysql ? "" : "t_pkey";
  DesignIndex index;
  index.name = index.original = "idx_name";
  index.columns = {"name"};
  t.indexes = {index};
  if (mysql) t.engine = "InnoDB";
  return t;
}

DesignColumn added(std::string name, std::string type) {
  DesignColumn c = column(std::move(name), std::move(type), true);
  c.original.clear();
  return c;
}

DesignForeignKey foreign_key() {
  DesignForeignKey fk;
  fk.name = "fk_parent";
  fk.columns = {"note"};
  fk.ref_table = "parent";
  fk.ref_columns = {"code"};
  fk.on_delete = "cascade";
  return fk;
}

struct Case {
  const char* what;
  std::function<void(TableDesign&)> edit;
  std::vector<std::string> statements;
};

void expect_cases(const char* engine, const TableRef& ref, const std::vector<Case>& cases) {
  const bool mysql = std::string(engine) == "mysql";
  for (const auto& c : cases) {
    TableDesign after = loaded(mysql);
    c.edit(after);
    auto out = alter_table_statements(dialect(engine), ref, loaded(mysql), after);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message();
    EXPECT_EQ(*out, c.statements) << c.what;
  }
}

}  // namespace

TEST(AlterTable, Mysql) {
  const std::string t = "ALTER TABLE `shop`.`t` ";
  expect_cases("mysql", TableRef{"shop", "shop", "t"}, {
      {"nothing changed", [](TableDesign&) {}, {}},
      {"column added at the end", [](TableDesign& d) { d.columns.push_back(added("age", "int")); },
       {t + "ADD COLUMN `age` int NULL"}},
      {"column added between", [](TableDesign& d) { d.columns.insert(d.columns.begin() + 1, added("age", "int")); },
       {t + "ADD COLUMN `age` int NULL AFTER `id`"}},
      {"column added first", [](TableDesign& d) { d.columns.insert(d.columns.begin(), added("age", "int")); },
       {t + "ADD COLUMN `age` int NULL FIRST"}},
      {"column dropped", [](TableDesign& d) { d.columns.pop_back(); }, {t + "DROP COLUMN `note`"}},
      {"column renamed", [](TableDesign& d) { d.columns[2].name = "remark"; },
       {t + "CHANGE COLUMN `note` `remark` text NULL"}},
      {"type, null and comment changed",
       [](TableDesign& d) {
         d.columns[1].type = "varchar(128)";
         d.columns[1].nullable = false;
         d.columns[1].comment = "full name";
       },
       {t + "CHANGE COLUMN `name` `name` varchar(128) NOT NULL DEFAULT 'x' COMMENT 'full name'"}},
      {"column moved first", [](TableDesign& d) { std::swap(d.columns[0], d.columns[2]); std::swap(d.columns[1], d.columns[2]); },
       // note, id, name: only note moves.
       {t + "CHANGE COLUMN `note` `note` text NULL FIRST"}},
      {"column moved after another", [](TableDesign& d) { std::swap(d.columns[1], d.columns[2]); },
       {t + "CHANGE COLUMN `note` `note` text NULL AFTER `id`"}},
      // `id` is AUTO_INCREMENT, which MySQL allows only on a key: the old key
      // never goes in a statement of its own.
      {"primary key widened", [](TableDesign& d) { d.primary_key.push_back("name"); },
       {t + "DROP PRIMARY KEY, ADD PRIMARY KEY (`id`, `name`)"}},
      {"primary key dropped with the AUTO_INCREMENT",
       [](TableDesign& d) {
         d.primary_key.clear();
         d.columns[0].auto_increment = false;
       },
       {t + "CHANGE COLUMN `id` `id` int(11) NOT NULL, DROP PRIMARY KEY"}},
      {"AUTO_INCREMENT key column dropped",
       [](TableDesign& d) {
         d.primary_key.clear();
         d.columns.erase(d.columns.begin());
       },
       {t + "DROP PRIMARY KEY, DROP COLUMN `id`"}},
      {"unique index added, old one dropped",
       [](TableDesign& d) {
         d.indexes[0].original.clear();
         d.indexes[0].name = "uq_name";
         d.indexes[0].unique = true;
         d.indexes[0].method = "btree";
       },
       {t + "DROP INDEX `idx_name`", t + "ADD UNIQUE INDEX `uq_name` (`name`) USING BTREE"}},
      {"index columns changed", [](TableDesign& d) { d.indexes[0].columns = {"name", "note"}; },
       {t + "DROP INDEX `idx_name`", t + "ADD INDEX `idx_name` (`name`, `note`)"}},
      {"foreign key added", [](TableDesign& d) { d.foreign_keys.push_back(foreign_key()); },
       {t + "ADD CONSTRAINT `fk_parent` FOREIGN KEY (`note`) REFERENCES `shop`.`parent` (`code`) ON DELETE CASCADE"}},
      {"table options", [](TableDesign& d) {
         d.engine = "MyISAM";
         d.charset = "utf8mb4";
         d.collation = "utf8mb4_bin";
         d.comment = "orders";
       },
       {t + "ENGINE = MyISAM", t + "DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin", t + "COMMENT = 'orders'"}},
  });
}

TEST(AlterTable, Postgres) {
  const std::string t = "ALTER TABLE \"public\".\"t\" ";
  expect_cases("postgres", TableRef{"db", "public", "t"}, {
      {"nothing changed", [](TableDesign&) {}, {}},
      {"column order alone", [](TableDesign& d) { std::swap(d.columns[1], d.columns[2]); }, {}},
      {"column added with comment",
       [](TableDesign& d) {
         DesignColumn c = added("age", "integer");
         c.nullable = false;
         c.default_value = "0";
         c.comment = "years";
         d.columns.insert(d.columns.begin(), c);
       },
       {t + "ADD COLUMN \"age\" integer NOT NULL DEFAULT 0",
        "COMMENT ON COLUMN \"public\".\"t\".\"age\" IS 'years'"}},
      {"column dropped", [](TableDesign& d) { d.columns.pop_back(); }, {t + "DROP COLUMN \"note\""}},
      {"column renamed and retyped",
       [](TableDesign& d) {
         d.columns[2].name = "remark";
         d.columns[2].type = "character varying(20)";
       },
       {t + "RENAME COLUMN \"note\" TO \"remark\"",
        t + "ALTER COLUMN \"remark\" TYPE character varying(20) USING \"remark\"::character varying(20)"}},
      {"default, null and comment",
       [](TableDesign& d) {
         d.columns[1].default_value = "";
         d.columns[1].nullable = false;
         d.columns[1].comment = "who";
       },
       {t + "ALTER COLUMN \"name\" DROP DEFAULT", t + "ALTER COLUMN \"name\" SET NOT NULL",
        "COMMENT ON COLUMN \"public\".\"t\".\"name\" IS 'who'"}},
      {"identity removed", [](TableDesign& d) { d.columns[0].auto_increment = false; },
       {t + "ALTER COLUMN \"id\" DROP IDENTITY"}},
      {"primary key changed", [](TableDesign& d) { d.primary_key = {"id", "name"}; },
       {t + "DROP CONSTRAINT \"t_pkey\"", t + "ADD CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\", \"name\")"}},
      {"index replaced",
       [](TableDesign& d) {
         d.indexes[0].unique = true;
         d.indexes[0].method = "HASH";
       },
       {"DROP INDEX \"public\".\"idx_name\"", "CREATE UNIQUE INDEX \"idx_name\" ON \"public\".\"t\" USING hash (\"name\")"}},
      {"index dropped",
       [](TableDesign& d) { d.indexes.clear(); },
       {"DROP INDEX \"public\".\"idx_name\""}},
      {"foreign key added",
       [](TableDesign& d) {
         auto fk = foreign_key();
         fk.ref_schema = "other";
         fk.on_update = "set null";
         d.foreign_keys.push_back(fk);
       },
       {t + "ADD CONSTRAINT \"fk_parent\" FOREIGN KEY (\"note\") REFERENCES \"other\".\"parent\" (\"code\") ON DELETE "
            "CASCADE ON UPDATE SET NULL"}},
      {"table comment", [](TableDesign& d) { d.comment = "it's"; }, {"COMMENT ON TABLE \"public\".\"t\" IS 'it''s'"}},
  });
}

TEST(AlterTable, AwkwardNamesAreQuotedByEachEngine) {
  TableDesign before;
  before.columns = {column("id", "int", false)};
  TableDesign after = before;
  after.columns.push_back(added("a`b\"c. 列 select", "int"));
  auto my = alter_table_statements(dialect("mysql"), TableRef{"d`b", "d`b", "t 表.x`"}, before, after);
  ASSERT_TRUE(my) << my.error().message();
  EXPECT_EQ(*my, std::vector<std::string>{"ALTER TABLE `d``b`.`t 表.x``` ADD COLUMN `a``b\"c. 列 select` int NULL"});
  auto pg = alter_table_statements(dialect("postgres"), TableRef{"db", "s\"x", "order"}, before, after);
  ASSERT_TRUE(pg) << pg.error().message();
  EXPECT_EQ(*pg, std::vector<std::string>{"ALTER TABLE \"s\"\"x\".\"order\" ADD COLUMN \"a`b\"\"c. 列 select\" int"});
}

TEST(AlterTable, MysqlAutoIncrementKeyComesWithItsColumn) {
  TableDesign before;
  before.columns = {column("name", "text", true)};
  TableDesign after = before;
  DesignColumn seq = added("seq", "bigint");
  seq.nullable = false;
  seq.auto_increment = true;
  after.columns.insert(after.columns.begin(), seq);
  after.primary_key = {"seq"};
  auto out = alter_table_statements(dialect("mysql"), TableRef{"shop", "shop", "t"}, before, after);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::vector<std::string>{
                      "ALTER TABLE `shop`.`t` ADD COLUMN `seq` bigint NOT NULL AUTO_INCREMENT FIRST, ADD PRIMARY KEY (`seq`)"});
}

TEST(CreateTable, BothEngines) {
  TableDesign d = loaded(true);
  for (auto& c : d.columns) c.original.clear();
  d.indexes[0].original.clear();
  d.foreign_keys = {foreign_key()};
  d.charset = "utf8mb4";
  d.comment = "orders";
  auto my = create_table_statements(dialect("mysql"), TableRef{"shop", "shop", "t"}, d);
  ASSERT_TRUE(my) << my.error().message();
  EXPECT_EQ(*my, std::vector<std::string>{
                     "CREATE TABLE `shop`.`t` (\n"
                     "  `id` int(11) NOT NULL AUTO_INCREMENT,\n"
                     "  `name` varchar(64) NULL DEFAULT 'x',\n"
                     "  `note` text NULL,\n"
                     "  PRIMARY KEY (`id`),\n"
                     "  INDEX `idx_name` (`name`),\n"
                     "  CONSTRAINT `fk_parent` FOREIGN KEY (`note`) REFERENCES `shop`.`parent` (`code`) ON DELETE CASCADE\n"
                     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='orders'"});

  TableDesign p = loaded(false);
  p.columns[2].comment = "free text";
  p.comment = "orders";
  auto pg = create_table_statements(dialect("postgres"), TableRef{"db", "public", "t"}, p);
  ASSERT_TRUE(pg) << pg.error().message();
  EXPECT_EQ(*pg, (std::vector<std::string>{
                     "CREATE TABLE \"public\".\"t\" (\n"
                     "  \"id\" integer NOT NULL GENERATED BY DEFAULT AS IDENTITY,\n"
                     "  \"name\" character varying(64) DEFAULT 'x',\n"
                     "  \"note\" text,\n"
                     "  CONSTRAINT \"t_pkey\" PRIMARY KEY (\"id\")\n"
                     ")",
                     "CREATE INDEX \"idx_name\" ON \"public\".\"t\" (\"name\")",
                     "COMMENT ON TABLE \"public\".\"t\" IS 'orders'",
                     "COMMENT ON COLUMN \"public\".\"t\".\"note\" IS 'free text'"}));
}

TEST(CheckDesign, RefusesWhatNoServerShouldSee) {
  struct Bad {
    const char* engine;
    std::function<void(TableDesign&)> edit;
    const char* message;
  } cases[] = {
      {"mysql", [](TableDesign& d) { d.columns.clear(); }, "表至少需要一列"},
      {"mysql", [](TableDesign& d) { d.columns[1].name = " "; }, "列名不能为空"},
      {"mysql", [](TableDesign& d) { d.columns[1].name = "ID"; }, "列名重复：ID"},
      {"postgres", [](TableDesign& d) { d.columns[1].name = std::string(65, 'x'); },
       "列名过长（最多 64 个字符）：xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"postgres", [](TableDesign& d) { d.columns[1].type = ""; }, "列 name 的类型不能为空"},
      {"postgres", [](TableDesign& d) { d.columns[1].type = "int; DROP TABLE t"; },
       "列 name 的类型不合法：不能含有分号或注释，引号与括号必须成对"},
      {"mysql", [](TableDesign& d) { d.columns[1].default_value = "'a' -- b"; },
       "列 name 的默认值不合法：不能含有分号或注释，引号与括号必须成对"},
      {"mysql", [](TableDesign& d) { d.columns[1].default_value = "('a'"; },
       "列 name 的默认值不合法：不能含有分号或注释，引号与括号必须成对"},
      {"mysql", [](TableDesign& d) { d.primary_key = {"nope"}; }, "主键引用了不存在的列 nope"},
      {"mysql", [](TableDesign& d) { d.indexes[0].columns = {}; }, "索引 idx_name 至少需要一列"},
      {"mysql", [](TableDesign& d) { d.indexes[0].method = "gin"; }, "索引 idx_name 的方法不受支持：gin"},
      {"postgres", [](TableDesign& d) { d.foreign_keys = {foreign_key()}; d.foreign_keys[0].ref_columns.clear(); },
       "外键 fk_parent 的列与引用列数量必须相同且不为空"},
      {"postgres", [](TableDesign& d) { d.foreign_keys = {foreign_key()}; d.foreign_keys[0].on_delete = "DROP"; },
       "外键 fk_parent 的引用动作不受支持：DROP"},
      {"mysql", [](TableDesign& d) { d.engine = "InnoDB; DROP"; }, "表的存储引擎不合法：InnoDB; DROP"},
  };
  for (const auto& c : cases) {
    TableDesign d = loaded(std::string(c.engine) == "mysql");
    c.edit(d);
    auto st = check_design(dialect(c.engine), d);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // Quoted text may hold what is refused outside it.
  EXPECT_TRUE(check_sql_fragment("x", "enum('a;b', 'it''s -- fine', \"x)\")"));
  EXPECT_TRUE(check_sql_fragment("x", "numeric(10,2)[]"));
}

TEST(DesignJson, RoundTripsAndNamesABadShape) {
  TableDesign d = loaded(true);
  d.foreign_keys = {foreign_key()};
  auto back = design_from_json(nlohmann::ordered_json(d));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(design_version(*back), design_version(d));
  d.columns[0].type = "bigint";
  EXPECT_NE(design_version(*back), design_version(d));

  auto bad = design_from_json(nlohmann::ordered_json::parse(R"({"columns":[{"name":1}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "表结构格式错误：name 应为字符串");
}

TEST(NewRequiredColumns, OnlyNewNotNullWithoutDefault) {
  TableDesign before = loaded(true);
  TableDesign after = before;
  DesignColumn a = added("a", "int");
  a.nullable = false;
  DesignColumn b = a;
  b.name = "b";
  b.default_value = "0";
  DesignColumn c = a;
  c.name = "c";
  c.auto_increment = true;
  after.columns.insert(after.columns.end(), {a, b, c});
  after.columns[1].nullable = false;  // an existing column made NOT NULL is the server's to judge
  EXPECT_EQ(new_required_columns(before, after), std::vector<std::string>{"a"});
}

namespace {

ObjectAction act(std::string action, std::string kind, std::string name, std::string table = "",
                 std::string new_name = "", std::string signature = "") {
  ObjectAction a;
  a.action = std::move(action);
  a.kind = std::move(kind);
  a.name = std::move(name);
  a.table = std::move(table);
  a.new_name = std::move(new_name);
  a.signature = std::move(signature);
  return a;
}

}  // namespace

TEST(ObjectActions, Statements) {
  const TableRef pg{"db", "public", ""};
  const TableRef my{"shop", "shop", ""};
  struct Case {
    const TableRef& where;
    ObjectAction action;
    const char* statement;
  } cases[] = {
      {my, act("rename", "table", "t`1", "", "t 2"), "RENAME TABLE `shop`.`t``1` TO `shop`.`t 2`"},
      {pg, act("rename", "view", "v", "", "v\"2"), "ALTER VIEW \"public\".\"v\" RENAME TO \"v\"\"2\""},
      {pg, act("rename", "materialized_view", "m", "", "m2"), "ALTER MATERIALIZED VIEW \"public\".\"m\" RENAME TO \"m2\""},
      {my, act("truncate", "table", "t"), "TRUNCATE TABLE `shop`.`t`"},
      {pg, act("empty", "table", "t"), "DELETE FROM \"public\".\"t\""},
      {my, act("drop", "table", "t"), "DROP TABLE `shop`.`t`"},
      {pg, act("drop", "materialized_view", "m"), "DROP MATERIALIZED VIEW \"public\".\"m\""},
      {my, act("drop", "procedure", "p"), "DROP PROCEDURE `shop`.`p`"},
      {pg, act("drop", "function", "f(integer)", "", "", "\"public\".f(integer)"), "DROP FUNCTION \"public\".f(integer)"},
      {my, act("drop", "trigger", "tr", "t"), "DROP TRIGGER `shop`.`tr`"},
      {pg, act("drop", "trigger", "tr", "t"), "DROP TRIGGER \"tr\" ON \"public\".\"t\""},
      {pg, act("drop", "sequence", "s"), "DROP SEQUENCE \"public\".\"s\""},
      {my, act("drop", "event", "e"), "DROP EVENT `shop`.`e`"},
      {my, act("drop_index", "index", "i", "t"), "DROP INDEX `i` ON `shop`.`t`"},
      {pg, act("drop_index", "index", "i", "t"), "DROP INDEX \"public\".\"i\""},
  };
  for (const auto& c : cases) {
    auto st = action_statement(dialect(&c.where == &my ? "mysql" : "postgres"), c.where, c.action);
    ASSERT_TRUE(st) << c.statement << ": " << st.error().message();
    EXPECT_EQ(*st, c.statement);
  }
  ObjectAction create = act("create_index", "index", "idx", "t");
  create.index.name = "idx";
  create.index.columns = {"a", "b"};
  create.index.unique = true;
  EXPECT_EQ(*action_statement(dialect("mysql"), my, create), "ALTER TABLE `shop`.`t` ADD UNIQUE INDEX `idx` (`a`, `b`)");
  EXPECT_EQ(*action_statement(dialect("postgres"), pg, create),
            "CREATE UNIQUE INDEX \"idx\" ON \"public\".\"t\" (\"a\", \"b\")");

  auto seq = action_statement(dialect("mysql"), my, act("drop", "sequence", "s"));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().message(), "不支持的操作：drop sequence");
  auto unnamed = action_statement(dialect("mysql"), my, act("rename", "table", "t"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "新名称不能为空");
}
