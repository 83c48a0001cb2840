// The installer's command line and flows, run in a temporary root with a fake
// service manager and a script standing in for the built executable.
#include <gtest/gtest.h>

#include <climits>

#include "buildinfo/buildinfo.hpp"
#include "fixture.hpp"
#include "install/install.hpp"

using namespace lumio;
using namespace lumio::install;
using namespace lumio::install::testing;

namespace {

const std::string kStamp(buildinfo::stamp());

// The search resumes behind the text just put in, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// Builds the success text in full, so that the tests compare the whole output instead of searching
// for fragments. Verb, version note and configuration note are the parts that differ between a
// first install and an update.
std::string expected_summary(const std::string& verb, const std::string& dir, const std::string& version,
                             const std::string& config_note, const std::string& unit) {
  std::string text =
      "lumio VERB DIR\n版本 VERSION\n\n"
      "  服务二进制   DIR/lumio\n"
      "  配置文件     DIR/config/main.toml（NOTE）\n"
      "  运行日志     DIR/logs/<日期>.log\n"
      "  systemd 服务 UNIT（已设为开机自启并启动）\n\n"
      "下一步:\n"
      "  1. 浏览器打开 http://<服务器地址>:8888（端口以 [server] listen 为准）\n"
      "  2. 首次进入按提示设置登录密码，密码会写回配置文件，之后用它登录\n"
      "  3. 其它配置项在 DIR/config/main.toml 中调整，改完 systemctl restart lumio\n\n"
      "服务状态: systemctl status lumio\n"
      "查日志:   tail -f DIR/logs/*.log\n"
      "卸载:     sudo lumio-setup uninstall（停止服务并删除整个 DIR，含配置与数据）\n";
  // Text put in by one call is scanned by the next ones, so a value must not contain a placeholder
  // that is filled later. DIR comes last, which keeps the directory itself from being scanned for
  // the other words.
  text = replace_all(text, "VERB", verb);
  text = replace_all(text, "VERSION", version);
  text = replace_all(text, "NOTE", config_note);
  text = replace_all(text, "UNIT", unit);
  return replace_all(text, "DIR", dir);
}

// The note depends on whether config/main.toml existed before the run, not on whether this is an
// update: an old deployment without that file also gets the first text.
const std::string kGenerated = "已生成，登录密码为空，请到界面上设置";
const std::string kKept = "已存在，保持原内容";

// /proc/PID/exe shows the path with symbolic links resolved, and /bin/sleep may be such a link.
// Without this step wait_exec could wait for a name that never appears. If the path can't be
// resolved it is returned as given.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Gives each test its own root, in which run() drives the whole installer through an Env and
// leaves its output and the manager's calls to be checked. The order of the members matters: the
// paths are built from root, and unit_path from unit_dir, so those must be declared first.
class Flow : public ::testing::Test {
 protected:
  TempRoot root;
  std::string dir = root / "opt/lumio";
  std::string unit_dir = root / "etc/systemd/system";
  std::string unit_path = unit_dir + "/lumio.service";
  std::string self = root / "build/lumio-setup";
  FakeManager manager;
  std::istringstream in;
  std::ostringstream out, err;
  bool terminal = false;
  // The flow takes the user id from Env, so the tests exercise the root-only paths without running
  // as root. A test sets this, or the two switches around it, before it calls run().
  unsigned euid = 0;
  bool needs_bundle = false;

  // The installer installs itself, so this script is what ends up as DIR/lumio. It has to be
  // executable and print a version line, because a later run in the same test executes the
  // installed copy to learn its version.
  void SetUp() override { write_file(self, version_script("version: " + kStamp), 0755); }

  // Everything a run leaves behind is reset here, so a test may call it repeatedly and check just
  // the latest run. manager.failures is not reset: a failure set once also applies to the runs
  // after it.
  int run(const std::vector<std::string>& args, const std::string& input = "", ServiceManager* other = nullptr) {
    // An earlier run that read to the end of the input leaves the stream in a failed state, which
    // str() does not clear. Without this call the next answer could not be read.
    in.clear();
    in.str(input);
    out.str("");
    err.str("");
    manager.calls.clear();
    // When another manager is passed in, the fake one sees nothing and manager.calls stays empty.
    Env env{.self_path = self,
            .in = in,
            .out = out,
            .err = err,
            .in_is_terminal = terminal,
            .unit_dir = unit_dir,
            .manager = other ? *other : manager,
            .euid = euid,
            .needs_bundle = needs_bundle};
    return install::run(args, env);
  }

  // The block printed when an installation is found, ahead of any question. `shown` is the text
  // after the installed version's label: a stamp, a stamp with a remark, or the note that no
  // version is recorded.
  std::string compare(const std::string& shown) {
    return "检测到已安装: " + dir + "\n  当前已安装版本: " + shown + "\n  本次安装版本:   " + kStamp + "\n";
  }
};

}  // namespace

TEST_F(Flow, FirstInstallLaysOutEverythingAndStartsTheService) {
  ASSERT_EQ(run({"install", "-d", dir}), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), expected_summary("已安装到", dir, kStamp, kGenerated, unit_path));
  // The order is part of the contract: the manager is probed before files are written, and systemd
  // must reload its units before it can enable and start the new one.
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"available", "reload", "enable lumio", "restart lumio"}));

  EXPECT_EQ(read_file(dir + "/lumio"), read_file(self));
  EXPECT_EQ(mode_of(dir + "/lumio"), 0755u);
  // The login password is written back into this file, so only its owner may read it.
  EXPECT_EQ(mode_of(dir + "/config/main.toml"), 0600u);
  std::string config = read_file(dir + "/config/main.toml");
  EXPECT_NE(config.find("[server]"), std::string::npos);
  EXPECT_NE(config.find("[auth]"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/data"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/logs"));
  EXPECT_EQ(read_file(unit_path), *render_unit(dir));
  EXPECT_EQ(mode_of(unit_path), 0644u);
}

// The unit needs absolute paths, so the argument is resolved against the working directory and
// cleaned: "srv/../srv/lumio/" becomes ROOT/srv/lumio.
TEST_F(Flow, RelativeDirectoryIsInstalledAsAnAbsoluteOne) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  int code = run({"install", "-d", "srv/../srv/lumio/"});
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests in a deleted directory.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(), expected_summary("已安装到", root / "srv/lumio", kStamp, kGenerated, unit_path));
  EXPECT_NE(read_file(unit_path).find("WorkingDirectory=" + (root / "srv/lumio") + "\n"), std::string::npos);
}

TEST_F(Flow, ReinstallOfTheSameBuildAsksAndKeepsTheConfiguration) {
  ASSERT_EQ(run({"install", "-d", dir}), 0) << err.str();
  write_file(dir + "/config/main.toml", "# edited by the operator\n", 0600);
  terminal = true;
  const std::string same = compare(kStamp + "（与本次相同）");

  // An empty line, end of input and "no" all decline. So does "y" without a newline: a line that
  // was cut off is not taken as consent. Declining is not an error, hence code 0, and the manager
  // has been asked nothing beyond the initial probe.
  for (std::string answer : {"\n", "", "no\n", "y"}) {
    ASSERT_EQ(run({"install", "-d", dir}, answer), 0) << answer;
    EXPECT_EQ(out.str(), same + "是否继续？[y/N]: 已取消，未做任何改动。\n") << answer;
    EXPECT_EQ(manager.calls, std::vector<std::string>{"available"}) << answer;
  }

  ASSERT_EQ(run({"install", "-d", dir, "-y"}), 0) << err.str();
  EXPECT_EQ(out.str(), same + expected_summary("已更新到", dir, kStamp, kKept, unit_path));
  EXPECT_EQ(read_file(dir + "/config/main.toml"), "# edited by the operator\n");

  // Blanks around the answer and its case don't matter. Compared with the run before, only the
  // question is added to the output.
  ASSERT_EQ(run({"install", "-d", dir}, " YES \n"), 0) << err.str();
  EXPECT_EQ(out.str(), same + "是否继续？[y/N]: " + expected_summary("已更新到", dir, kStamp, kKept, unit_path));
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"available", "reload", "enable lumio", "restart lumio"}));
}

// The input holds "y", yet it must not count as consent because it does not come from a terminal.
// The old program prints "old" and no version line, so the comparison shows it as unrecorded.
TEST_F(Flow, UpdateFromPipedInputNeedsYes) {
  ASSERT_EQ(run({"install", "-d", dir}), 0) << err.str();
  write_file(dir + "/lumio", "#!/bin/sh\necho old\n", 0755);
  // "--d=" and "-y=false" are the same options spelt differently.
  EXPECT_EQ(run({"install", "--d=" + dir, "-y=false"}, "y\n"), 1);
  EXPECT_EQ(out.str(), compare("未记录（lumio -v 没有输出版本行）"));
  EXPECT_EQ(err.str(), "标准输入不是终端，无法确认；确认更新请加 -y 重新执行。\n");
  EXPECT_EQ(read_file(dir + "/lumio"), "#!/bin/sh\necho old\n");
}

TEST_F(Flow, UpdateOverAnOlderBuildAndAScriptDeployment) {
  // What the old script-based deployment left: an older executable, its
  // helper files and a pid file naming a process that is no longer ours.
  write_file(dir + "/lumio", version_script("version: 20200101-000000"), 0755);
  write_file(dir + "/VERSION", "20200101-000000\n");
  write_file(dir + "/lumio-cmd.sh", "#!/bin/sh\n", 0755);
  pid_t other = spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_exec(other, real("/bin/sleep")));
  write_file(dir + "/lumio.pid", std::to_string(other));

  int code = run({"install", "-y", "-d", dir});
  // waitpid returns 0 only while the child is still running, so this has to be sampled before the
  // test kills it. The clean-up precedes the assertions so that a failing one leaves no process
  // behind.
  bool other_alive = ::waitpid(other, nullptr, WNOHANG) == 0;
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  ASSERT_EQ(code, 0) << err.str();
  EXPECT_TRUE(other_alive);
  EXPECT_EQ(out.str(), compare("20200101-000000") +
                           expected_summary("已更新到", dir, kStamp + "（原版本 20200101-000000）", kGenerated, unit_path));
  // The pid file goes too, although the process it names was left alone.
  for (const char* leftover : {"/VERSION", "/lumio-cmd.sh", "/lumio.pid"}) EXPECT_FALSE(exists(dir + leftover)) << leftover;
}

// A copy of sleep serves as the old service: its /proc exe link names DIR/lumio, which is how the
// process is recognised as ours. It prints no version line, so the old version is shown as
// unrecorded.
TEST_F(Flow, InstallStopsTheProcessOfTheScriptDeployment) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(real("/bin/sleep"), dir + "/lumio");
  pid_t old = spawn({dir + "/lumio", "30"});
  ASSERT_TRUE(wait_exec(old, dir + "/lumio"));
  write_file(dir + "/lumio.pid", std::to_string(old) + "\n");

  int code = run({"install", "-d", dir, "-y"});
  int ws = 0;
  // After a failed install the old process may still run, and waitpid would block until its 30
  // seconds are over. After a successful one the child waits to be reaped, and its status tells
  // which signal ended it.
  if (code != 0) ::kill(old, SIGKILL);
  ::waitpid(old, &ws, 0);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
  EXPECT_EQ(out.str(), compare("未记录（lumio -v 没有输出版本行）") + "已停止早期管理脚本启动的服务进程 (pid=" +
                           std::to_string(old) + ")，它不会被 systemd 接管。\n" +
                           expected_summary("已更新到", dir, kStamp, kGenerated, unit_path));
}

// Also fixes the order of the checks. Missing root rights are found before the manager is asked,
// so no calls are recorded; an unsuitable directory is found by install only after the "available"
// probe. Uninstall refuses a directory without that probe.
TEST_F(Flow, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    unsigned euid;
    std::string stderr_text;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> none, checked{"available"};
  const Case cases[] = {
      {{"install", "-d", dir}, 1000, "安装失败: 需要 root 权限，请用 sudo 重新执行\n", none},
      {{"uninstall", "-d", dir}, 1000, "卸载失败: 需要 root 权限，请用 sudo 重新执行\n", none},
      {{"install", "-d", "/opt"}, 0, "安装失败: 拒绝操作 /opt：这是系统目录，安装目录请用它的下一级（默认 /opt/lumio）\n",
       checked},
      {{"install", "-d", "/"}, 0, "安装失败: 拒绝操作 /：这是系统目录，安装目录请用它的下一级（默认 /opt/lumio）\n",
       checked},
      {{"uninstall", "-d", "/usr/"}, 0,
       "卸载失败: 拒绝操作 /usr：这是系统目录，安装目录请用它的下一级（默认 /opt/lumio）\n", none},
      {{"install", "-d", dir + " x"}, 0,
       "安装失败: 安装目录 " + dir + " x 含有 systemd 服务文件里无法安全使用的字符 \" \"\n", checked},
  };
  // All cases share one root, so a directory created by any of them would also show up in the
  // cases after it. args[2] is the directory argument and labels the failure.
  for (const auto& c : cases) {
    euid = c.euid;
    EXPECT_EQ(run(c.args), 1) << c.args[2];
    EXPECT_EQ(err.str(), c.stderr_text);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(manager.calls, c.calls) << c.args[2];
    EXPECT_FALSE(exists(root / "opt")) << c.args[2];
    EXPECT_FALSE(exists(root / "etc")) << c.args[2];
  }
}

// Uses the real Systemctl with a runtime directory that does not exist in the temporary root, so
// the result is the same on machines with and without systemd.
TEST_F(Flow, WithoutSystemdInstallFailsBeforeCreatingAnything) {
  Systemctl no_systemd("systemctl", root / "run/systemd/system");
  EXPECT_EQ(run({"install", "-d", dir, "-y"}, "", &no_systemd), 1);
  EXPECT_EQ(err.str(), "安装失败: 未检测到 systemd（" + (root / "run/systemd/system") +
                           " 不存在）；lumio 以 systemd 服务方式运行，请在支持 systemd 的系统上安装\n");
  EXPECT_FALSE(exists(root / "opt"));
  EXPECT_FALSE(exists(root / "etc"));
}

// There is no rollback: the files are in place when the restart fails, and they stay. The summary
// is held back because it would claim that the service was started.
TEST_F(Flow, FailingRestartIsReportedAndKeepsWhatWasDone) {
  manager.failures["restart"] = "执行 systemctl restart lumio 失败: Job for lumio.service failed.";
  EXPECT_EQ(run({"install", "-d", dir}), 1);
  EXPECT_EQ(err.str(), "安装失败: 执行 systemctl restart lumio 失败: Job for lumio.service failed.\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(exists(dir + "/lumio"));
  EXPECT_TRUE(exists(unit_path));
}

TEST_F(Flow, UninstallRemovesServiceUnitAndDirectory) {
  ASSERT_EQ(run({"install", "-d", dir}), 0) << err.str();
  ASSERT_EQ(run({"uninstall", "-d", dir}), 0) << err.str();
  EXPECT_EQ(out.str(), "已停止服务并取消开机自启，删除 systemd 服务文件 " + unit_path + "\n已删除安装目录 " + dir +
                           "（含配置与数据）\nlumio 已卸载。\n");
  // The service is stopped before its unit goes, and the reload then makes systemd forget the
  // unit. "available" is not asked.
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"available", "disable_now lumio", "reload"}));
  EXPECT_FALSE(exists(dir));
  EXPECT_FALSE(exists(unit_path));
  EXPECT_TRUE(exists(root / "opt"));

  // Uninstalling twice is no error: with neither directory nor unit there is nothing to do, and
  // the manager is left alone.
  ASSERT_EQ(run({"uninstall", "-d", dir}), 0);
  EXPECT_EQ(out.str(), "未检测到 lumio 安装（" + dir + " 与 " + unit_path + " 都不存在），无需卸载。\n");
  EXPECT_TRUE(manager.calls.empty());
}

// Without a unit file uninstall does not turn to the manager at all, but it still stops the
// process named by the pid file before it deletes the directory.
TEST_F(Flow, UninstallOfAScriptDeploymentWithoutUnit) {
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::copy_file(real("/bin/sleep"), dir + "/lumio");
  pid_t old = spawn({dir + "/lumio", "30"});
  ASSERT_TRUE(wait_exec(old, dir + "/lumio"));
  write_file(dir + "/lumio.pid", std::to_string(old));

  int code = run({"uninstall", "-d", dir});
  int ws = 0;
  if (code != 0) ::kill(old, SIGKILL);
  ::waitpid(old, &ws, 0);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
  EXPECT_EQ(out.str(), "未发现 systemd 服务文件 " + unit_path + "，跳过 systemd 清理（可能是早期脚本方式部署）。\n" +
                           "已停止早期管理脚本启动的服务进程 (pid=" + std::to_string(old) + ")\n已删除安装目录 " + dir +
                           "（含配置与数据）\nlumio 已卸载。\n");
  EXPECT_TRUE(manager.calls.empty());
  EXPECT_FALSE(exists(dir));
}

// A directory without the lumio executable does not count as an installation, so its data survives
// and the output has no line about a deleted directory.
TEST_F(Flow, UninstallWithOnlyTheUnitLeavesTheDirectory) {
  write_file(unit_path, "[Unit]\n");
  write_file(dir + "/data/lumio.db", "keep");
  ASSERT_EQ(run({"uninstall", "-d", dir}), 0) << err.str();
  EXPECT_EQ(out.str(), "已停止服务并取消开机自启，删除 systemd 服务文件 " + unit_path + "\nlumio 已卸载。\n");
  EXPECT_EQ(read_file(dir + "/data/lumio.db"), "keep");

  // The first uninstall deleted the unit, so it is written again. When disabling fails the unit
  // must stay, or systemd would keep a running service whose file is gone.
  write_file(unit_path, "[Unit]\n");
  manager.failures["disable_now"] = "执行 systemctl disable --now lumio 失败: exit status 1";
  EXPECT_EQ(run({"uninstall", "-d", dir}), 1);
  EXPECT_EQ(err.str(), "卸载失败: 执行 systemctl disable --now lumio 失败: exit status 1\n");
  EXPECT_TRUE(exists(unit_path));
}

TEST_F(Flow, CommandLineUsage) {
  // Not root: a flow that ran by mistake would end with 1.
  euid = 1000;
  const std::string usage = usage_text();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Help ends with 0 and a usage error with 2, and neither reaches a flow. "-help" is accepted
  // after a command but is an unknown command in first place. "-h=false" asks for no help, so
  // parsing goes on and stumbles over "-x".
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-help"}, 2, "", "未知命令 \"-help\"\n\n" + usage},
      {{"remove"}, 2, "", "未知命令 \"remove\"\n\n" + usage},
      {{"install", "-h"}, 0, usage, ""},
      {{"install", "--help"}, 0, usage, ""},
      {{"uninstall", "-help"}, 0, usage, ""},
      {{"install", "-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"uninstall", "-y"}, 2, "", "flag provided but not defined: -y\n" + usage},
      {{"install", "-d"}, 2, "", "flag needs an argument: -d\n" + usage},
      {{"install", "-y=maybe"}, 2, "", "invalid boolean value \"maybe\" for -y: parse error\n" + usage},
      {{"install", "---d"}, 2, "", "bad flag syntax: ---d\n" + usage},
      {{"install", "-h=false", "-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, and the first case has no arguments.
    std::string name = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(run(c.args), c.code) << name;
    EXPECT_EQ(out.str(), c.out) << name;
    EXPECT_EQ(err.str(), c.err) << name;
  }
}

// Compares the full text, so an edit to the help must be repeated here. The command line test
// takes its expectation from usage_text() itself and would not notice a changed word.
TEST(Usage, TextWithItsNumberedArguments) {
  EXPECT_EQ(usage_text(),
            "lumio-setup - lumio 的安装与卸载程序\n\n"
            "用法:\n"
            "  lumio-setup install   [-d 安装目录] [-y]\n"
            "  lumio-setup uninstall [-d 安装目录]\n\n"
            "install 做的事:\n"
            "  1. 把服务端装到 <安装目录>（默认 /opt/lumio）：lumio 二进制、config/main.toml、data/ 与 logs/\n"
            "  2. 写入 systemd 服务文件 lumio.service，并设置为开机自启\n"
            "  3. 重启服务，让本次安装的版本立即生效\n\n"
            "uninstall 做的事:\n"
            "  1. 停止服务并取消开机自启（systemctl disable --now lumio）\n"
            "  2. 删除 systemd 服务文件 lumio.service\n"
            "  3. 删除整个安装目录（含配置与数据，不可恢复）\n\n"
            "参数:\n"
            "  -d string\n"
            "        安装目录（默认 /opt/lumio）\n"
            "  -h    显示帮助后退出\n"
            "  -y    跳过确认直接安装（标准输入不是终端时必须显式指定）\n\n"
            "说明:\n"
            "  安装与卸载都需要 root 权限。\n"
            "  检测到已有安装时会执行 <安装目录>/lumio -v 读出当前版本，与本次安装版本一并打印，\n"
            "  确认后才覆盖；读不到版本行（更早的构建）时显示「未记录」。\n"
            "  版本号取编译时刻，形如 20260923-100909（精确到秒），相同即同一个构建。\n");
}

// A release archive's libraries come along into D/lib; one missing from the
// archive stops the install before anything exists.
TEST_F(Flow, ReleaseArchiveInstallsItsLibrariesOrNothingWhenOneIsMissing) {
  // The libraries are looked for in lib next to the running installer, here ROOT/build/lib. Each
  // line of SHA256SUMS holds a digest, two blanks and a path relative to that directory.
  needs_bundle = true;
  const std::string lib = root / "build/lib";
  write_file(lib + "/libpq.so.5", "libpq-bytes");
  write_file(lib + "/mariadb/plugin/client_ed25519.so", "plugin-bytes");
  write_file(lib + "/SHA256SUMS",
             "7e8ba154c0710ad96cb932148729e938bbe547c159d6a55ad864648377aca447  libpq.so.5\n"
             "d3bd771d6def7557ce61b48485bd01219f9af8a622bad8daff17f1d47f7ec0d7  mariadb/plugin/client_ed25519.so\n");

  // The file is gone but still listed, and the list is what gives the gap away.
  std::filesystem::remove(lib + "/mariadb/plugin/client_ed25519.so");
  ASSERT_EQ(run({"install", "-d", dir, "-y"}), 1);
  EXPECT_EQ(err.str(), "安装失败: 安装包不完整，缺少 " + lib +
                           "/mariadb/plugin/client_ed25519.so；请重新完整解压安装包后再安装，未做任何改动\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(exists(dir));
  EXPECT_FALSE(exists(unit_path));
  EXPECT_EQ(manager.calls, std::vector<std::string>{"available"});

  // Now the list is missing as well. It is reported instead of the plugin, since without it nobody
  // can tell which files belong to the archive.
  std::filesystem::remove(lib + "/SHA256SUMS");
  ASSERT_EQ(run({"install", "-d", dir, "-y"}), 1);
  EXPECT_EQ(err.str(), "安装失败: 安装包不完整，缺少 " + lib + "/SHA256SUMS；请重新完整解压安装包后再安装，未做任何改动\n");
  EXPECT_FALSE(exists(dir));

  write_file(lib + "/mariadb/plugin/client_ed25519.so", "plugin-bytes");
  write_file(lib + "/SHA256SUMS",
             "7e8ba154c0710ad96cb932148729e938bbe547c159d6a55ad864648377aca447  libpq.so.5\n"
             "d3bd771d6def7557ce61b48485bd01219f9af8a622bad8daff17f1d47f7ec0d7  mariadb/plugin/client_ed25519.so\n");
  ASSERT_EQ(run({"install", "-d", dir, "-y"}), 0) << err.str();
  EXPECT_EQ(read_file(dir + "/lib/libpq.so.5"), "libpq-bytes");
  EXPECT_EQ(read_file(dir + "/lib/mariadb/plugin/client_ed25519.so"), "plugin-bytes");
  EXPECT_EQ(read_file(dir + "/lib/SHA256SUMS"), read_file(lib + "/SHA256SUMS"));

  // Uninstalling removes the libraries with the rest of D.
  ASSERT_EQ(run({"uninstall", "-d", dir}), 0) << err.str();
  EXPECT_FALSE(exists(dir));
}
