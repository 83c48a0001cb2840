#include "config/config.hpp"

#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "config/paths.hpp"
#include "temp_dir.hpp"

using namespace lumio;
using lumio::testing::ScopedCwd;
using lumio::testing::TempDir;

namespace {

Result<config::Loaded> load_text(const TempDir& dir, const std::string& content) {
  return config::load(dir.write("main.toml", content));
}

}  // namespace

TEST(ConfigLoad, EmptyFileGivesDefaults) {
  TempDir dir;
  auto got = load_text(dir, "");
  ASSERT_TRUE(got) << got.error().message();
  const auto& c = got->config;
  EXPECT_EQ(c.server.listen, "0.0.0.0:8888");
  EXPECT_EQ(c.server.max_body_mb, 8);
  EXPECT_EQ(c.server.max_upload_mb, 32);
  EXPECT_EQ(c.server.cors_origins, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.server.allow_write_sql);
  EXPECT_EQ(c.server.query_timeout, 30);
  EXPECT_EQ(c.server.max_rows, 5000);
  EXPECT_EQ(c.server.data_dir, "data");
  EXPECT_EQ(c.server.static_dir, "");
  EXPECT_EQ(c.server.max_connections, 512);
  EXPECT_EQ(c.server.max_client_connections, 128);
  EXPECT_EQ(c.server.max_client_pending, 32);
  EXPECT_EQ(c.auth.password, "");
  EXPECT_EQ(c.auth.token_ttl, 24);
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(c.log.format, "text");
  EXPECT_EQ(c.path, dir.file("main.toml"));
  EXPECT_EQ(c.dir, dir.path());
  EXPECT_TRUE(got->warnings.empty());
}

TEST(ConfigLoad, TemplateLoadsAsTheDefaultsWithoutWarnings) {
  TempDir dir;
  auto got = load_text(dir, std::string(assets::config_template()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_EQ(got->config.server.listen, "0.0.0.0:8888");
  EXPECT_EQ(got->config.server.cors_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(got->config.log.file, "");
  EXPECT_TRUE(got->config.password_unset());
}

TEST(ConfigLoad, NormalisationTable) {
  struct Case {
    const char* name;
    const char* toml;
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"level DEBUG with a blank", "[log]\nlevel = \"DEBUG \"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.log.level, "debug");
         EXPECT_EQ(c.log.format, "text");
         EXPECT_EQ(c.server.max_rows, 5000);
       }},
      {"zero and negative numbers fall back",
       "[server]\nmax_rows = 0\nquery_timeout = -5\nmax_body_mb = 0\nmax_upload_mb = -1\nmax_connections = 0\n"
       "max_client_connections = -1\nmax_client_pending = 0\n[auth]\ntoken_ttl = 0\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.server.max_connections, 512);
         EXPECT_EQ(c.server.max_client_connections, 128);
         EXPECT_EQ(c.server.max_client_pending, 32);
         EXPECT_EQ(c.server.max_rows, 5000);
         EXPECT_EQ(c.server.query_timeout, 30);
         EXPECT_EQ(c.server.max_body_mb, 8);
         EXPECT_EQ(c.server.max_upload_mb, 32);
         EXPECT_EQ(c.auth.token_ttl, 24);
       }},
      {"blank listen and data_dir fall back", "[server]\nlisten = \"  \"\ndata_dir = \"\\t\"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.server.listen, "0.0.0.0:8888");
         EXPECT_EQ(c.server.data_dir, "data");
       }},
      {"non-blank listen and data_dir kept untrimmed", "[server]\nlisten = \" 127.0.0.1:9 \"\ndata_dir = \" d \"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.server.listen, " 127.0.0.1:9 ");
         EXPECT_EQ(c.server.data_dir, " d ");
         EXPECT_EQ(c.meta_db_path(), " d /lumio.db");
       }},
      {"password and secret used exactly", "[auth]\npassword = \" pw \"\nsecret = \" s\"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.auth.password, " pw ");
         EXPECT_EQ(c.auth.secret, " s");
         EXPECT_FALSE(c.password_unset());
       }},
      {"blank password counts as unset", "[auth]\npassword = \"  \"\n",
       [](const config::Config& c) { EXPECT_TRUE(c.password_unset()); }},
      {"empty level and format take defaults", "[log]\nlevel = \"\"\nformat = \"\"\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.log.level, "info");
         EXPECT_EQ(c.log.format, "text");
       }},
      {"format JSON", "[log]\nformat = \" JSON\"\n", [](const config::Config& c) { EXPECT_EQ(c.log.format, "json"); }},
      {"explicit empty cors list stays empty", "[server]\ncors_origins = []\n",
       [](const config::Config& c) { EXPECT_TRUE(c.server.cors_origins.empty()); }},
      {"largest values and ports at the edges",
       "[server]\nlisten = \"[::1]:65535\"\nquery_timeout = 31536000\nmax_body_mb = 1048576\nmax_upload_mb = 1048576\n"
       "max_connections = 65536\nmax_client_connections = 65536\nmax_client_pending = 65536\n"
       "[auth]\ntoken_ttl = 8760\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.server.max_connections, 65536);
         EXPECT_EQ(c.server.max_client_connections, 65536);
         EXPECT_EQ(c.server.max_client_pending, 65536);
         EXPECT_EQ(c.server.listen, "[::1]:65535");
         EXPECT_EQ(c.query_timeout(), std::chrono::seconds(31536000));
         EXPECT_EQ(c.max_body_bytes(), std::int64_t{1} << 40);
         EXPECT_EQ(c.max_upload_bytes(), std::int64_t{1} << 40);
         EXPECT_EQ(c.auth.token_ttl, 8760);
       }},
      {"ports the listener judges itself", "[server]\nlisten = \"127.0.0.1:00080\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.server.listen, "127.0.0.1:00080"); }},
      {"a named service port", "[server]\nlisten = \"localhost:http\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.server.listen, "localhost:http"); }},
      {"port zero picks a free port", "[server]\nlisten = \"127.0.0.1:0\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.server.listen, "127.0.0.1:0"); }},
      {"values of every type", "[server]\nallow_write_sql = false\nmax_rows = 9007199254740993\nstatic_dir = \"web\"\n",
       [](const config::Config& c) {
         EXPECT_FALSE(c.server.allow_write_sql);
         EXPECT_EQ(c.server.max_rows, 9007199254740993LL);
         EXPECT_EQ(c.server.static_dir, "web");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto got = load_text(dir, tc.toml);
    ASSERT_TRUE(got) << got.error().message();
    tc.check(got->config);
  }
}

TEST(ConfigLoad, ErrorTable) {
  struct Case {
    const char* toml;
    std::string want;  // exact message, or the prefix when ending in "…"
  } cases[] = {
      {"[log]\nlevel = \"verbose\"\n", "配置 [log] level=\"verbose\" 无效，可选 debug | info | warn | error"},
      {"[log]\nformat = \"xml\"\n", "配置 [log] format=\"xml\" 无效，可选 text | json"},
      {"[log]\nformat = \"xml\"\nlevel = \"loud\"\n", "配置 [log] level=\"loud\" 无效，可选 debug | info | warn | error"},
      {"[log]\nlevel = \"  \"\n", "配置 [log] level=\"\" 无效，可选 debug | info | warn | error"},
      {"[server]\nmax_rows = \"100\"\n", "解析配置文件 {path} 失败: toml: line 2 (last key \"server.max_rows\"): …"},
      {"[server]\nallow_write_sql = 1\n", "解析配置文件 {path} 失败: …"},
      {"[server]\ncors_origins = \"*\"\n", "解析配置文件 {path} 失败: …"},
      {"[server]\ncors_origins = [\"a\", 1]\n", "解析配置文件 {path} 失败: …"},
      {"[server]\nmax_body_mb = 8.0\n", "解析配置文件 {path} 失败: …"},
      {"server = 1\n", "解析配置文件 {path} 失败: …"},
      {"[server\nlisten = 1\n", "解析配置文件 {path} 失败: toml: line 1: …"},
      {"[server]\nlisten = \"a\"\nlisten = \"b\"\n", "解析配置文件 {path} 失败: …"},
      // Numbers past what the service can represent.
      {"[server]\nquery_timeout = 9223372036854775807\n",
       "配置 [server] query_timeout=9223372036854775807 超出范围，最大 31536000（秒）"},
      {"[server]\nquery_timeout = 31536001\n", "配置 [server] query_timeout=31536001 超出范围，最大 31536000（秒）"},
      {"[server]\nmax_body_mb = 8796093022208\n", "配置 [server] max_body_mb=8796093022208 超出范围，最大 1048576（MB）"},
      {"[server]\nmax_upload_mb = 1048577\n", "配置 [server] max_upload_mb=1048577 超出范围，最大 1048576（MB）"},
      {"[server]\nmax_connections = 65537\n", "配置 [server] max_connections=65537 超出范围，最大 65536"},
      {"[server]\nmax_client_connections = 9223372036854775807\n",
       "配置 [server] max_client_connections=9223372036854775807 超出范围，最大 65536"},
      {"[server]\nmax_client_pending = 100000\n", "配置 [server] max_client_pending=100000 超出范围，最大 65536"},
      {"[auth]\ntoken_ttl = 9223372036854775807\n", "配置 [auth] token_ttl=9223372036854775807 超出范围，最大 8760（小时）"},
      // A numeric port must fit 16 bits.
      {"[server]\nlisten = \"0.0.0.0:99999\"\n", "配置 [server] listen=\"0.0.0.0:99999\" 无效：端口须在 0 到 65535 之间"},
      {"[server]\nlisten = \":65536\"\n", "配置 [server] listen=\":65536\" 无效：端口须在 0 到 65535 之间"},
      {"[server]\nlisten = \"[::1]:123456\"\n", "配置 [server] listen=\"[::1]:123456\" 无效：端口须在 0 到 65535 之间"},
      {"[server]\nlisten = \"127.0.0.1:-1\"\n", "配置 [server] listen=\"127.0.0.1:-1\" 无效：端口须在 0 到 65535 之间"},
      {"[server]\nlisten = \"127.0.0.1:18446744073709551617\"\n",
       "配置 [server] listen=\"127.0.0.1:18446744073709551617\" 无效：端口须在 0 到 65535 之间"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    TempDir dir;
    auto got = load_text(dir, tc.toml);
    ASSERT_FALSE(got);
    std::string want = tc.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, dir.file("main.toml"));
    const std::string ellipsis = "…";
    if (want.ends_with(ellipsis)) {
      want.resize(want.size() - ellipsis.size());
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
    EXPECT_FALSE(got.error().is(ErrorKind::ConfigNotFound));
  }
}

TEST(ConfigLoad, UnknownKeysWarnInFileOrderWithDottedPaths) {
  TempDir dir;
  auto got = load_text(dir,
                       "top = 1\n"
                       "[server]\n"
                       "port = 8080\n"
                       "listen = \"127.0.0.1:1\"\n"
                       "alpha = true\n"
                       "[auth]\n"
                       "\"odd key\" = 1\n"
                       "[extra]\n"
                       "b = 2\n"
                       "a = 1\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->config.server.listen, "127.0.0.1:1");
  std::vector<std::string> want = {
      "配置项 top 无法识别，已忽略",          "配置项 server.port 无法识别，已忽略",
      "配置项 server.alpha 无法识别，已忽略", "配置项 auth.\"odd key\" 无法识别，已忽略",
      "配置项 extra 无法识别，已忽略",        "配置项 extra.b 无法识别，已忽略",
      "配置项 extra.a 无法识别，已忽略",
  };
  EXPECT_EQ(got->warnings, want);
}

TEST(ConfigLoad, MissingFileNamedWithPath) {
  TempDir dir;
  std::string missing = dir.file("nope.toml");
  auto got = config::load(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::ConfigNotFound));
  EXPECT_EQ(got.error().message(), "配置文件 " + missing + " 不存在");
  // A directory is not a configuration file, and the message says so.
  auto dir_got = config::load(dir.path());
  ASSERT_FALSE(dir_got);
  EXPECT_TRUE(dir_got.error().is(ErrorKind::ConfigNotFound));
  EXPECT_EQ(dir_got.error().message(), "配置文件 " + dir.path() + " 是一个目录，请用 -c 指定配置文件本身的路径");
}

TEST(ConfigLoad, SearchOrderInTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto none = config::load("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::ConfigNotFound));
  EXPECT_EQ(none.error().message(), "未找到配置文件，请将配置文件放在 config/main.toml，或使用 -c 参数指定路径");

  dir.write("lumio.toml", "[server]\nmax_rows = 3\n");
  auto third = config::load("");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->config.server.max_rows, 3);
  EXPECT_EQ(third->config.path, dir.file("lumio.toml"));

  dir.write("main.toml", "[server]\nmax_rows = 2\n");
  // A directory named config/main.toml is passed over.
  std::filesystem::create_directories(dir.file("config/main.toml"));
  auto second = config::load("");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config.server.max_rows, 2);

  std::filesystem::remove(dir.file("config/main.toml"));
  dir.write("config/main.toml", "[server]\nmax_rows = 1\n");
  auto first = config::load("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->config.server.max_rows, 1);
  EXPECT_EQ(first->config.path, dir.file("config/main.toml"));
  EXPECT_EQ(first->config.dir, dir.file("config"));
}

TEST(ConfigOrigins, AllowedTable) {
  config::Config c;
  c.server.cors_origins = {" https://a.example "};
  EXPECT_TRUE(c.origin_allowed("https://a.example"));
  EXPECT_TRUE(c.origin_allowed("HTTPS://A.EXAMPLE"));
  EXPECT_FALSE(c.origin_allowed("https://b.example"));
  EXPECT_FALSE(c.origin_allowed(""));
  EXPECT_FALSE(c.cors_allow_all());

  c.server.cors_origins = {};
  EXPECT_FALSE(c.origin_allowed("https://a.example"));

  c.server.cors_origins = {"https://a.example", " * "};
  EXPECT_TRUE(c.cors_allow_all());
  EXPECT_TRUE(c.origin_allowed("http://anything"));
  EXPECT_FALSE(c.origin_allowed(""));
}

TEST(ConfigDerived, UnitsAndPaths) {
  config::Config c;
  c.server.max_body_mb = 8;
  c.server.max_upload_mb = 32;
  EXPECT_EQ(c.max_body_bytes(), 8 * 1048576);
  EXPECT_EQ(c.max_upload_bytes(), 32 * 1048576);
  EXPECT_EQ(c.token_ttl(), std::chrono::hours(24));
  EXPECT_EQ(c.query_timeout(), std::chrono::seconds(30));
  EXPECT_EQ(c.meta_db_path(), "data/lumio.db");
  c.server.data_dir = "/var/lib/lumio/";
  EXPECT_EQ(c.meta_db_path(), "/var/lib/lumio/lumio.db");
}

TEST(ConfigGenerate, WritesTheTemplateOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("a/b/main.toml");
  ASSERT_TRUE(config::generate(path));
  EXPECT_EQ(lumio::testing::read_all(path), std::string(assets::config_template()));
  EXPECT_EQ(lumio::testing::mode_of(path), 0600u);
  EXPECT_EQ(lumio::testing::mode_of(dir.file("a/b")), 0755u);
  EXPECT_EQ(lumio::testing::mode_of(dir.file("a")), 0755u);

  // A file already there: the standard file-exists error, nothing written.
  dir.write("a/b/main.toml", "mine");
  auto again = config::generate(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::FileExists));
  EXPECT_EQ(lumio::testing::read_all(path), "mine");
}

TEST(ConfigGenerate, DirectoryPartBlockedByAFile) {
  TempDir dir;
  dir.write("config", "a file");
  auto got = config::generate(dir.file("config/main.toml"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("创建配置目录 " + dir.file("config") + " 失败: "))
      << got.error().message();
  EXPECT_FALSE(got.error().is(ErrorKind::FileExists));
}

TEST(ConfigPaths, GoFilepathSemantics) {
  using namespace config::paths;
  EXPECT_EQ(clean(""), ".");
  EXPECT_EQ(clean("a//b/./c/.."), "a/b");
  EXPECT_EQ(clean("/../x"), "/x");
  EXPECT_EQ(clean("../../x"), "../../x");
  EXPECT_EQ(dir("config/main.toml"), "config");
  EXPECT_EQ(dir("main.toml"), ".");
  EXPECT_EQ(dir("/main.toml"), "/");
  EXPECT_EQ(base("/usr/bin/lumio-setup"), "lumio-setup");
  EXPECT_EQ(base("a/b/"), "b");
  EXPECT_EQ(join("data", "lumio.db"), "data/lumio.db");
  EXPECT_EQ(join("./data/", "lumio.db"), "data/lumio.db");
}
