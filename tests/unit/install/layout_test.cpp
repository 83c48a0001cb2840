/*
 * Exercises the building blocks beneath the install flow on real files and live child processes:
 * judging a directory, asking an installed program for its version, replacing an executable and
 * stopping a service started by the old scripts. The process tests share one pattern: spawn a
 * child, wait until it has become the expected program, write its pid to the pid file, then call
 * stop_legacy_service. That wait matters, because before exec the child's /proc link still names
 * the test itself. The test remains the parent, so it reaps the child and reads from its status
 * which signal ended it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "buildinfo/buildinfo.hpp"
#include "fixture.hpp"
#include "install/install.hpp"

using namespace lumio;
using namespace lumio::install;
using namespace lumio::install::testing;
using namespace std::chrono_literals;

namespace {

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The program name in /proc/PID/stat stands in parentheses and may itself contain one, so the last
// ")" is taken. In "42 (sleep) S 1" it is at index 9 and the state letter at 11. A zombie counts
// as not running, and so does a pid without a stat file.
bool running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Kills and reaps a child left over by a failing test.
struct Reaper {
  // spawn returns -1 on failure, and kill(-1) would signal every process the user may reach, hence
  // the check for a positive pid. A child the test has already reaped makes waitpid return -1, so
  // its pid is not signalled again.
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(CheckInstallDir, RefusesTheRootAndItsDirectChildren) {
  struct Case {
    std::string dir;
    std::string refused_as;  // empty: accepted
  };
  // The path is cleaned before it is judged and named in the message: "/usr/../opt" is refused as
  // "/opt". One level further down is enough to be accepted, whether or not the directory exists.
  const Case cases[] = {
      {"/", "/"},        {"/opt", "/opt"}, {"/opt/", "/opt"},   {"/usr/../opt", "/opt"},
      {"/opt/lumio", ""}, {"/opt/a/b", ""}, {"/srv/lumio/", ""},
  };
  for (const auto& c : cases) {
    auto st = check_install_dir(c.dir);
    if (c.refused_as.empty()) {
      EXPECT_TRUE(st) << c.dir;
    } else {
      ASSERT_FALSE(st) << c.dir;
      EXPECT_EQ(st.error().message(),
                "拒绝操作 " + c.refused_as + "：这是系统目录，安装目录请用它的下一级（默认 /opt/lumio）");
    }
  }
}

TEST(Inspect, ReadsTheVersionLineOfTheInstalledExecutable) {
  TempRoot root;
  struct Case {
    std::string name;
    std::string script;  // empty: no D/lumio at all
    bool executable;
    std::string version;
  };
  // Blanks and a carriage return after the version are dropped, but the line must begin with
  // "version: ", so an indented one is ignored. Output of a program that ends with an error is not
  // used. A file that can't report its version still counts as installed.
  const Case cases[] = {
      {"nothing", "", false, ""},
      {"version", version_script("version: 20260101-101010  "), true, "20260101-101010"},
      {"crlf", "#!/bin/sh\nprintf 'lumio\\r\\nversion: 20250505-050505\\r\\n'\n", true, "20250505-050505"},
      {"no-version-line", "#!/bin/sh\necho 'lumio 0.1'\necho ' version: 1'\n", true, ""},
      {"fails", "#!/bin/sh\necho 'version: 20260101-101010'\nexit 1\n", true, ""},
      {"not-executable-program", "just text, no interpreter\n", true, ""},
  };
  for (const auto& c : cases) {
    std::string dir = root / c.name;
    std::filesystem::create_directories(dir);
    if (!c.script.empty()) write_file(dir + "/lumio", c.script, 0755);
    Installed found = inspect(dir);
    EXPECT_EQ(found.dir, dir) << c.name;
    EXPECT_EQ(found.executable, c.executable) << c.name;
    EXPECT_EQ(found.version, c.version) << c.name;
    EXPECT_EQ(found.exists(), c.executable) << c.name;
  }

  // A directory named lumio is not an executable.
  std::filesystem::create_directories(root / "dir/lumio");
  EXPECT_FALSE(inspect(root / "dir").exists());
}

TEST(Inspect, GivesUpOnAHangingExecutable) {
  TempRoot root;
  // The version line is printed before the hang, yet it is not used because the program never
  // finished. exec lets sleep take over the shell's pid, so killing that one process leaves
  // nothing behind.
  write_file(root / "lumio", "#!/bin/sh\necho 'version: 20260101-101010'\nexec sleep 30\n", 0755);
  Installed found = inspect(root.path());
  EXPECT_TRUE(found.executable);
  EXPECT_EQ(found.version, "");
}

TEST(CopyExecutable, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  TempRoot root;
  // The distinct end would reveal a copy that was cut short. Source 0600 and target 0644 both
  // differ from the expected 0755, so the mode must be set rather than inherited.
  write_file(root / "src", std::string(200000, 'x') + "end", 0600);
  write_file(root / "d/lumio", "old", 0644);
  ASSERT_TRUE(copy_executable(root / "src", root / "d/lumio"));
  EXPECT_EQ(read_file(root / "d/lumio"), std::string(200000, 'x') + "end");
  EXPECT_EQ(mode_of(root / "d/lumio"), 0755u);

  auto missing = copy_executable(root / "nope", root / "d/lumio");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "打开安装器自身 " + (root / "nope") + " 失败: open " + (root / "nope") + ": no such file or directory");

  // The target is a directory: the rename fails after the copy was made.
  std::filesystem::create_directories(root / "d/busy/inner");
  auto onto_dir = copy_executable(root / "src", root / "d/busy");
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().message().starts_with("安装二进制到 " + (root / "d/busy") + " 失败: "));

  auto no_dir = copy_executable(root / "src", root / "absent/lumio");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message().starts_with("在 " + (root / "absent") + " 下创建临时文件失败（请用 root 权限执行）: "));

  // Temporary files are created next to the target, so this listing would show one left by the
  // successful copy or by the failed rename.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root / "d")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "lumio"}));
}

TEST(StopLegacyService, IgnoresUnusablePidFilesAndForeignProcesses) {
  TempRoot root;
  std::string dir = root / "lumio";
  write_file(dir + "/lumio", version_script("version: 1"), 0755);

  // 0 and negative numbers must never reach kill(), which would take them for process groups.
  // "12x" has trailing text and the last value overflows. None of these is an error: the result is
  // success with pid 0, meaning that nothing was stopped.
  for (std::string content : {"", "abc", "0", "-5", "12x", "99999999999999999999"}) {
    write_file(dir + "/lumio.pid", content);
    auto r = stop_legacy_service(dir);
    ASSERT_TRUE(r) << content;
    EXPECT_EQ(*r, 0) << content;
  }

  // A live process that is not D/lumio (the pid was reused) is left alone.
  pid_t other = spawn({"/bin/sleep", "30"});
  Reaper reap{other};
  ASSERT_TRUE(wait_exec(other, real("/bin/sleep")));
  write_file(dir + "/lumio.pid", " " + std::to_string(other) + "\n");
  auto r = stop_legacy_service(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(running(other));
}

TEST(StopLegacyService, TerminatesTheOldServiceEvenAfterItsFileWasReplaced) {
  TempRoot root;
  std::string dir = root / "lumio";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(real("/bin/sleep"), dir + "/lumio");
  pid_t old = spawn({dir + "/lumio", "30"});
  Reaper reap{old};
  ASSERT_TRUE(wait_exec(old, dir + "/lumio"));
  write_file(dir + "/lumio.pid", std::to_string(old) + "\n");

  // A new build renamed over it: /proc now shows "D/lumio (deleted)".
  write_file(root / "new", "new build", 0755);
  ASSERT_TRUE(copy_executable(root / "new", dir + "/lumio"));

  auto r = stop_legacy_service(dir);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(*r, old);
  int ws = 0;
  ASSERT_EQ(::waitpid(old, &ws, 0), old);
  ASSERT_TRUE(WIFSIGNALED(ws));
  EXPECT_EQ(WTERMSIG(ws), SIGTERM);
}

TEST(StopLegacyService, KillsAProcessThatIgnoresTheTerminateSignal) {
  TempRoot root;
  std::string dir = root / "lumio";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(real("/bin/sh"), dir + "/lumio");
  std::string ready = root / "ready";
  // The shell creates the ready file only after it has set the trap, so the signal can't arrive
  // too early. It would end by itself after 2 seconds, so the 300 ms allowed below must stay well
  // under that for SIGKILL to be what ends it.
  pid_t stubborn = spawn({dir + "/lumio", "-c", "trap '' TERM; : > '" + ready + "'; sleep 2 & wait"});
  Reaper reap{stubborn};
  for (int i = 0; i < 500 && !exists(ready); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(exists(ready));
  write_file(dir + "/lumio.pid", std::to_string(stubborn));

  auto r = stop_legacy_service(dir, 300ms);
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, stubborn);
  int ws = 0;
  ASSERT_EQ(::waitpid(stubborn, &ws, 0), stubborn);
  ASSERT_TRUE(WIFSIGNALED(ws));
  EXPECT_EQ(WTERMSIG(ws), SIGKILL);
}
