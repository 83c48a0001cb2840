#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/address.hpp"
#include "db/dialect.hpp"
#include "sql/drivers/mysql_dsn.hpp"

using namespace lumio;
using namespace lumio::db;

namespace {

const Dialect& mysql() { return **dialect_for(model::Engine::mysql()); }
const Dialect& postgres() { return **dialect_for(model::Engine::postgres()); }

model::Connection conn(std::string engine, std::string host, int port) {
  model::Connection c;
  c.engine = model::Engine(std::move(engine));
  c.host = std::move(host);
  c.port = port;
  return c;
}

}  // namespace

TEST(Dialect, ForEngine) {
  EXPECT_EQ(mysql().engine(), model::Engine::mysql());
  EXPECT_EQ(mysql().driver_name(), "mysql");
  EXPECT_EQ(postgres().engine(), model::Engine::postgres());
  auto redis = dialect_for(model::Engine::redis());
  ASSERT_FALSE(redis);
  EXPECT_EQ(redis.error().message(), "Redis 不支持 SQL 方言");
  EXPECT_EQ(dialect_for(model::Engine("oracle")).error().message(), "oracle 不支持 SQL 方言");
}

TEST(Dialect, QuotePlaceholderSchemaQualified) {
  EXPECT_EQ(mysql().quote("a`b"), "`a``b`");
  EXPECT_EQ(mysql().quote("订单 \"x\""), "`订单 \"x\"`");
  EXPECT_EQ(postgres().quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(postgres().quote("it`s"), "\"it`s\"");
  EXPECT_EQ(mysql().placeholder(3), "?");
  EXPECT_EQ(postgres().placeholder(3), "$3");
  EXPECT_EQ(postgres().placeholder(12), "$12");

  struct Case {
    const Dialect* d;
    TableRef ref;
    std::string schema, qualified;
  } cases[] = {
      {&mysql(), {"shop", "", "orders"}, "shop", "`shop`.`orders`"},
      {&mysql(), {"shop", " logs ", "orders"}, "logs", "`logs`.`orders`"},
      {&mysql(), {" ", "", " t "}, "", "` t `"},
      {&postgres(), {"shop", "", "orders"}, "public", "\"public\".\"orders\""},
      {&postgres(), {"shop", " sales\t", "o\"x"}, "sales", "\"sales\".\"o\"\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d->schema_of(c.ref), c.schema) << c.qualified;
    EXPECT_EQ(qualified(*c.d, c.ref), c.qualified);
  }
}

TEST(Dialect, DefaultDatabase) {
  auto c = conn("postgres", "h", 0);
  EXPECT_EQ(postgres().default_database(c), "postgres");
  EXPECT_EQ(mysql().default_database(c), "");
  c.database = " shop ";
  EXPECT_EQ(postgres().default_database(c), "shop");
  EXPECT_EQ(mysql().default_database(c), "shop");
}

TEST(Dialect, PostgresDsn) {
  auto c = conn("postgres", " ::1 ", 0);
  // No user, no password: user postgres and no password part.
  EXPECT_EQ(*postgres().dsn(c, ""),
            "postgres://postgres@[::1]:5432/postgres?application_name=lumio&connect_timeout=10&sslmode=disable");

  c.host = "db";
  c.port = 6543;
  c.username = " app user ";
  c.password = "p@ss:/ w+rd%";
  c.database = " saved ";
  c.params = {{"sslmode", "require"}, {"application_name", "mine"}, {"search_path", "a,b c"}, {"empty", " "}};
  EXPECT_EQ(*postgres().dsn(c, ""),
            "postgres://app%20user:p%40ss%3A%2F%20w%2Brd%25@db:6543/saved"
            "?application_name=mine&connect_timeout=10&search_path=a%2Cb%20c&sslmode=require");
  // The database argument wins over the saved one, trimmed.
  EXPECT_EQ(*postgres().dsn(c, " 库/x "),
            "postgres://app%20user:p%40ss%3A%2F%20w%2Brd%25@db:6543/%E5%BA%93%2Fx"
            "?application_name=mine&connect_timeout=10&search_path=a%2Cb%20c&sslmode=require");
  // A saved sslmode without a value removes the default and is not passed on.
  c.params = {{"sslmode", ""}};
  EXPECT_EQ(*postgres().dsn(c, "d"),
            "postgres://app%20user:p%40ss%3A%2F%20w%2Brd%25@db:6543/d?application_name=lumio&connect_timeout=10");
}

TEST(Dialect, MysqlDsn) {
  auto c = conn("mysql", "", 0);
  EXPECT_EQ(*mysql().dsn(c, ""), "mysql://127.0.0.1:3306/?timeout=10s");

  c.host = "10.0.0.5";
  c.username = " root ";
  c.password = " s@cr:t ";
  c.database = "saved";  // the argument alone decides
  c.params = {{"collation", "utf8mb4_bin"}, {"charset", "utf8mb4"}, {"sql_mode", ""}};
  EXPECT_EQ(*mysql().dsn(c, " shop "),
            "mysql://root:%20s%40cr%3At%20@10.0.0.5:3306/shop?charset=utf8mb4&collation=utf8mb4_bin&timeout=10s");
  EXPECT_EQ(*mysql().dsn(c, ""),
            "mysql://root:%20s%40cr%3At%20@10.0.0.5:3306/?charset=utf8mb4&collation=utf8mb4_bin&timeout=10s");
}

TEST(Dialect, MysqlDsnReadsBackInTheDriver) {
  auto c = conn("mysql", "fe80::1", 3307);
  c.username = "us:er@x";
  c.password = "p@ss/w:rd?&=%+ 密码";
  c.params = {{"charset", "utf8mb4"}, {"sql_mode", "ANSI"}};
  auto parsed = sql::drivers::parse_mysql_dsn(*mysql().dsn(c, "库 a/b?"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->address, "[fe80::1]:3307");
  EXPECT_EQ(parsed->user, "us:er@x");
  EXPECT_EQ(parsed->password, c.password);
  EXPECT_EQ(parsed->database, "库 a/b?");
  EXPECT_EQ(parsed->charset, "utf8mb4");
  EXPECT_EQ(parsed->dial_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(parsed->local_time);
  ASSERT_EQ(parsed->variables.size(), 1u);
  EXPECT_EQ(parsed->variables[0], (std::pair<std::string, std::string>{"sql_mode", "ANSI"}));
}

TEST(HostPort, DefaultsAndBrackets) {
  struct Case {
    model::Connection c;
    std::string want;
  } cases[] = {
      {conn("redis", "::1", 0), "[::1]:6379"},
      {conn("redis", "[::1]", 0), "[::1]:6379"},
      {conn("mysql", " [2001:db8::5] ", 3307), "[2001:db8::5]:3307"},
      {conn("postgres", "[]", 0), "127.0.0.1:5432"},
      {conn("redis", "", 0), "127.0.0.1:6379"},
      {conn("mysql", "  ", -1), "127.0.0.1:3306"},
      {conn("postgres", " db.example ", 15432), "db.example:15432"},
      {conn("oracle", "h", 0), "h:0"},
      {conn("postgres", "fe80::1%eth0", 5432), "[fe80::1%eth0]:5432"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_port(c.c), c.want);
}

TEST(Records, JsonOmitsEmptyMembers) {
  EXPECT_EQ(nlohmann::ordered_json(Database{"shop", "", "", 0, 0}).dump(), R"J({"name":"shop"})J");
  EXPECT_EQ(nlohmann::ordered_json(Database{"db0", "o", "utf8", 3, 12}).dump(),
            R"J({"name":"db0","owner":"o","charset":"utf8","index":3,"key_count":12})J");
  EXPECT_EQ(nlohmann::ordered_json(Table{"t", "public", "table", 0, "", ""}).dump(),
            R"J({"name":"t","schema":"public","type":"table","rows":0})J");
  EXPECT_EQ(nlohmann::ordered_json(Table{"t", "s", "table", 5, "InnoDB", "备注"}).dump(),
            R"J({"name":"t","schema":"s","type":"table","rows":5,"engine":"InnoDB","comment":"备注"})J");
  EXPECT_EQ(nlohmann::ordered_json(Column{"id", "int(11)", false, "", "", true, 1}).dump(),
            R"J({"name":"id","data_type":"int(11)","nullable":false,"primary_key":true,"position":1})J");
  EXPECT_EQ(nlohmann::ordered_json(Column{"c", "text", true, "'x'", "n", false, 2}).dump(),
            R"J({"name":"c","data_type":"text","nullable":true,"default":"'x'","comment":"n","primary_key":false,"position":2})J");
  EXPECT_EQ(nlohmann::ordered_json(ViewDefinition{"v", "public", "view", ""}).dump(),
            R"J({"name":"v","schema":"public","type":"view","definition":""})J");
}

TEST(Records, QualifiedName) {
  EXPECT_EQ((TableRef{"d", "", "t"}).qualified_name(), "d.t");
  EXPECT_EQ((TableRef{"shop", "public", "orders"}).qualified_name(), "shop.public.orders");
  EXPECT_EQ((TableRef{"", "public", "orders"}).qualified_name(), "public.orders");
  EXPECT_EQ((TableRef{"", "", "orders"}).qualified_name(), "orders");
  EXPECT_EQ((TableRef{" d", "", "t "}).qualified_name(), " d.t ");
}

// IPv6 hosts, typed with brackets or without, reach libpq as the bare
// address: the URI is what the driver parses, so it is read back with libpq.
TEST(Dialect, PostgresDsnCarriesIpv6Hosts) {
  struct Case {
    std::string host, uri_address, libpq_host;
  } cases[] = {
      {"::1", "[::1]:5432", "::1"},
      {"[::1]", "[::1]:5432", "::1"},
      {" [::1] ", "[::1]:5432", "::1"},
      {"fe80::1%eth0", "[fe80::1%25eth0]:5432", "fe80::1%eth0"},
      {"db.example", "db.example:5432", "db.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string dsn = *postgres().dsn(conn("postgres", c.host, 0), "");
    EXPECT_EQ(dsn, "postgres://postgres@" + c.uri_address +
                       "/postgres?application_name=lumio&connect_timeout=10&sslmode=disable");
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    ASSERT_NE(opts, nullptr) << err;
    std::map<std::string, std::string> got;
    for (auto* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    EXPECT_EQ(got["host"], c.libpq_host);
    EXPECT_EQ(got["port"], "5432");
  }
}

TEST(Dialect, MysqlDsnCarriesIpv6Hosts) {
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto parsed = sql::drivers::parse_mysql_dsn(*mysql().dsn(conn("mysql", host, 0), ""));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->address, "[::1]:3306");
    auto split = sql::drivers::split_mysql_address(parsed->address);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "::1");
  }
}
