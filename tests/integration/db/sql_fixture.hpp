// One fixture schema per engine for the SQL feature tests, created under a
// unique name for each test and dropped afterwards: a MariaDB database, or a
// schema in the PostgreSQL database lumio_test. The test servers come from
// the environment that scripts/testdb.sh writes; a missing variable is a
// failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "db/dialect.hpp"
#include "db/sql_service.hpp"
#include "model/connection.hpp"
#include "sql/pool.hpp"

namespace lumio::db::itest {

using namespace std::chrono_literals;

// Each call starts a fresh 60-second limit. The helpers below call it once per statement, so the
// limit covers a single statement and not a whole test.
inline Context ctx() { return Context::background().with_timeout(60s); }

// The named variable, or "" after recording a failure that says how to fix it.
inline std::string env(const char* name) { return lumio::testing::server_env(name); }

// A saved connection to the test server of the engine ("mysql" or "postgres").
inline model::Connection server(const std::string& engine, std::string database = "") {
  // Every engine other than "mysql" takes the PostgreSQL variables, so a new engine needs its own
  // branch here.
  const std::string p = engine == "mysql" ? "LUMIO_TEST_MYSQL_" : "LUMIO_TEST_PG_";
  model::Connection c;
  c.id = 9000;
  c.name = "it-" + engine;
  c.engine = model::Engine(engine);
  c.host = env((p + "HOST").c_str());
  // atoi turns the "" of a missing variable into port 0; env has recorded the failure by then.
  c.port = std::atoi(env((p + "PORT").c_str()).c_str());
  c.username = env((p + "USER").c_str());
  c.password = env((p + "PASSWORD").c_str());
  c.database = std::move(database);
  return c;
}

// lumio_it_<pid>_<random>, unique per call.
inline std::string unique_name(const std::string& prefix = "lumio_it") {
  // Four random bytes become eight hex digits. Together with the process id they keep tests that
  // run at the same time, in one process or several, out of each other's schemas.
  auto r = rnd::bytes(4);
  std::string hex;
  // The loop variable is unsigned so that b >> 4 stays within 0 to 15. With a signed char, a byte
  // of 0x80 or more would give a negative index.
  for (unsigned char b : r.value()) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half comes first: byte 0xA7 appends kHex[10] and then kHex[7], giving "a7".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  // With the default prefix, process 4711 and bytes A7 0F E2 10 this gives lumio_it_4711_a70fe210.
  // Lower-case letters, digits and underscores mean the same name with or without quotes in
  // PostgreSQL, which folds unquoted names to lower case.
  return prefix + "_" + std::to_string(::getpid()) + "_" + hex;
}

// A pool of its own on the connection and database (never the manager's).
inline std::shared_ptr<sql::Pool> open_pool(const model::Connection& conn, const std::string& database) {
  const Dialect& d = **dialect_for(conn.engine);
  auto pool = sql::Pool::open(d.driver_name(), d.dsn(conn, database).value());
  EXPECT_TRUE(pool) << pool.error().message();
  (*pool)->set_max_open_conns(4);
  return *pool;
}

// Runs the statements in order and stops at the first failure, printing its text. ASSERT_TRUE
// returns from this function only, so a caller carries on unless it checks HasFatalFailure. When
// the caller is SetUp, gtest skips the test body but still runs TearDown.
inline void run_all(sql::Pool& pool, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    auto r = pool.exec(ctx(), s);
    ASSERT_TRUE(r) << s << "\n" << r.error().message();
  }
}

// MariaDB: a database of its own holding the fixture tables.
class MysqlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = server("mysql");
    db_ = unique_name();
    // The admin pool names no database because the test's own does not exist yet. It stays open
    // until TearDown, which uses it for the drop.
    admin_ = open_pool(conn_, "");
    ASSERT_TRUE(admin_->exec(ctx(), "CREATE DATABASE `" + db_ + "`"));
    // This pool is opened on the new database, so the fixture statements and the tests can use
    // table names without a prefix.
    pool_ = open_pool(conn_, db_);
    // The order matters: tables come before their rows and before the view that reads them. With
    // these rows open_orders holds one order, A-1, the only one with status 0. The types rows sit
    // at limits: 9007199254740992 is 2^53, up to which a double holds every integer exactly, and
    // 18446744073709551615 is the largest unsigned 64-bit value. X'C3A9' holds the UTF-8 bytes of
    // the text 'é', while X'FF00' is not valid UTF-8.
    run_all(*pool_, {
        "CREATE TABLE orders (shop_id INT NOT NULL, order_no VARCHAR(20) NOT NULL,"
        " status INT NOT NULL DEFAULT 0, note VARCHAR(100) DEFAULT '' COMMENT 'buyer''s note',"
        " amount DECIMAL(30,2) NULL, created DATETIME(3) NULL,"
        " PRIMARY KEY (shop_id, order_no), KEY idx_status (status)) COMMENT='the shop''s orders'",
        "INSERT INTO orders VALUES (1, 'A-1', 0, 'first', 10.50, '2024-05-01 08:30:00.250'),"
        " (1, 'A-2', 1, 'second', NULL, NULL), (2, 'B-1', 1, 'third', 7.00, NULL)",
        "CREATE TABLE events (id INT, payload TEXT)",
        "INSERT INTO events VALUES (1, 'x')",
        "CREATE VIEW open_orders AS SELECT shop_id, order_no FROM orders WHERE status = 0",
        "CREATE TABLE types (id INT PRIMARY KEY, big BIGINT, ubig BIGINT UNSIGNED, dec20 DECIMAL(20,4),"
        " f DOUBLE, bin VARBINARY(8), blobby BLOB, t TEXT, dt DATETIME(6), d DATE, flag TINYINT(1))",
        "INSERT INTO types VALUES (1, 9007199254740992, 18446744073709551615, 12.5000, 1.5,"
        " X'FF00', X'C3A9', 'é', '2024-05-01 08:30:00.000000', '2024-05-01', 1),"
        " (2, 9007199254740991, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
    });
    service_.emplace(*dialect_for(conn_.engine), pool_, db_, 1000);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so either pool may still be null here.
    // The test's pool is closed before the drop, so that its sessions do not hold locks on the
    // tables.
    if (pool_) (void)pool_->close();
    if (admin_) {
      // IF EXISTS lets the drop succeed when CREATE DATABASE was what failed.
      auto r = admin_->exec(ctx(), "DROP DATABASE IF EXISTS `" + db_ + "`");
      EXPECT_TRUE(r) << r.error().message();
      (void)admin_->close();
    }
  }
  // Usable only once SetUp has filled service_; dereferencing an empty optional is undefined.
  const SQLService& svc() { return *service_; }

  model::Connection conn_;
  std::string db_;
  std::shared_ptr<sql::Pool> admin_, pool_;
  std::optional<SQLService> service_;
};

// PostgreSQL: a schema of its own in the database lumio_test.
class PostgresFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDatabase = "lumio_test";

  void SetUp() override {
    conn_ = server("postgres", kDatabase);
    schema_ = unique_name();
    // One pool serves both the setup and the tests. The schema lives inside an existing database,
    // so no admin connection is needed, and statements must name the schema themselves.
    pool_ = open_pool(conn_, kDatabase);
    create_fixture(schema_);
    service_.emplace(*dialect_for(conn_.engine), pool_, kDatabase, 1000);
  }
  void TearDown() override {
    // Covers the fixture schema and each one a test added through own_schema. CASCADE is needed
    // because the schemas still hold tables, views and whatever else the test made.
    for (const auto& s : dropped_schemas_) {
      auto r = pool_->exec(ctx(), "DROP SCHEMA IF EXISTS \"" + s + "\" CASCADE");
      EXPECT_TRUE(r) << r.error().message();
    }
    (void)pool_->close();
  }
  const SQLService& svc() { return *service_; }
  // Dropped with everything in it after the test.
  void own_schema(const std::string& s) { dropped_schemas_.push_back(s); }

  void create_fixture(const std::string& s) {
    // Registered before it is created, so a setup that fails halfway is still dropped; IF EXISTS
    // covers a schema that was never made.
    own_schema(s);
    const std::string q = "\"" + s + "\".";
    // shops must exist before orders can reference it, and orders needs its rows before
    // order_totals, because a materialized view is filled when it is created: here shop 1 counts 2
    // and shop 2 counts 1. The cased table has two distinct columns, since only the quoted "ID"
    // keeps its capitals. The dec value 18446744073709551616.5 lies above the unsigned 64-bit
    // range.
    run_all(*pool_, {
        "CREATE SCHEMA \"" + s + "\"",
        "CREATE TABLE " + q + "shops (id int PRIMARY KEY, name text NOT NULL)",
        "INSERT INTO " + q + "shops VALUES (1, 'one'), (2, 'two')",
        "CREATE TABLE " + q + "orders (shop_id int NOT NULL REFERENCES " + q + "shops (id),"
        " order_no varchar(20) NOT NULL, status int NOT NULL DEFAULT 0 CHECK (status >= 0),"
        " note text DEFAULT ''::text, amount numeric(30,2), created timestamptz,"
        " CONSTRAINT orders_pkey PRIMARY KEY (shop_id, order_no), CONSTRAINT orders_note_key UNIQUE (shop_id, note))",
        "COMMENT ON TABLE " + q + "orders IS 'the shop''s orders'",
        "COMMENT ON COLUMN " + q + "orders.note IS 'buyer''s note'",
        "CREATE INDEX orders_created_idx ON " + q + "orders (created DESC)",
        "INSERT INTO " + q + "orders VALUES (1, 'A-1', 0, 'first', 10.50, '2024-05-01 08:30:00.25+08'),"
        " (1, 'A-2', 1, 'second', NULL, NULL), (2, 'B-1', 1, 'third', 7.00, NULL)",
        "CREATE TABLE " + q + "events (id int, payload text)",
        "INSERT INTO " + q + "events VALUES (1, 'x')",
        "CREATE VIEW " + q + "open_orders AS SELECT shop_id, order_no FROM " + q + "orders WHERE status = 0",
        "CREATE MATERIALIZED VIEW " + q + "order_totals AS SELECT shop_id, count(*) AS n FROM " + q +
            "orders GROUP BY shop_id",
        "CREATE TABLE " + q + "cased (id int PRIMARY KEY, \"ID\" int)",
        "CREATE TABLE " + q + "types (id int PRIMARY KEY, big bigint, dec numeric(40,4), f float8, bin bytea,"
        " ts timestamptz, d date, j jsonb, flag boolean, tags text[])",
        "INSERT INTO " + q + "types VALUES (1, 9007199254740992, 18446744073709551616.5, 1.5, '\\xff00'::bytea,"
        " '2024-05-01 00:30:00.25+00', '2024-05-01', '{\"a\": 1}', true, '{x,y}'),"
        " (2, 9007199254740991, NULL, NULL, '\\xc3a9'::bytea, NULL, NULL, NULL, NULL, NULL)",
    });
  }

  model::Connection conn_;
  std::string schema_;
  std::shared_ptr<sql::Pool> pool_;
  std::optional<SQLService> service_;
  std::vector<std::string> dropped_schemas_;
};

}  // namespace lumio::db::itest
