// End to end: the real executable, started as an operator would, in an empty
// temporary directory.
#include <sys/stat.h>

#include <regex>

#include "lumio_fixture.hpp"

using namespace lumio::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string kNotice2 =
    "\n\n登录密码为空，服务已启动：请在浏览器里打开并按提示设置登录密码。\n"
    "该配置文件位于程序运行目录下，启动时会自动加载，无需额外指定参数。\n";

// Takes 0.0.0.0:8888, the port of the generated configuration, so a start
// from that file ends by itself. Another test of this suite may hold it for
// a moment: wait for it rather than race it. Should something outside the
// suite hold it throughout, the start fails all the same.
std::unique_ptr<PortHolder> take_default_port() {
  auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto holder = std::make_unique<PortHolder>("0.0.0.0", 8888);
    if (holder->bound() || std::chrono::steady_clock::now() >= end) return holder;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

TEST_F(Lumio, VersionNeedsNoConfiguration) {
  auto child = start({"-v"});
  ASSERT_EQ(child->wait(10s), 0);
  std::string out = child->out();
  EXPECT_TRUE(std::regex_match(out, std::regex("lumio - 数据库 Web 管理工具\nversion: [0-9]{8}-[0-9]{6}\n"
                                               "compiler: g\\+\\+ [^\n]+\n"
                                               "(vcs\\.revision: [0-9a-f]{40}\nvcs\\.time: [^\n]+\n"
                                               "vcs\\.modified: (true|false)\n)?")))
      << out;
  EXPECT_EQ(child->err(), "");
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(Lumio, HelpAndBadOptions) {
  const std::string usage =
      "lumio - 数据库 Web 管理工具\n\n用法:\n  lumio [-c config/main.toml] [-v]\n\n参数:\n"
      "  -c string\n    \t配置文件路径（默认 config/main.toml）\n  -v\t打印版本信息后退出\n";
  auto help = start({"-help"});
  ASSERT_EQ(help->wait(10s), 0);
  EXPECT_EQ(help->err(), usage);
  EXPECT_EQ(help->out(), "");

  auto bad = start({"-x"});
  ASSERT_EQ(bad->wait(10s), 2);
  EXPECT_EQ(bad->err(), "flag provided but not defined: -x\n" + usage);

  auto missing_value = start({"--c"});
  ASSERT_EQ(missing_value->wait(10s), 2);
  EXPECT_TRUE(missing_value->err().starts_with("flag needs an argument: -c\n"));
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(Lumio, MissingFileNamedWithC) {
  auto child = start({"-c", "missing.toml"});
  ASSERT_EQ(child->wait(10s), 1);
  EXPECT_EQ(child->err(), "lumio 启动失败: 配置文件 missing.toml 不存在\n");
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(Lumio, DirectoryNamedWithCIsNotAFile) {
  fs::create_directories(work("conf.d"));
  auto child = start({"-c", "conf.d"});
  ASSERT_EQ(child->wait(10s), 1);
  EXPECT_EQ(child->err(), "lumio 启动失败: 配置文件 conf.d 是一个目录，请用 -c 指定配置文件本身的路径\n");
}

// Values past what the service can represent are refused at start with the
// setting's name, instead of wrapping into a random port, a negative
// time-out or an uncapped body.
TEST_F(Lumio, OutOfRangeSettingsAreRefused) {
  struct Case {
    std::string server;
    std::string message;
  } cases[] = {
      {"listen = \"127.0.0.1:99999\"", "配置 [server] listen=\"127.0.0.1:99999\" 无效：端口须在 0 到 65535 之间"},
      {"query_timeout = 9223372036854775807",
       "配置 [server] query_timeout=9223372036854775807 超出范围，最大 31536000（秒）"},
      {"max_body_mb = 9007199254740993", "配置 [server] max_body_mb=9007199254740993 超出范围，最大 1048576（MB）"},
  };
  for (const auto& c : cases) {
    std::ofstream(work("main.toml"), std::ios::trunc) << "[server]\n" << c.server << "\n";
    auto child = start();
    ASSERT_EQ(child->wait(10s), 1) << c.server;
    EXPECT_EQ(child->err(), "lumio 启动失败: " + c.message + "\n");
    EXPECT_EQ(child->out(), "");
  }
}

TEST_F(Lumio, InvalidConfigurationIsRefused) {
  std::ofstream(work("main.toml")) << "[log]\nlevel = \"verbose\"\n";
  auto child = start();
  ASSERT_EQ(child->wait(10s), 1);
  EXPECT_EQ(child->err(), "lumio 启动失败: 配置 [log] level=\"verbose\" 无效，可选 debug | info | warn | error\n");
  EXPECT_EQ(child->out(), "");
}

TEST_F(Lumio, FirstStartGeneratesTheConfiguration) {
  auto taken = take_default_port();
  auto child = start();
  ASSERT_EQ(child->wait(15s), 1) << child->err();
  const std::string path = work("config/main.toml");
  EXPECT_EQ(child->out().substr(0, child->out().find('\n') + 1), "已生成配置文件: " + path + "\n");
  EXPECT_TRUE(child->out().starts_with("已生成配置文件: " + path + kNotice2)) << child->out();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(work("config")), 0755u);
  EXPECT_NE(slurp(path).find("[auth]\n"), std::string::npos);

  // Start-up warnings in order, then the start record, then the listener's.
  std::string out = child->out();
  std::size_t secret = out.find("level=WARN msg=\"未配置 [auth] secret，已随机生成签名密钥，重启服务后需要重新登录\"");
  std::size_t password = out.find("level=WARN msg=尚未设置登录密码：除「设置密码」外的接口暂不可用，请在浏览器里设置");
  std::size_t cors = out.find("level=WARN msg=\"server.cors_origins 配置为 [\\\"*\\\"]");
  std::size_t started = out.find("level=INFO msg=\"lumio 启动\" version=");
  std::size_t http = out.find("msg=\"HTTP 服务已启动\" listen=0.0.0.0:8888");
  ASSERT_NE(secret, std::string::npos) << out;
  ASSERT_NE(password, std::string::npos) << out;
  ASSERT_NE(cors, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(http, std::string::npos) << out;
  EXPECT_LT(secret, password);
  EXPECT_LT(password, cors);
  EXPECT_LT(cors, started);
  EXPECT_LT(started, http);
  EXPECT_NE(out.find(" config=" + path + " metadata_db=data/lumio.db max_rows=5000 query_timeout=30s "
                     "allow_write_sql=true token_ttl=24h0m0s\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(child->err().starts_with("lumio 启动失败: HTTP 服务启动失败: ")) << child->err();

  // A second start finds the file and generates nothing.
  auto again = start();
  ASSERT_EQ(again->wait(15s), 1);
  EXPECT_EQ(again->out().find("已生成配置文件"), std::string::npos);
}

TEST_F(Lumio, GenerationFallsBackBesideTheExecutable) {
  auto taken = take_default_port();
  std::ofstream(work("config")) << "a file where the directory would go";
  auto child = start();
  ASSERT_EQ(child->wait(15s), 1) << child->err();
  const std::string path = root_ + "/bin/config/main.toml";
  EXPECT_TRUE(child->out().starts_with("已生成配置文件: " + path + kNotice2)) << child->out();
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(Lumio, TakenPortEndsWithTheStartFailure) {
  PortHolder taken("127.0.0.1", 0);
  ASSERT_TRUE(taken.bound());
  std::ofstream(work("main.toml")) << "[server]\nlisten = \"127.0.0.1:" << taken.port() << "\"\n";
  auto child = start();
  ASSERT_EQ(child->wait(15s), 1);
  EXPECT_TRUE(child->err().starts_with("lumio 启动失败: HTTP 服务启动失败: ")) << child->err();
  EXPECT_NE(child->out().find("msg=\"HTTP 服务已启动\""), std::string::npos);
}

TEST_F(Lumio, SignalsEndTheServiceAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    int port = write_config();
    auto child = start();
    ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();
    auto [code, took] = stop(*child, sig);
    EXPECT_EQ(code, 0) << "signal " << sig << ": " << child->err();
    EXPECT_LT(took, 3s);
    EXPECT_NE(child->out().find("msg=收到退出信号，正在关闭服务"), std::string::npos);
    EXPECT_EQ(child->err(), "");
  }

  // A second signal during shutdown is absorbed: still a clean exit.
  int port = write_config();
  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s));
  child->signal(SIGTERM);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(15s), 0);
}

TEST_F(Lumio, LogFileIsAppended) {
  for (int run = 0; run < 2; ++run) {
    int port = write_config("", "file = \"lumio.log\"\nformat = \"json\"\n");
    auto child = start();
    ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->err();
    EXPECT_EQ(stop(*child).first, 0);
    EXPECT_NE(child->out().find("\"msg\":\"lumio 启动\""), std::string::npos);
  }
  std::string log = slurp(work("lumio.log"));
  std::size_t first = log.find("\"msg\":\"lumio 启动\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"lumio 启动\"", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("\"query_timeout\":30000000000"), std::string::npos);
  EXPECT_EQ(mode_of(work("lumio.log")), 0644u);
}

TEST_F(Lumio, PasswordSetUpAndLoginAcrossARestart) {
  // Start from the generated template with its port moved to a free one.
  {
    auto taken = take_default_port();
    auto first = start();
    ASSERT_EQ(first->wait(15s), 1);
  }
  const std::string path = work("config/main.toml");
  std::string content = slurp(path);
  int port = free_port();
  content.replace(content.find("0.0.0.0:8888\"\n"), 12, "127.0.0.1:" + std::to_string(port));
  std::ofstream(path, std::ios::trunc) << content;

  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();

  auto health = http(port, "GET", "/api/v1/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(json_of(health)["data"]["status"], "ok");
  EXPECT_TRUE(json_of(health)["data"]["version"].is_string());

  auto gated = http(port, "GET", "/api/v1/auth/session");
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(json_of(gated)["code"], 40101);
  EXPECT_EQ(json_of(gated)["message"], "尚未设置登录密码，请先设置密码");

  EXPECT_EQ(json_of(http(port, "GET", "/api/v1/auth/status"))["data"]["password_set"], false);

  auto short_pw = http(port, "POST", "/api/v1/auth/setup", R"({"password":"12345"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(json_of(short_pw)["message"], "密码至少 6 位");
  EXPECT_EQ(slurp(path), content);  // nothing changed

  auto setup = http(port, "POST", "/api/v1/auth/setup", R"({"password":"s3cret"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string token = json_of(setup)["data"]["token"];
  EXPECT_EQ(json_of(setup)["data"]["expires_in"], 86400);
  auto session = http(port, "GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(json_of(session)["data"]["ttl_seconds"], 86400);

  auto again = http(port, "POST", "/api/v1/auth/setup", R"({"password":"another"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json_of(again)["message"], "登录密码已经设置过，请在登录后用「修改密码」更换");

  // The file now holds a bcrypt hash, never the plain text; every other line
  // is as it was.
  std::string saved = slurp(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved, m, std::regex("\npassword = \"(\\$2b\\$[0-9]{2}\\$[./A-Za-z0-9]{53})\"\n")))
      << saved;
  EXPECT_EQ(m[1].length(), 60);
  EXPECT_EQ(saved.find("s3cret"), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  std::string restored = saved;
  restored.replace(restored.find(m[1].str()), 60, "");
  EXPECT_EQ(restored, content);

  auto [code, took] = stop(*child);
  EXPECT_EQ(code, 0) << child->err();

  // Restart: the same password logs in; the old token (random key) does not.
  auto restarted = start();
  ASSERT_TRUE(wait_until_serving(*restarted, port, 15s)) << restarted->err();
  EXPECT_EQ(restarted->out().find("尚未设置登录密码"), std::string::npos);
  auto wrong = http(port, "POST", "/api/v1/auth/login", R"({"password":"s3cret!"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json_of(wrong)["message"], "密码错误");
  auto login = http(port, "POST", "/api/v1/auth/login", R"({"password":"s3cret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string fresh = json_of(login)["data"]["token"];
  EXPECT_EQ(http(port, "GET", "/api/v1/auth/session", "", fresh).status, 200);
  auto stale = http(port, "GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(json_of(stale)["message"], "登录状态已失效，请重新登录");
  EXPECT_EQ(stop(*restarted).first, 0);
}
