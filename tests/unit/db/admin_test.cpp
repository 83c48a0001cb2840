// Administration rules that need no server: protected names, name checks,
// the database an administrative session connects to, and the statements.
#include <gtest/gtest.h>

#include "db/admin.hpp"

using namespace lumio;
using namespace lumio::db;

namespace {

model::Connection conn(const char* engine, const char* database) {
  model::Connection c;
  c.engine = model::Engine(engine);
  c.database = database;
  return c;
}

}  // namespace

TEST(ProtectedNames, Databases) {
  const auto my = model::Engine::mysql();
  const auto pg = model::Engine::postgres();
  struct Case {
    model::Engine engine;
    const char* name;
    bool protected_;
  } cases[] = {
      {my, "mysql", true},  {my, "Sys", true},       {my, " INFORMATION_SCHEMA ", true}, {my, "performance_schema", true},
      {my, "postgres", false}, {my, "shop", false},  {pg, "Template1", true},            {pg, "template0", true},
      {pg, "postgres", true}, {pg, "mysql", false},  {pg, "postgres2", false},           {model::Engine::redis(), "sys", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_database(c.engine, c.name), c.protected_) << c.name;

  auto st = check_droppable_database(my, "Sys");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Sys 是系统数据库，不能删除");
  EXPECT_TRUE(check_droppable_database(pg, "shop"));
}

TEST(ProtectedNames, Schemas) {
  struct Case {
    const char* name;
    bool protected_;
  } cases[] = {{"public", true},   {"PUBLIC", true},      {"information_schema", true}, {"pg_temp_1", true},
               {"PG_catalog", true}, {"pg", false},       {"app", false},               {"publicx", false}};
  for (const auto& c : cases) EXPECT_EQ(is_protected_schema(c.name), c.protected_) << c.name;
  EXPECT_EQ(check_droppable_schema("pg_temp_1").error().message(), "pg_temp_1 是系统模式，不能删除");
  // Quoted, Public and PG_x are new names to the server; once created they
  // could never be dropped here, so they are not created either.
  EXPECT_EQ(check_creatable_schema("Public").error().message(), "Public 是系统模式，不能创建");
  EXPECT_TRUE(check_creatable_schema("publicx"));
}

TEST(ValidateObjectName, EmptyLongAndTrimmed) {
  std::string cjk64;
  for (int i = 0; i < 64; ++i) cjk64 += "库";
  EXPECT_EQ(*validate_object_name("数据库", "  shop \t"), "shop");
  EXPECT_EQ(*validate_object_name("数据库", cjk64), cjk64);
  EXPECT_EQ(validate_object_name("数据库", cjk64 + "x").error().message(), "数据库名过长（最多 64 个字符）");
  EXPECT_EQ(validate_object_name("模式", std::string(65, 'a')).error().message(), "模式名过长（最多 64 个字符）");
  EXPECT_EQ(validate_object_name("模式", " \n ").error().message(), "模式名不能为空");
  EXPECT_EQ(*validate_object_name("数据库", "a`b\"c"), "a`b\"c");
}

TEST(AdminDatabase, ConnectsAwayFromTheTarget) {
  struct Case {
    const char* engine;
    const char* configured;
    const char* target;
    const char* want;
  } cases[] = {
      {"mysql", "", "shop", ""},           {"mysql", " app ", "shop", "app"},      {"mysql", "shop", "shop", ""},
      {"postgres", "", "shop", "postgres"}, {"postgres", "postgres", "postgres", "template1"},
      {"postgres", "app", "app", "postgres"}, {"postgres", "app", "shop", "app"}, {"postgres", "", "postgres", "template1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin_database(c.target, conn(c.engine, c.configured)), c.want) << c.engine << "/" << c.configured;
}

TEST(SchemaTarget, PostgresOnly) {
  auto d = schema_target("  ", conn("postgres", ""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first->engine(), model::Engine::postgres());
  EXPECT_EQ(d->second, "postgres");
  EXPECT_EQ(schema_target("", conn("postgres", " app "))->second, "app");
  EXPECT_EQ(schema_target(" other ", conn("postgres", "app"))->second, "other");
  EXPECT_EQ(schema_target("", conn("mysql", "")).error().message(), "MySQL 的库与模式是同一个概念，请直接新建数据库");
  EXPECT_EQ(schema_target("", conn("redis", "")).error().message(), "Redis 的库与模式是同一个概念，请直接新建数据库");
}

TEST(AdminStatements, QuotedNamesAndEarlyRefusals) {
  const Dialect& my = **dialect_for(model::Engine::mysql());
  const Dialect& pg = **dialect_for(model::Engine::postgres());
  EXPECT_EQ(build_create_database(my, "a`b"), "CREATE DATABASE `a``b`");
  EXPECT_EQ(build_drop_database(my, "shop"), "DROP DATABASE `shop`");
  EXPECT_EQ(build_create_schema(pg, "s\"x"), "CREATE SCHEMA \"s\"\"x\"");
  EXPECT_EQ(build_drop_schema(pg, "app"), "DROP SCHEMA \"app\"");

  // Refusals come before any pool is released or any server is dialled:
  // the connection points nowhere and the release hook must stay unused.
  auto ctx = Context::background();
  auto nowhere = conn("mysql", "");
  nowhere.host = "192.0.2.1";
  bool released = false;
  auto release = [&] {
    released = true;
    return Status{};
  };
  EXPECT_EQ(drop_database(ctx, " Sys ", nowhere, release).error().message(), "Sys 是系统数据库，不能删除");
  EXPECT_EQ(drop_database(ctx, "", nowhere, release).error().message(), "数据库名不能为空");
  EXPECT_FALSE(released);
  EXPECT_EQ(create_schema(ctx, "", "s", nowhere).error().message(), "MySQL 的库与模式是同一个概念，请直接新建数据库");
  EXPECT_EQ(drop_schema(ctx, "", "PUBLIC", conn("postgres", "")).error().message(), "PUBLIC 是系统模式，不能删除");
  auto pg_nowhere = conn("postgres", "");
  pg_nowhere.host = "192.0.2.1";
  EXPECT_EQ(create_schema(ctx, "", " PG_x ", pg_nowhere).error().message(), "PG_x 是系统模式，不能创建");
  EXPECT_EQ(create_schema(ctx, "", "Public", pg_nowhere).error().message(), "Public 是系统模式，不能创建");
  EXPECT_EQ(create_database(ctx, "x", conn("redis", "")).error().message(), "Redis 不支持 SQL 方言");
}
