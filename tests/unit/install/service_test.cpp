/*
 * Checks the systemd side at three levels: the text of the unit, the order in which start_service
 * drives a manager, and the command lines Systemctl really executes. The first needs no files, the
 * second uses the recording fake, and the third runs a shell script in place of systemctl. That
 * script logs its arguments before it acts, so a test can compare the log with the expected
 * commands.
 */
#include "install/service.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace lumio;
using namespace lumio::install;
using namespace lumio::install::testing;

namespace {

// The text must end in a newline, which the caller asserts first. Without one, find returns npos,
// npos + 1 wraps to 0 and the loop starts over. The final newline adds no empty line at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return lines;
}

}  // namespace

TEST(Unit, RenderedForSrvLumioLineByLine) {
  auto unit = render_unit("/srv/lumio");
  ASSERT_TRUE(unit) << unit.error().message();
  ASSERT_EQ(unit->back(), '\n');
  auto lines = lines_of(*unit);
  // The count is asserted because the checks below index the vector without a bounds check.
  ASSERT_EQ(lines.size(), 21u);
  // Keys are line numbers starting at 1. The four left out, 8, 10, 13 and 16, are comments in the
  // unit, whose wording is free as long as they say something. In ExecStart the percent sign is
  // doubled because systemd expands a single one itself; the shell gets date +%F.
  const std::map<std::size_t, std::string> fixed = {
      {1, "[Unit]"},
      {2, "Description=lumio - 数据库 Web 管理工具"},
      {3, "After=network-online.target"},
      {4, "Wants=network-online.target"},
      {5, ""},
      {6, "[Service]"},
      {7, "Type=simple"},
      {9, "WorkingDirectory=/srv/lumio"},
      {11, "ExecStartPre=/bin/mkdir -p /srv/lumio/logs"},
      {12, "ExecStart=/bin/sh -c 'exec /srv/lumio/lumio -c /srv/lumio/config/main.toml >> "
           "\"/srv/lumio/logs/$(date +%%F).log\" 2>&1'"},
      {14, "Restart=on-failure"},
      {15, "RestartSec=3"},
      {17, "KillSignal=SIGTERM"},
      {18, "TimeoutStopSec=30"},
      {19, ""},
      {20, "[Install]"},
      {21, "WantedBy=multi-user.target"},
  };
  for (const auto& [n, text] : fixed) EXPECT_EQ(lines[n - 1], text) << "line " << n;
  for (std::size_t n : {8, 10, 13, 16}) {
    EXPECT_TRUE(lines[n - 1].starts_with("# ")) << "line " << n << ": " << lines[n - 1];
    EXPECT_GT(lines[n - 1].size(), 10u) << "line " << n;
  }
}

TEST(Unit, RefusesDirectoriesThatWouldChangeTheCommand) {
  struct Case {
    std::string dir;
    bool ok;
  };
  // The directory lands inside a quoted shell command within a unit file, so quotes, "$", "%",
  // backslashes, blanks and newlines are refused rather than escaped. Valid UTF-8 is accepted,
  // while the lone byte 0xff is not.
  const Case cases[] = {
      {"/srv/lumio", true},
      {"/opt/lumio-2.0_test/a+b,c@d:e=f", true},
      {"/opt/数据库", true},
      {"/opt/my lumio", false},
      {"/opt/x';rm -rf /;'", false},
      {"/opt/$(id)", false},
      {"/opt/a\"b", false},
      {"/opt/100%", false},
      {"/opt/a\\b", false},
      {"/opt/a\nb", false},
      {"/opt/\xff", false},
  };
  for (const auto& c : cases) {
    auto unit = render_unit(c.dir);
    EXPECT_EQ(unit.has_value(), c.ok) << c.dir;
    if (!c.ok && !unit) {
      EXPECT_TRUE(unit.error().message().starts_with("生成 systemd 服务文件失败: 安装目录 ")) << unit.error().message();
    }
  }
}

TEST(StartService, ReloadsEnablesRestartsAndStopsAtTheFirstError) {
  FakeManager ok;
  EXPECT_TRUE(start_service(ok));
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"reload", "enable lumio", "restart lumio"}));

  FakeManager broken;
  broken.failures["enable"] = "boom";
  auto st = start_service(broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  // The failed call is recorded as well, but no restart follows it.
  EXPECT_EQ(broken.calls, (std::vector<std::string>{"reload", "enable lumio"}));
}

// A systemctl stand-in: records its arguments and behaves as the script says.
class SystemctlTest : public ::testing::Test {
 protected:
  TempRoot root;
  std::string program = root / "bin/systemctl";
  std::string runtime = root / "run/systemd/system";
  std::string log = root / "calls.log";

  // Replaces the program but keeps the log, which grows with each call. echo joins the arguments
  // with blanks, so one call makes one line.
  void script(const std::string& body) {
    write_file(program, "#!/bin/sh\necho \"$@\" >> '" + log + "'\n" + body, 0755);
  }
};

TEST_F(SystemctlTest, AvailableNeedsSystemdRunningAndTheCommand) {
  script("exit 0\n");
  auto no_systemd = Systemctl(program, runtime).available();
  ASSERT_FALSE(no_systemd);
  EXPECT_EQ(no_systemd.error().message(), "未检测到 systemd（" + runtime +
                                              " 不存在）；lumio 以 systemd 服务方式运行，请在支持 systemd 的系统上安装");

  // With the directory in place the same program is accepted, so the first refusal was due to the
  // directory alone.
  std::filesystem::create_directories(runtime);
  EXPECT_TRUE(Systemctl(program, runtime).available());
  auto no_command = Systemctl(root / "bin/missing", runtime).available();
  ASSERT_FALSE(no_command);
  EXPECT_EQ(no_command.error().message(), "未找到 systemctl 命令；lumio 以 systemd 服务方式运行，请先安装 systemd");
}

TEST_F(SystemctlTest, RunsTheCommandsWithTheirArguments) {
  script("exit 0\n");
  Systemctl ctl(program, runtime);
  ASSERT_TRUE(start_service(ctl));
  ASSERT_TRUE(ctl.disable_now("lumio"));
  EXPECT_EQ(read_file(log), "daemon-reload\nenable lumio\nrestart lumio\ndisable --now lumio\n");
}

TEST_F(SystemctlTest, FailureShowsWhatSystemctlSaidOrHowItEnded) {
  script("echo 'Job for lumio.service failed because the control process exited with error code.' >&2\nexit 1\n");
  auto said = Systemctl(program, runtime).restart("lumio");
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message(),
            "执行 systemctl restart lumio 失败: Job for lumio.service failed because the control process exited with "
            "error code.");

  // Output of nothing but blanks says nothing useful, so the message falls back to the exit
  // status.
  script("echo '  ' \nexit 3\n");
  auto silent = Systemctl(program, runtime).restart("lumio");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "执行 systemctl restart lumio 失败: exit status 3");

  // The program can't be started at all here, so the message comes from the attempt to run it and
  // names the path that was tried.
  auto missing = Systemctl(root / "bin/missing", runtime).reload();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "执行 systemctl daemon-reload 失败: exec: \"" + (root / "bin/missing") +
                                           "\": executable file not found in $PATH");
}
