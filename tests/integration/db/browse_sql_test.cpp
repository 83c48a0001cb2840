// Schema browsing and DDL against the real servers, on the fixture schemas.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/browse.hpp"
#include "db/exec.hpp"
#include "integration/db/sql_fixture.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace lumio::db::itest;

namespace {

std::vector<std::string> names(const std::vector<Table>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name + ":" + t.type);
  return out;
}

const Table& find_table(const std::vector<Table>& tables, const std::string& name) {
  auto it = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == name; });
  EXPECT_NE(it, tables.end()) << name;
  return *it;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

// ------------------------------------------------------------------ MariaDB

TEST_F(MysqlFixture, DatabasesAndSchemas) {
  auto dbs = list_databases(ctx(), svc(), conn_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  bool mine = false;
  for (const auto& d : *dbs) {
    mine = mine || (d.name == db_ && !d.charset.empty());
    EXPECT_NE(d.name, "mysql");
    EXPECT_NE(d.name, "information_schema");
    EXPECT_NE(d.name, "performance_schema");
    EXPECT_NE(d.name, "sys");
  }
  EXPECT_TRUE(mine);
  EXPECT_TRUE(std::is_sorted(dbs->begin(), dbs->end(), [](auto& a, auto& b) { return a.name < b.name; }));

  EXPECT_EQ(*list_schemas(ctx(), svc(), "  "), std::vector<std::string>{db_});
  SQLService unbound(&svc().dialect(), svc().shared_handle(), "", 1000);
  EXPECT_TRUE(list_schemas(ctx(), unbound, "")->empty());
}

TEST_F(MysqlFixture, TablesAndColumns) {
  auto tables = list_tables(ctx(), svc(), " ", "", "");
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(names(*tables),
            (std::vector<std::string>{"events:table", "open_orders:view", "orders:table", "types:table"}));
  const Table& orders = find_table(*tables, "orders");
  EXPECT_EQ(orders.schema, db_);
  EXPECT_EQ(orders.engine, "InnoDB");
  EXPECT_EQ(orders.comment, "the shop's orders");

  // The schema names the database whose catalog is read, whatever the database.
  auto by_schema = list_tables(ctx(), svc(), "mysql", db_, "");
  ASSERT_TRUE(by_schema);
  EXPECT_EQ(by_schema->size(), 4u);

  auto cols = list_columns(ctx(), svc(), "", "", " orders ");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 6u);
  const auto& c = *cols;
  EXPECT_EQ(c[0].name, "shop_id");
  EXPECT_TRUE(c[0].primary_key);
  EXPECT_FALSE(c[0].nullable);
  EXPECT_EQ(c[1].data_type, "varchar(20)");
  EXPECT_TRUE(c[1].primary_key);
  EXPECT_FALSE(c[2].primary_key);
  EXPECT_EQ(c[2].default_value, "0");
  EXPECT_EQ(c[3].comment, "buyer's note");
  EXPECT_EQ(c[0].default_value, "") << "no default";
  EXPECT_EQ(c[3].default_value, "''") << "MariaDB spells an empty-string default as a literal";
  EXPECT_EQ(c[4].data_type, "decimal(30,2)");
  EXPECT_TRUE(c[4].nullable);
  EXPECT_EQ(c[5].position, 6);

  EXPECT_TRUE(list_columns(ctx(), svc(), "", "", "missing")->empty());
  EXPECT_EQ(list_columns(ctx(), svc(), "", "", " ").error().message(), "表名不能为空");
}

TEST_F(MysqlFixture, Definitions) {
  auto view = view_definition(ctx(), svc(), "", "", "open_orders");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->type, "view");
  EXPECT_EQ(view->schema, db_);
  EXPECT_NE(view->definition.find("VIEW `open_orders`"), std::string::npos) << view->definition;

  auto ddl_of_view = table_definition(ctx(), svc(), "", "", "open_orders");
  ASSERT_TRUE(ddl_of_view);
  EXPECT_EQ(ddl_of_view->type, "view");
  EXPECT_EQ(ddl_of_view->definition, view->definition);

  auto table = table_definition(ctx(), svc(), "", "", "orders");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->type, "table");
  EXPECT_EQ(table->name, "orders");
  EXPECT_TRUE(table->definition.starts_with("CREATE TABLE `orders`")) << table->definition;
  EXPECT_TRUE(table->definition.ends_with("'the shop''s orders';")) << table->definition;
  EXPECT_FALSE(table->definition.ends_with(";;"));

  // The rebuilt text creates the same table elsewhere.
  const std::string copy = unique_name("lumio_it_copy");
  ASSERT_TRUE(admin_->exec(ctx(), "CREATE DATABASE `" + copy + "`"));
  auto copy_pool = open_pool(conn_, copy);
  auto created = copy_pool->exec(ctx(), table->definition);
  EXPECT_TRUE(created) << created.error().message();
  SQLService copy_svc(&svc().dialect(), copy_pool, copy, 1000);
  auto again = table_definition(ctx(), copy_svc, "", "", "orders");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->definition, table->definition);
  (void)copy_pool->close();
  ASSERT_TRUE(admin_->exec(ctx(), "DROP DATABASE `" + copy + "`"));

  const std::string name = db_ + ".orders";
  EXPECT_EQ(view_definition(ctx(), svc(), "", "", "orders").error().message(), name + " 不是视图");
  EXPECT_EQ(view_definition(ctx(), svc(), "", "", "nope").error().message(), db_ + ".nope 不存在");
  EXPECT_EQ(table_definition(ctx(), svc(), "", "", "nope").error().message(), db_ + ".nope 不存在");
  EXPECT_EQ(view_definition(ctx(), svc(), "", "", "").error().message(), "视图名不能为空");
  EXPECT_EQ(table_definition(ctx(), svc(), "", "", "").error().message(), "表名不能为空");
}

TEST_F(MysqlFixture, CatalogTimeoutIsAStatementError) {
  auto done = Context::background().with_cancel();
  done.cancel();
  auto r = list_tables(done, svc(), "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(r.error().message(), "执行超时或已取消");
  EXPECT_NE(r.error().field("statement")->find("FROM information_schema.TABLES t"), std::string::npos);
}

// --------------------------------------------------------------- PostgreSQL

TEST_F(PostgresFixture, DatabasesAndSchemas) {
  auto dbs = list_databases(ctx(), svc(), conn_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  bool test_db = false;
  for (const auto& d : *dbs) {
    test_db = test_db || (d.name == kDatabase && !d.owner.empty());
    EXPECT_FALSE(d.name.starts_with("template")) << d.name;
  }
  EXPECT_TRUE(test_db);

  auto schemas = list_schemas(ctx(), svc(), "");
  ASSERT_TRUE(schemas) << schemas.error().message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema_), schemas->end());
  for (const auto& s : *schemas) {
    EXPECT_FALSE(s.starts_with("pg_")) << s;
    EXPECT_NE(s, "information_schema");
  }
}

TEST_F(PostgresFixture, TablesAndColumns) {
  auto tables = list_tables(ctx(), svc(), "", schema_, "");
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(names(*tables), (std::vector<std::string>{"cased:table", "events:table", "open_orders:view",
                                                      "order_totals:materialized_view", "orders:table",
                                                      "shops:table", "types:table"}));
  const Table& orders = find_table(*tables, "orders");
  EXPECT_EQ(orders.comment, "the shop's orders");
  EXPECT_EQ(orders.rows, 0) << "never analysed";
  EXPECT_EQ(orders.engine, "");

  auto cols = list_columns(ctx(), svc(), "", schema_, "orders");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 6u);
  EXPECT_TRUE((*cols)[0].primary_key);
  EXPECT_TRUE((*cols)[1].primary_key);
  EXPECT_EQ((*cols)[1].data_type, "character varying(20)");
  EXPECT_EQ((*cols)[2].default_value, "0");
  EXPECT_EQ((*cols)[3].comment, "buyer's note");
  EXPECT_EQ((*cols)[4].data_type, "numeric(30,2)");
  EXPECT_EQ((*cols)[5].data_type, "timestamp with time zone");

  auto cased = list_columns(ctx(), svc(), "", schema_, "cased");
  ASSERT_TRUE(cased);
  ASSERT_EQ(cased->size(), 2u);
  EXPECT_TRUE((*cased)[0].primary_key);
  EXPECT_EQ((*cased)[1].name, "ID");
  EXPECT_FALSE((*cased)[1].primary_key) << "keys are matched by exact name";

  // Without a schema the reference means "public".
  EXPECT_TRUE(list_columns(ctx(), svc(), "", "", "orders")->empty());
}

TEST_F(PostgresFixture, ViewDefinitions) {
  auto view = view_definition(ctx(), svc(), "", schema_, "open_orders");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->type, "view");
  EXPECT_TRUE(view->definition.starts_with("CREATE OR REPLACE VIEW \"" + schema_ + "\".\"open_orders\" AS\n"))
      << view->definition;
  EXPECT_TRUE(view->definition.ends_with(";"));
  EXPECT_FALSE(view->definition.ends_with(";;"));

  auto mat = table_definition(ctx(), svc(), "", schema_, "order_totals");
  ASSERT_TRUE(mat) << mat.error().message();
  EXPECT_EQ(mat->type, "materialized_view");
  EXPECT_TRUE(mat->definition.starts_with("CREATE MATERIALIZED VIEW \"" + schema_ + "\".\"order_totals\" AS\n"));

  const std::string prefix = std::string(kDatabase) + "." + schema_ + ".";
  EXPECT_EQ(view_definition(ctx(), svc(), "", schema_, "orders").error().message(), prefix + "orders 不是视图");
  EXPECT_EQ(view_definition(ctx(), svc(), "", schema_, "nope").error().message(), prefix + "nope 不是视图");
  EXPECT_EQ(table_definition(ctx(), svc(), "", schema_, "nope").error().message(), prefix + "nope 不存在");
}

TEST_F(PostgresFixture, RebuiltTableDefinition) {
  auto ddl = table_definition(ctx(), svc(), "", schema_, "orders");
  ASSERT_TRUE(ddl) << ddl.error().message();
  const std::string q = "\"" + schema_ + "\".\"orders\"";
  const std::string expected =
      "CREATE TABLE " + q + " (\n"
      "  \"shop_id\" integer NOT NULL,\n"
      "  \"order_no\" character varying(20) NOT NULL,\n"
      "  \"status\" integer NOT NULL DEFAULT 0,\n"
      "  \"note\" text DEFAULT ''::text,\n"
      "  \"amount\" numeric(30,2),\n"
      "  \"created\" timestamp with time zone,\n"
      "  CONSTRAINT \"orders_status_check\" CHECK ((status >= 0)),\n"
      "  CONSTRAINT \"orders_shop_id_fkey\" FOREIGN KEY (shop_id) REFERENCES " + schema_ + ".shops(id),\n"
      "  CONSTRAINT \"orders_pkey\" PRIMARY KEY (shop_id, order_no),\n"
      "  CONSTRAINT \"orders_note_key\" UNIQUE (shop_id, note)\n"
      ");\n\n"
      "COMMENT ON TABLE " + q + " IS 'the shop''s orders';\n"
      "COMMENT ON COLUMN " + q + ".\"note\" IS 'buyer''s note';\n\n"
      "CREATE INDEX orders_created_idx ON " + schema_ + ".orders USING btree (created DESC);";
  EXPECT_EQ(ddl->definition, expected);
  EXPECT_EQ(ddl->type, "table");
  EXPECT_EQ(ddl->schema, schema_);

  // Executed statement by statement in a fresh schema, the rebuilt scripts
  // give the same catalogs back.
  const std::string copy = unique_name("lumio_it_copy");
  own_schema(copy);
  ASSERT_TRUE(pool_->exec(ctx(), "CREATE SCHEMA \"" + copy + "\""));
  for (const char* table : {"shops", "orders", "events"}) {
    auto original = table_definition(ctx(), svc(), "", schema_, table);
    ASSERT_TRUE(original) << original.error().message();
    const std::string script = replace_all(original->definition, schema_, copy);
    std::vector<std::string> statements;
    for (std::size_t start = 0; start < script.size();) {
      std::size_t end = script.find(";\n", start);
      if (end == std::string::npos) end = script.size();
      statements.push_back(script.substr(start, end - start));
      start = end + 2;
    }
    for (const auto& statement : statements) {
      auto r = pool_->exec(ctx(), statement);
      ASSERT_TRUE(r) << statement << "\n" << r.error().message();
    }
    auto rebuilt = table_definition(ctx(), svc(), "", copy, table);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(replace_all(rebuilt->definition, copy, schema_), original->definition) << table;
    auto a = list_columns(ctx(), svc(), "", schema_, table);
    auto b = list_columns(ctx(), svc(), "", copy, table);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].name, (*b)[i].name);
      EXPECT_EQ((*a)[i].data_type, (*b)[i].data_type);
      EXPECT_EQ((*a)[i].nullable, (*b)[i].nullable);
      EXPECT_EQ((*a)[i].default_value, (*b)[i].default_value);
      EXPECT_EQ((*a)[i].comment, (*b)[i].comment);
      EXPECT_EQ((*a)[i].primary_key, (*b)[i].primary_key);
    }
  }

  // A table without constraints, comments or indexes is the CREATE block alone.
  auto events = table_definition(ctx(), svc(), "", schema_, "events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->definition, "CREATE TABLE \"" + schema_ + "\".\"events\" (\n  \"id\" integer,\n  \"payload\" text\n);");
}
