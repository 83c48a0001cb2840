// Creating and dropping databases and schemas on the real servers.
#include <gtest/gtest.h>

#include "db/admin.hpp"
#include "db/browse.hpp"
#include "db/manager.hpp"
#include "integration/db/sql_fixture.hpp"

using namespace lumio;
using namespace lumio::db;
using namespace lumio::db::itest;

namespace {

bool has_database(const model::Connection& conn, const std::string& name) {
  auto pool = open_pool(conn, "");
  SQLService s(*dialect_for(conn.engine), pool, "", 1000);
  auto dbs = list_databases(ctx(), s, conn);
  EXPECT_TRUE(dbs) << dbs.error().message();
  (void)pool->close();
  for (const auto& d : dbs.value_or(std::vector<Database>{}))
    if (d.name == name) return true;
  return false;
}

}  // namespace

TEST(AdminMysql, CreateAndDropDatabaseWithAQuoteInItsName) {
  const auto conn = server("mysql");
  const std::string name = unique_name("lumio_it_a`b");
  auto created = create_database(ctx(), "  " + name + " ", conn);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->kind, "exec");
  EXPECT_EQ(created->statement, "CREATE DATABASE `" + std::string("lumio_it_a``b") + name.substr(12) + "`");
  EXPECT_TRUE(has_database(conn, name));

  auto twice = create_database(ctx(), name, conn);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ErrorKind::Statement);

  int released = 0;
  auto dropped = drop_database(ctx(), name, conn, [&] {
    ++released;
    return Status{};
  });
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(has_database(conn, name));

  EXPECT_EQ(create_schema(ctx(), "", "s", conn).error().message(), "MySQL 的库与模式是同一个概念，请直接新建数据库");
}

TEST(AdminMysql, UnreachableServerIsAConnectError) {
  auto conn = server("mysql");
  conn.port = 1;  // nothing listens there
  auto r = create_database(ctx(), unique_name(), conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
  EXPECT_TRUE(r.error().message().starts_with("连接 MySQL (" + conn.host + ":1) 失败: ")) << r.error().message();
}

// Dropping the connection's own database: the session goes to "postgres",
// and the pools released first no longer hold the database open.
TEST(AdminPostgres, DropTheConfiguredDatabase) {
  const std::string name = unique_name();
  const auto conn = server("postgres", name);
  auto created = create_database(ctx(), name, conn);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->statement, "CREATE DATABASE \"" + name + "\"");

  auto held = open_pool(conn, name);
  ASSERT_TRUE(held->ping(ctx()));  // an idle session inside the database
  auto dropped = drop_database(ctx(), name, conn, [&] { return held->close(); });
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_FALSE(has_database(server("postgres"), name));

  EXPECT_EQ(drop_database(ctx(), "Template1", conn).error().message(), "Template1 是系统数据库，不能删除");
}

TEST(AdminPostgres, CreateAndDropSchema) {
  const auto conn = server("postgres", "lumio_test");
  const std::string schema = unique_name("lumio_it_s\"q");
  auto created = create_schema(ctx(), "", schema, conn);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->statement, "CREATE SCHEMA \"lumio_it_s\"\"q" + schema.substr(12) + "\"");

  auto pool = open_pool(conn, "lumio_test");
  SQLService s(*dialect_for(conn.engine), pool, "lumio_test", 1000);
  auto schemas = list_schemas(ctx(), s, "");
  ASSERT_TRUE(schemas);
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());

  // Without CASCADE a schema that holds a table stays, with the server's reason.
  ASSERT_TRUE(pool->exec(ctx(), "CREATE TABLE \"lumio_it_s\"\"q" + schema.substr(12) + "\".t (id int)"));
  auto refused = drop_schema(ctx(), " lumio_test ", schema, conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Statement);
  EXPECT_EQ(*refused.error().field("statement"), "DROP SCHEMA \"lumio_it_s\"\"q" + schema.substr(12) + "\"");

  ASSERT_TRUE(pool->exec(ctx(), "DROP TABLE \"lumio_it_s\"\"q" + schema.substr(12) + "\".t"));
  auto dropped = drop_schema(ctx(), "", schema, conn);
  ASSERT_TRUE(dropped) << dropped.error().message();
  schemas = list_schemas(ctx(), s, "");
  ASSERT_TRUE(schemas);
  EXPECT_EQ(std::find(schemas->begin(), schemas->end(), schema), schemas->end());
  (void)pool->close();

  EXPECT_EQ(drop_schema(ctx(), "", "pg_temp_1", conn).error().message(), "pg_temp_1 是系统模式，不能删除");
}

// The manager's pools of the connection are closed before the drop, so its
// own idle sessions do not keep the database in use.
TEST(AdminPostgres, DropDatabaseReleasesTheManagersPools) {
  const std::string name = unique_name();
  const auto conn = server("postgres", name);
  ASSERT_TRUE(create_database(ctx(), name, conn));
  Manager manager(nullptr, 1000);
  auto svc = manager.sql(ctx(), "", conn);
  ASSERT_TRUE(svc) << svc.error().message();
  ASSERT_TRUE(svc->handle().ping(ctx()));
  EXPECT_EQ(manager.sql_keys(), std::vector<std::string>{"9000|" + name});

  auto dropped = drop_database(ctx(), name, conn, manager, nullptr);
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_TRUE(manager.sql_keys().empty());
  EXPECT_FALSE(has_database(server("postgres"), name));
}

// Quoted, Public and PG_x are names the server would accept as new schemas,
// which could then never be dropped here: they are refused on create too.
TEST(AdminPostgres, ProtectedSchemaNamesAreNotCreated) {
  const auto conn = server("postgres", "lumio_test");
  const std::string pg_named = "PG_" + unique_name();
  auto pool = open_pool(conn, "lumio_test");
  struct Case {
    std::string given, shown;
  } cases[] = {{"Public", "Public"}, {pg_named, pg_named}, {" INFORMATION_SCHEMA ", "INFORMATION_SCHEMA"}};
  for (const auto& c : cases) {
    auto r = create_schema(ctx(), "", c.given, conn);
    EXPECT_EQ(r ? "created" : r.error().message(), c.shown + " 是系统模式，不能创建");
  }
  std::int64_t created = -1;
  ASSERT_TRUE(pool->query_row(ctx(), "SELECT COUNT(*) FROM pg_namespace WHERE nspname IN ($1, $2, $3)",
                              {"Public", pg_named, "INFORMATION_SCHEMA"})
                  .scan(created));
  EXPECT_EQ(created, 0);
  for (const auto& name : {std::string("Public"), pg_named})  // left by a failing run only
    (void)pool->exec(ctx(), "DROP SCHEMA IF EXISTS \"" + name + "\"");
  (void)pool->close();
}
