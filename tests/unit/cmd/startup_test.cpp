#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "assets/assets.hpp"
#include "cmd/signals.hpp"
#include "cmd/startup.hpp"
#include "unit/config/temp_dir.hpp"

using namespace lumio;
using namespace std::chrono_literals;
using lumio::testing::mode_of;
using lumio::testing::read_all;
using lumio::testing::ScopedCwd;
using lumio::testing::TempDir;

TEST(Bootstrap, FirstStartGeneratesInTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto first = cmd::bootstrap("");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->generated, dir.file("config/main.toml"));
  EXPECT_EQ(first->config.path, dir.file("config/main.toml"));
  EXPECT_TRUE(first->warnings.empty());
  EXPECT_EQ(read_all(dir.file("config/main.toml")), std::string(assets::config_template()));
  EXPECT_EQ(mode_of(dir.file("config/main.toml")), 0600u);
  EXPECT_EQ(mode_of(dir.file("config")), 0755u);

  auto second = cmd::bootstrap("");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generated, "");
  EXPECT_EQ(second->config.path, dir.file("config/main.toml"));
}

TEST(Bootstrap, MissingNamedFileGeneratesNothing) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto got = cmd::bootstrap("missing.toml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "配置文件 missing.toml 不存在");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config")));
}

TEST(Bootstrap, InvalidFileIsNotReplaced) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("main.toml", "[log]\nlevel = \"verbose\"\n");
  auto got = cmd::bootstrap("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "配置 [log] level=\"verbose\" 无效，可选 debug | info | warn | error");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config")));
}

TEST(Bootstrap, WarningsComeBackInOrder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("main.toml", "[server]\nb = 1\na = 2\n");
  auto got = cmd::bootstrap("");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{"配置项 server.b 无法识别，已忽略", "配置项 server.a 无法识别，已忽略"}));
}

TEST(GenerateAt, AnExistingFileIsFine) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("config/main.toml", "mine");
  auto got = cmd::generate_at("config/main.toml");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir.file("config/main.toml"));
  EXPECT_EQ(read_all(dir.file("config/main.toml")), "mine");
}

TEST(StartupWarnings, Table) {
  const std::string generated = "未配置 [auth] secret，已随机生成签名密钥，重启服务后需要重新登录";
  const std::string no_password = "尚未设置登录密码：除「设置密码」外的接口暂不可用，请在浏览器里设置";
  const std::string vexil = "正在使用默认登录密码 vexil，请尽快修改配置文件";
  const std::string wildcard = "server.cors_origins 配置为 [\"*\"]，任何来源都可访问接口，生产环境建议收紧";
  struct Case {
    const char* name;
    std::string password;
    std::string secret;
    std::vector<std::string> origins;
    std::vector<std::string> want;
  } cases[] = {
      {"first start", "", "", {"*"}, {generated, no_password, wildcard}},
      {"all set", "pw", "key", {"https://a.example"}, {}},
      {"default password", "vexil", "key", {}, {vexil}},
      {"default password with a blank", "vexil ", "key", {}, {}},
      {"two wildcards, one warning", "pw", "key", {" * ", "*"}, {wildcard}},
      {"everything", "vexil", "", {"*"}, {generated, vexil, wildcard}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.auth.password = c.password;
    cfg.auth.secret = c.secret;
    cfg.server.cors_origins = c.origins;
    auto a = auth::Authenticator::create(c.password, c.secret, 24h);
    ASSERT_TRUE(a);
    EXPECT_EQ(cmd::startup_warnings(cfg, **a), c.want) << c.name;
  }
}

TEST(StartupNotice, Text) {
  EXPECT_EQ(cmd::generated_notice("/srv/config/main.toml"),
            "已生成配置文件: /srv/config/main.toml\n\n登录密码为空，服务已启动：请在浏览器里打开并按提示设置登录密码。\n"
            "该配置文件位于程序运行目录下，启动时会自动加载，无需额外指定参数。\n");
}

TEST(SignalWatcher, FirstSignalCancelsLaterOnesAreAbsorbed) {
  Context ctx = Context::background().with_cancel();
  auto watcher = cmd::SignalWatcher::start(ctx);
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_FALSE(ctx.done());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(ctx.wait_for(5s));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 500 && (*watcher)->received() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*watcher)->received(), 3);  // still alive: absorbed

  (*watcher)->stop();
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));  // the subscription is gone
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

TEST(SignalWatcher, StopWithoutSignals) {
  Context ctx = Context::background().with_cancel();
  auto watcher = cmd::SignalWatcher::start(ctx);
  ASSERT_TRUE(watcher);
  watcher->reset();
  EXPECT_FALSE(ctx.done());
}
