/*
 * Tests how connection settings are parsed, normalised and shown. Engine names are resolved
 * through aliases; raw input is decoded from JSON without range checks and then corrected in place
 * by normalize(), which returns the engine or the first refusal. Stored connections are checked
 * for their derived address and database and for a JSON view in which secrets appear only as
 * flags. Refusal messages and JSON dumps are mostly compared in full, so wording and member order
 * are part of what is pinned.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/connection.hpp"
#include "model/engine.hpp"

using namespace lumio;
using namespace lumio::model;

// Outer blanks and letter case are ignored before the alias lookup, so " MARIADB\t" gives mysql.
// Blanks inside the name stay, which is why "my sql" is refused.
TEST(ParseEngine, AliasesAndRefusal) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"mysql", "mysql"},       {"MariaDB", "mysql"},     {" MARIADB\t", "mysql"},
      {"postgres", "postgres"}, {" PostgreSQL ", "postgres"}, {"pg", "postgres"},
      {"PgSQL", "postgres"},    {"redis", "redis"},       {"REDIS\n", "redis"},
      {"mongo", ""},            {"", ""},                 {"my sql", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_engine(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      // Inserting c.in unescaped works because no refused input in the table holds a character
      // that quoting would change; the escaped form is checked after the loop.
      EXPECT_EQ(got.error().message(),
                "不支持的数据库类型 \"" + c.in + "\"，可选 postgres | mysql | redis");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->value(), c.want);
    }
  }
  // The refusal quotes the text as received, blanks and escapes included.
  EXPECT_EQ(parse_engine(" mongo\n").error().message(),
            "不支持的数据库类型 \" mongo\\n\"，可选 postgres | mysql | redis");
}

TEST(Engine, Table) {
  EXPECT_EQ(Engine::mysql().display_name(), "MySQL");
  EXPECT_EQ(Engine::postgres().display_name(), "PostgreSQL");
  EXPECT_EQ(Engine::redis().display_name(), "Redis");
  // An Engine can hold a name outside the known set: it then displays that name as given and has 0
  // as its default port.
  EXPECT_EQ(Engine("oracle").display_name(), "oracle");
  EXPECT_EQ(Engine::mysql().default_port(), 3306);
  EXPECT_EQ(Engine::postgres().default_port(), 5432);
  EXPECT_EQ(Engine::redis().default_port(), 6379);
  EXPECT_EQ(Engine("oracle").default_port(), 0);
  EXPECT_TRUE(Engine::mysql().is_sql() && Engine::postgres().is_sql() && !Engine::redis().is_sql());
  EXPECT_TRUE(Engine::redis().is_redis() && !Engine::mysql().is_redis());
  // Constructing an Engine does not normalise the text, so validity needs the exact lower-case
  // name; case and aliases are handled by parse_engine alone.
  EXPECT_FALSE(Engine("MySQL").valid());
  EXPECT_FALSE(Engine().valid());
}

namespace {

// Port 0 stands for "not given" and lets normalize() fill in the engine's default.
ConnectionInput input(std::string name, std::string engine, std::int64_t port = 0) {
  ConnectionInput in;
  in.name = std::move(name);
  in.engine = std::move(engine);
  in.port = port;
  return in;
}

// Works on whole strings because a character such as 库 takes three bytes, which std::string's
// repeating constructor cannot express.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Inputs with several faults pin the order of the checks: name present, name length, engine, then
// port. The first case breaks three rules and must report the empty name.
TEST(Normalize, RefusalsInOrder) {
  struct Case {
    ConnectionInput in;
    std::string want;
  } cases[] = {
      {input("  ", "mongo", -1), "连接名称不能为空"},
      {input(repeat("库", 65), "mysql"), "连接名称不能超过 64 个字符"},
      {input("a", "mongo", -1), "不支持的数据库类型 \"mongo\"，可选 postgres | mysql | redis"},
      {input("a", "redis", -1), "端口 -1 超出有效范围 0-65535"},
      {input("a", "redis", 70000), "端口 70000 超出有效范围 0-65535"},
      {input("a", "redis", 65536), "端口 65536 超出有效范围 0-65535"},
  };
  // The reference is not const because normalize() modifies the input it is called on.
  for (auto& c : cases) {
    auto got = c.in.normalize();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Normalize, TrimsDefaultsAndRebuildsParams) {
  // Trimming has to come before the length check: with its two outer spaces the name has 66 code
  // points, and only the trimmed 64 fit the limit.
  ConnectionInput in = input(" " + repeat("库", 64) + " ", " PG ", 0);
  in.host = "  ";
  in.username = " root ";
  // The password is kept exactly as typed, since blanks may belong to it; the surrounding text
  // fields are trimmed.
  in.password = " secret ";
  in.database = "\tshop\n";
  in.description = " note ";
  // Names and values are both trimmed, and entries whose name is then empty are dropped, so three
  // entries become one.
  in.params = {{" sslmode ", " disable "}, {"  ", "x"}, {"", "y"}};
  auto got = in.normalize();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->value(), "postgres");
  EXPECT_EQ(in.engine, "postgres");
  EXPECT_EQ(in.name, repeat("库", 64));  // 192 bytes, 64 code points
  EXPECT_EQ(in.host, "127.0.0.1");
  EXPECT_EQ(in.port, 5432);
  EXPECT_EQ(in.username, "root");
  EXPECT_EQ(in.password, " secret ");
  EXPECT_EQ(in.database, "shop");
  EXPECT_EQ(in.description, "note");
  // The extra parentheses stop the macro from splitting the braced list at its comma.
  EXPECT_EQ(in.params, (Params{{"sslmode", "disable"}}));

  for (auto [engine, want] : {std::pair{"redis", 6379}, {"mysql", 3306}}) {
    ConnectionInput r = input("r", engine, 0);
    ASSERT_TRUE(r.normalize());
    EXPECT_EQ(r.port, want);
  }
  // The highest valid port passes and is not replaced by the default.
  ConnectionInput explicit_port = input("p", "redis", 65535);
  ASSERT_TRUE(explicit_port.normalize());
  EXPECT_EQ(explicit_port.port, 65535);
}

// A port of zero or below falls back to the engine's default, so -5 with mysql gives 3306; oracle
// has none and keeps 0. IPv6 hosts get brackets, because their own colons would run into the port.
TEST(Connection, AddrAndEffectiveDatabase) {
  struct Case {
    std::string engine, host;
    int port;
    std::string want;
  } cases[] = {
      {"postgres", "::1", 5432, "[::1]:5432"},
      {"redis", "::1", 0, "[::1]:6379"},
      {"postgres", "[::1]", 0, "[::1]:5432"},  // typed with brackets: bracketed once
      {"mysql", "db.local", -5, "db.local:3306"},
      {"mysql", "10.0.0.1", 3307, "10.0.0.1:3307"},
      {"oracle", "h", 0, "h:0"},
      {"mysql", " h ", 1, " h :1"},  // used as stored; dialling trims
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.engine = Engine(c.engine);
    conn.host = c.host;
    conn.port = c.port;
    EXPECT_EQ(conn.addr(), c.want);
  }
  Connection conn;
  conn.database = " shop\t";
  EXPECT_EQ(conn.effective_database(), "shop");
}

TEST(Connection, ViewHidesPasswordAndDefaultsPort) {
  Connection conn;
  conn.id = 7;
  conn.name = "本地";
  conn.engine = Engine::redis();
  conn.host = "127.0.0.1";
  conn.port = 0;
  conn.password = "";
  conn.created_at = fmtx::Timestamp{1700000000, 0, 8 * 3600};
  conn.updated_at = fmtx::Timestamp{1700000000, 120000000, 0};

  nlohmann::ordered_json j = conn.view();
  // The unset port shows as 6379. Both timestamps hold the same second but print in their own
  // offsets, and the fraction loses trailing zeros: 120000000 ns becomes .12, while zero is left
  // out.
  EXPECT_EQ(j.dump(),
            R"({"id":7,"name":"本地","engine":"redis","host":"127.0.0.1","port":6379,"username":"",)"
            R"("database":"","params":{},"description":"","has_password":false,)"
            R"("tls":{"mode":"off","ca_cert":"","client_cert":"","has_client_key":false},)"
            R"("ssh":{"enabled":false,"host":"","port":22,"user":"","auth":"password","has_password":false,)"
            R"("has_private_key":false,"has_passphrase":false,"host_key":""},)"
            R"("created_at":"2023-11-15T06:13:20+08:00","updated_at":"2023-11-14T22:13:20.12Z"})");

  conn.password = "s3cret";
  conn.params = {{"sslmode", "require"}};
  // The client key contains the password's text, so the single search for it below catches a leak
  // of either one.
  conn.tls = {tls::Mode::VerifyFull, "CA", "CERT", "k3y-s3cret"};
  j = conn.view();
  EXPECT_TRUE(j["has_password"].get<bool>());
  EXPECT_EQ(j["params"].dump(), R"({"sslmode":"require"})");
  EXPECT_EQ(j["tls"].dump(), R"({"mode":"verify-full","ca_cert":"CA","client_cert":"CERT","has_client_key":true})");
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);

  // The tunnel's secrets show only as flags.
  conn.ssh = SshTunnel{true, "bastion", 2222, "ops", kSshAuthKey, "pw-1", "KEY-TEXT", "phrase-2", "SHA256:x"};
  j = conn.view();
  EXPECT_EQ(j["ssh"].dump(),
            R"({"enabled":true,"host":"bastion","port":2222,"user":"ops","auth":"key","has_password":true,)"
            R"("has_private_key":true,"has_passphrase":true,"host_key":"SHA256:x"})");
  for (const char* secret : {"pw-1", "KEY-TEXT", "phrase-2"}) EXPECT_EQ(j.dump().find(secret), std::string::npos);
}

// A null counts as empty rather than as a type error: the password is accepted, and parameter n
// stays with an empty value. Unknown members such as extra are ignored.
TEST(ConnectionInput, FromJson) {
  auto in = connection_input_from_json(nlohmann::json::parse(
      R"({"name":"a","engine":"pg","port":5433,"password":null,"params":{"k":"v","n":null},"extra":[1]})"));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->name, "a");
  EXPECT_EQ(in->port, 5433);
  EXPECT_EQ(in->params, (Params{{"k", "v"}, {"n", ""}}));

  // Types are not converted: a numeric string, a fraction, a numeric name or parameter and an
  // array in place of an object all fail. The last port is 2^64 - 1, which does not fit a signed
  // 64-bit integer.
  for (const char* bad : {R"([1])", R"({"port":"5432"})", R"({"port":1.5})", R"({"name":3})",
                          R"({"params":{"k":1}})", R"({"params":[]})", R"({"port":18446744073709551615})"}) {
    EXPECT_FALSE(connection_input_from_json(nlohmann::json::parse(bad))) << bad;
  }
  // Decoding only checks the type; a port out of range passes here and is refused later by
  // normalize().
  auto neg = connection_input_from_json(nlohmann::json::parse(R"({"port":-1})"));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->port, -1);
}
