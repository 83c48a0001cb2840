// Schema objects and the structure editor against the real MariaDB and
// PostgreSQL: every kind of object listed and its definition read from the
// server; structure changes applied and read back from the catalog; a diff
// made against an older table refused; a failure in the middle of a change
// (MySQL stops and tells what ran, PostgreSQL rolls everything back).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/objects.hpp"
#include "db/structure.hpp"
#include "integration/db/sql_fixture.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace lumio::db::itest;

namespace {

bool has(const std::vector<SchemaObject>& list, const std::string& kind, const std::string& name,
         const std::string& table = "") {
  return std::any_of(list.begin(), list.end(), [&](const SchemaObject& o) {
    return o.kind == kind && o.name == name && (table.empty() || o.table == table);
  });
}

std::string definition(const SQLService& s, const std::string& database, const std::string& schema,
                       const std::string& kind, const std::string& name, const std::string& table = "") {
  auto d = object_definition(ctx(), s, database, schema, kind, name, table);
  EXPECT_TRUE(d) << kind << " " << name << ": " << d.error().message();
  return d ? d->definition : "";
}

std::vector<std::string> column_names(const TableDesign& d) {
  std::vector<std::string> out;
  for (const auto& c : d.columns) out.push_back(c.name);
  return out;
}

const DesignColumn* find_column(const TableDesign& d, const std::string& name) {
  for (const auto& c : d.columns)
    if (c.name == name) return &c;
  return nullptr;
}

// Plans and applies an edit of the freshly loaded table; the outcome.
ApplyOutcome save(const SQLService& s, const TableRef& ref, const std::function<void(TableDesign&)>& edit) {
  auto loaded = load_table_design(ctx(), s, ref);
  EXPECT_TRUE(loaded) << loaded.error().message();
  if (!loaded) return {};
  TableDesign d = loaded->design;
  edit(d);
  auto statements = plan_structure(ctx(), s, ref, false, loaded->version, d);
  EXPECT_TRUE(statements) << statements.error().message();
  if (!statements) return {};
  return apply_statements(ctx(), s, *statements, nullptr);
}

DesignColumn new_column(const std::string& name, const std::string& type) {
  DesignColumn c;
  c.name = name;
  c.type = type;
  return c;
}

DesignIndex new_index(const std::string& name, std::vector<std::string> columns) {
  DesignIndex i;
  i.name = name;
  i.columns = std::move(columns);
  return i;
}

DesignForeignKey new_foreign_key(const std::string& name, const std::string& column, const std::string& table) {
  DesignForeignKey f;
  f.name = name;
  f.columns = {column};
  f.ref_table = table;
  f.ref_columns = {"id"};
  f.on_delete = "CASCADE";
  return f;
}

class ObjectsMysql : public MysqlFixture {
 protected:
  void SetUp() override {
    MysqlFixture::SetUp();
    if (HasFatalFailure()) return;
    run_all(*pool_, {
        "CREATE TABLE shops (id INT PRIMARY KEY, name VARCHAR(20))",
        "INSERT INTO shops VALUES (1, 'one'), (2, 'two')",
        "CREATE FUNCTION add_one(x INT) RETURNS INT DETERMINISTIC RETURN x + 1",
        "CREATE PROCEDURE touch_orders() BEGIN UPDATE orders SET status = status; END",
        "CREATE TRIGGER orders_bi BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = COALESCE(NEW.note, '')",
        "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DO DELETE FROM events WHERE id < 0",
        "CREATE TABLE parts (id INT NOT NULL, y INT NOT NULL, PRIMARY KEY (id, y)) PARTITION BY RANGE (y)"
        " (PARTITION p0 VALUES LESS THAN (2000), PARTITION p1 VALUES LESS THAN MAXVALUE)",
    });
  }
  TableRef ref(const std::string& table) const { return TableRef{db_, "", table}; }
};

TEST_F(ObjectsMysql, ListsEveryKindAndReadsItsDefinitionFromTheServer) {
  auto objects = list_schema_objects(ctx(), svc(), db_, "");
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_TRUE(has(*objects, "table", "orders"));
  EXPECT_TRUE(has(*objects, "view", "open_orders"));
  EXPECT_TRUE(has(*objects, "function", "add_one"));
  EXPECT_TRUE(has(*objects, "procedure", "touch_orders"));
  EXPECT_TRUE(has(*objects, "trigger", "orders_bi", "orders"));
  EXPECT_TRUE(has(*objects, "event", "nightly"));

  auto of_orders = list_table_objects(ctx(), svc(), db_, "", "orders");
  ASSERT_TRUE(of_orders) << of_orders.error().message();
  EXPECT_TRUE(has(*of_orders, "column", "note"));
  EXPECT_TRUE(has(*of_orders, "index", "PRIMARY"));
  EXPECT_TRUE(has(*of_orders, "index", "idx_status"));
  EXPECT_TRUE(has(*of_orders, "trigger", "orders_bi"));
  auto of_parts = list_table_objects(ctx(), svc(), db_, "", "parts");
  ASSERT_TRUE(of_parts) << of_parts.error().message();
  EXPECT_TRUE(has(*of_parts, "partition", "p0"));
  EXPECT_TRUE(has(*of_parts, "partition", "p1"));

  EXPECT_NE(definition(svc(), db_, "", "function", "add_one").find("RETURN x + 1"), std::string::npos);
  EXPECT_NE(definition(svc(), db_, "", "procedure", "touch_orders").find("UPDATE orders SET status = status"),
            std::string::npos);
  EXPECT_NE(definition(svc(), db_, "", "trigger", "orders_bi", "orders").find("BEFORE INSERT ON"), std::string::npos);
  EXPECT_NE(definition(svc(), db_, "", "event", "nightly").find("EVERY 1 DAY"), std::string::npos);
  EXPECT_EQ(definition(svc(), db_, "", "index", "idx_status", "orders"),
            "ALTER TABLE `" + db_ + "`.`orders` ADD INDEX `idx_status` (`status`) USING BTREE");
  EXPECT_NE(definition(svc(), db_, "", "partition", "p0", "parts").find("PARTITION BY RANGE"), std::string::npos);

  auto missing = object_definition(ctx(), svc(), db_, "", "function", "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "nope 不存在");
}

TEST_F(ObjectsMysql, AppliesStructureChangesAndReadsThemBack) {
  auto out = save(svc(), ref("orders"), [](TableDesign& d) {
    d.columns.insert(d.columns.begin() + 3, new_column("score", "int(11)"));  // after status
    for (auto& c : d.columns) {
      if (c.name == "note") c.name = "remark";
      if (c.name == "amount") c.type = "decimal(32,2)";
    }
    d.indexes.push_back(new_index("idx_score", {"score", "status"}));
    d.foreign_keys.push_back(new_foreign_key("fk_shop", "shop_id", "shops"));
    d.comment = "订单";
  });
  ASSERT_TRUE(out.applied) << out.error;
  EXPECT_FALSE(out.transactional);

  auto back = load_table_design(ctx(), svc(), ref("orders"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(column_names(back->design),
            (std::vector<std::string>{"shop_id", "order_no", "status", "score", "remark", "amount", "created"}));
  EXPECT_EQ(find_column(back->design, "amount")->type, "decimal(32,2)");
  EXPECT_EQ(find_column(back->design, "remark")->comment, "buyer's note");  // kept through the rename
  EXPECT_EQ(back->design.comment, "订单");
  const auto& idx = back->design.indexes;
  auto score = std::find_if(idx.begin(), idx.end(), [](const DesignIndex& i) { return i.name == "idx_score"; });
  ASSERT_NE(score, idx.end());
  EXPECT_EQ(score->columns, (std::vector<std::string>{"score", "status"}));
  ASSERT_EQ(back->design.foreign_keys.size(), 1u);
  EXPECT_EQ(back->design.foreign_keys[0].ref_table, "shops");
  EXPECT_EQ(back->design.foreign_keys[0].on_delete, "CASCADE");

  // And dropped again.
  out = save(svc(), ref("orders"), [](TableDesign& d) {
    std::erase_if(d.columns, [](const DesignColumn& c) { return c.name == "score"; });
    std::erase_if(d.indexes, [](const DesignIndex& i) { return i.name == "idx_score"; });
    d.foreign_keys.clear();
  });
  ASSERT_TRUE(out.applied) << out.error;
  back = load_table_design(ctx(), svc(), ref("orders"));
  ASSERT_TRUE(back);
  EXPECT_EQ(find_column(back->design, "score"), nullptr);
  EXPECT_TRUE(back->design.foreign_keys.empty());
}

// MySQL keeps AUTO_INCREMENT only on a key column, so each of these edits
// fails if the old primary key is dropped in a statement of its own.
TEST_F(ObjectsMysql, ChangesAPrimaryKeyThatHoldsAnAutoIncrementColumn) {
  run_all(*pool_, {
      "CREATE TABLE seqs (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT '')",
      "INSERT INTO seqs (name) VALUES ('a'), ('b')",
      "CREATE TABLE gone (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20))",
  });
  auto out = save(svc(), ref("seqs"), [](TableDesign& d) { d.primary_key.push_back("name"); });
  ASSERT_TRUE(out.applied) << out.error;
  auto back = load_table_design(ctx(), svc(), ref("seqs"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->design.primary_key, (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(find_column(back->design, "id")->auto_increment);

  out = save(svc(), ref("seqs"), [](TableDesign& d) {
    d.primary_key.clear();
    for (auto& c : d.columns)
      if (c.name == "id") c.auto_increment = false;
  });
  ASSERT_TRUE(out.applied) << out.error;
  back = load_table_design(ctx(), svc(), ref("seqs"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->design.primary_key.empty());
  EXPECT_FALSE(find_column(back->design, "id")->auto_increment);

  out = save(svc(), ref("gone"), [](TableDesign& d) {
    d.primary_key.clear();
    std::erase_if(d.columns, [](const DesignColumn& c) { return c.name == "id"; });
  });
  ASSERT_TRUE(out.applied) << out.error;
  back = load_table_design(ctx(), svc(), ref("gone"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(column_names(back->design), std::vector<std::string>{"name"});
}

TEST_F(ObjectsMysql, RefusesAStaleDiffAndARequiredColumnOnATableWithRows) {
  auto loaded = load_table_design(ctx(), svc(), ref("orders"));
  ASSERT_TRUE(loaded);
  run_all(*pool_, {"ALTER TABLE orders ADD COLUMN sneaked INT"});
  TableDesign d = loaded->design;
  d.comment = "x";
  auto stale = plan_structure(ctx(), svc(), ref("orders"), false, loaded->version, d);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "表 " + db_ + ".orders 的结构在加载后已被修改，请重新加载后再编辑");

  auto fresh = load_table_design(ctx(), svc(), ref("orders"));
  ASSERT_TRUE(fresh);
  d = fresh->design;
  DesignColumn required = new_column("must", "int");
  required.nullable = false;
  d.columns.push_back(required);
  auto refused = plan_structure(ctx(), svc(), ref("orders"), false, fresh->version, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "表 " + db_ + ".orders 已有数据，新增的非空列 must 需要默认值");
}

TEST_F(ObjectsMysql, AFailureMidwayStopsAndShowsWhatRan) {
  auto out = save(svc(), ref("events"), [](TableDesign& d) {
    d.columns.push_back(new_column("added", "int"));
    d.columns.push_back(new_column("broken", "no_such_type"));
  });
  ASSERT_FALSE(out.applied);
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[0].status, "done");
  EXPECT_EQ(out.steps[1].status, "failed");
  EXPECT_FALSE(out.error.empty());
  auto back = load_table_design(ctx(), svc(), ref("events"));
  ASSERT_TRUE(back);
  EXPECT_NE(find_column(back->design, "added"), nullptr);  // MySQL DDL commits at once
}

TEST_F(ObjectsMysql, CreatesATableWithAwkwardNames) {
  TableDesign d;
  DesignColumn id = new_column("i`d 列", "int");
  id.nullable = false;
  id.auto_increment = true;
  d.columns = {id, new_column("select", "varchar(10)")};
  d.primary_key = {"i`d 列"};
  d.indexes = {new_index("ix.\"q\"", {"select"})};
  const TableRef r = ref("t`able. 表");
  auto statements = plan_structure(ctx(), svc(), r, true, "", d);
  ASSERT_TRUE(statements) << statements.error().message();
  auto out = apply_statements(ctx(), svc(), *statements, nullptr);
  ASSERT_TRUE(out.applied) << out.error;
  auto back = load_table_design(ctx(), svc(), r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(column_names(back->design), (std::vector<std::string>{"i`d 列", "select"}));
  EXPECT_EQ(back->design.primary_key, std::vector<std::string>{"i`d 列"});
  ASSERT_EQ(back->design.indexes.size(), 1u);
  EXPECT_EQ(back->design.indexes[0].name, "ix.\"q\"");
  auto again = plan_structure(ctx(), svc(), r, true, "", d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "表 " + r.qualified_name() + " 已存在");
}

class ObjectsPostgres : public PostgresFixture {
 protected:
  void SetUp() override {
    PostgresFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string q = "\"" + schema_ + "\".";
    run_all(*pool_, {
        "CREATE FUNCTION " + q + "add_one(x integer) RETURNS integer LANGUAGE sql IMMUTABLE AS 'SELECT x + 1'",
        "CREATE PROCEDURE " + q + "touch_orders() LANGUAGE sql AS 'UPDATE " + q + "orders SET status = status'",
        "CREATE FUNCTION " + q + "stamp() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'",
        "CREATE TRIGGER orders_bi BEFORE INSERT ON " + q + "orders FOR EACH ROW EXECUTE FUNCTION " + q + "stamp()",
        "CREATE SEQUENCE " + q + "ticket_seq START 100 INCREMENT 5",
        "SELECT nextval('" + q + "ticket_seq')",
        "CREATE TYPE " + q + "mood AS ENUM ('sad', 'ok', 'happy')",
        "CREATE TABLE " + q + "measures (id int NOT NULL, y int NOT NULL) PARTITION BY RANGE (y)",
        "CREATE TABLE " + q + "measures_old PARTITION OF " + q + "measures FOR VALUES FROM (0) TO (2000)",
    });
  }
  TableRef ref(const std::string& table) const { return TableRef{kDatabase, schema_, table}; }
};

TEST_F(ObjectsPostgres, ListsEveryKindAndReadsItsDefinitionFromTheServer) {
  auto objects = list_schema_objects(ctx(), svc(), kDatabase, schema_);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_TRUE(has(*objects, "table", "orders"));
  EXPECT_TRUE(has(*objects, "view", "open_orders"));
  EXPECT_TRUE(has(*objects, "materialized_view", "order_totals"));
  EXPECT_TRUE(has(*objects, "function", "add_one(x integer)"));
  EXPECT_TRUE(has(*objects, "procedure", "touch_orders()"));
  EXPECT_TRUE(has(*objects, "trigger", "orders_bi", "orders"));
  EXPECT_TRUE(has(*objects, "sequence", "ticket_seq"));
  EXPECT_TRUE(has(*objects, "type", "mood"));

  auto of_orders = list_table_objects(ctx(), svc(), kDatabase, schema_, "orders");
  ASSERT_TRUE(of_orders) << of_orders.error().message();
  EXPECT_TRUE(has(*of_orders, "index", "orders_pkey"));
  EXPECT_TRUE(has(*of_orders, "index", "orders_created_idx"));
  EXPECT_TRUE(has(*of_orders, "foreign_key", "orders_shop_id_fkey"));
  EXPECT_TRUE(has(*of_orders, "trigger", "orders_bi"));
  auto of_measures = list_table_objects(ctx(), svc(), kDatabase, schema_, "measures");
  ASSERT_TRUE(of_measures) << of_measures.error().message();
  EXPECT_TRUE(has(*of_measures, "partition", "measures_old"));

  EXPECT_NE(definition(svc(), kDatabase, schema_, "function", "add_one(x integer)").find("SELECT x + 1"),
            std::string::npos);
  EXPECT_NE(definition(svc(), kDatabase, schema_, "procedure", "touch_orders()").find("CREATE OR REPLACE PROCEDURE"),
            std::string::npos);
  EXPECT_NE(definition(svc(), kDatabase, schema_, "trigger", "orders_bi", "orders").find("CREATE TRIGGER orders_bi BEFORE INSERT"),
            std::string::npos);
  const std::string seq = definition(svc(), kDatabase, schema_, "sequence", "ticket_seq");
  EXPECT_NE(seq.find("INCREMENT BY 5"), std::string::npos) << seq;
  EXPECT_NE(seq.find("START WITH 100"), std::string::npos) << seq;
  EXPECT_NE(seq.find("-- 当前值：100"), std::string::npos) << seq;
  EXPECT_NE(definition(svc(), kDatabase, schema_, "type", "mood").find("AS ENUM ('sad', 'ok', 'happy')"),
            std::string::npos);
  EXPECT_NE(definition(svc(), kDatabase, schema_, "index", "orders_created_idx", "orders").find("(created DESC)"),
            std::string::npos);
  EXPECT_NE(definition(svc(), kDatabase, schema_, "foreign_key", "orders_shop_id_fkey", "orders")
                .find("FOREIGN KEY (shop_id) REFERENCES"),
            std::string::npos);
  EXPECT_NE(definition(svc(), kDatabase, schema_, "partition", "measures_old", "measures").find("FOR VALUES FROM (0) TO (2000)"),
            std::string::npos);
}

TEST_F(ObjectsPostgres, AppliesStructureChangesInOneTransactionAndReadsThemBack) {
  auto out = save(svc(), ref("events"), [](TableDesign& d) {
    DesignColumn shop = new_column("shop_id", "integer");
    shop.comment = "店铺";
    d.columns.push_back(shop);
    d.columns[1].name = "body";  // payload renamed
    d.columns[1].type = "character varying(200)";
    d.columns[0].nullable = false;
    d.primary_key = {"id"};
    d.indexes.push_back(new_index("events_shop_idx", {"shop_id", "id"}));
    d.foreign_keys.push_back(new_foreign_key("events_shop_fk", "shop_id", "shops"));
    d.comment = "事件";
  });
  ASSERT_TRUE(out.applied) << out.error;
  EXPECT_TRUE(out.transactional);

  auto back = load_table_design(ctx(), svc(), ref("events"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(column_names(back->design), (std::vector<std::string>{"id", "body", "shop_id"}));
  EXPECT_EQ(find_column(back->design, "body")->type, "character varying(200)");
  EXPECT_FALSE(find_column(back->design, "id")->nullable);
  EXPECT_EQ(find_column(back->design, "shop_id")->comment, "店铺");
  EXPECT_EQ(back->design.primary_key, std::vector<std::string>{"id"});
  ASSERT_EQ(back->design.indexes.size(), 1u);
  EXPECT_EQ(back->design.indexes[0].columns, (std::vector<std::string>{"shop_id", "id"}));
  ASSERT_EQ(back->design.foreign_keys.size(), 1u);
  EXPECT_EQ(back->design.foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(back->design.comment, "事件");
}

TEST_F(ObjectsPostgres, AFailureRollsEverythingBack) {
  auto out = save(svc(), ref("events"), [](TableDesign& d) {
    d.columns.push_back(new_column("added", "integer"));
    d.foreign_keys.push_back(new_foreign_key("events_bad_fk", "added", "no_such_table"));
  });
  ASSERT_FALSE(out.applied);
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[0].status, "rolled_back");
  EXPECT_EQ(out.steps[1].status, "failed");
  auto back = load_table_design(ctx(), svc(), ref("events"));
  ASSERT_TRUE(back);
  EXPECT_EQ(find_column(back->design, "added"), nullptr);
}

TEST_F(ObjectsPostgres, RefusesAStaleDiff) {
  auto loaded = load_table_design(ctx(), svc(), ref("orders"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  run_all(*pool_, {"CREATE INDEX sneaked_idx ON \"" + schema_ + "\".orders (status)"});
  TableDesign d = loaded->design;
  d.comment = "x";
  auto stale = plan_structure(ctx(), svc(), ref("orders"), false, loaded->version, d);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("的结构在加载后已被修改"), std::string::npos);
}

}  // namespace
