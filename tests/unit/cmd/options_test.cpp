#include "cmd/options.hpp"

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.hpp"
#include "cmd/cleanup.hpp"

using namespace lumio;
using Outcome = cmd::Parsed::Outcome;

TEST(Options, GoFlagSemanticsTable) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config;
    bool version;
    std::string error;
  } cases[] = {
      {{}, Outcome::Run, "", false, ""},
      {{"-c", "a.toml"}, Outcome::Run, "a.toml", false, ""},
      {{"-c=a.toml"}, Outcome::Run, "a.toml", false, ""},
      {{"--c", "a.toml"}, Outcome::Run, "a.toml", false, ""},
      {{"--c=a=b.toml"}, Outcome::Run, "a=b.toml", false, ""},
      {{"-c="}, Outcome::Run, "", false, ""},
      {{"-c", "-v"}, Outcome::Run, "-v", false, ""},
      {{"-c", "x", "-c", "y"}, Outcome::Run, "y", false, ""},
      {{"-v"}, Outcome::Run, "", true, ""},
      {{"--v"}, Outcome::Run, "", true, ""},
      {{"-v=true"}, Outcome::Run, "", true, ""},
      {{"-v=T"}, Outcome::Run, "", true, ""},
      {{"-v=1"}, Outcome::Run, "", true, ""},
      {{"-v=false"}, Outcome::Run, "", false, ""},
      {{"-v", "-v=0"}, Outcome::Run, "", false, ""},
      {{"-v", "false"}, Outcome::Run, "", true, ""},  // a bool takes no separate value
      {{"-c", "x", "-v"}, Outcome::Run, "x", true, ""},
      {{"serve", "-v"}, Outcome::Run, "", false, ""},  // stops at the first non-option
      {{"-", "-v"}, Outcome::Run, "", false, ""},
      {{"--", "-v"}, Outcome::Run, "", false, ""},
      {{"-h"}, Outcome::Help, "", false, ""},
      {{"-help"}, Outcome::Help, "", false, ""},
      {{"--help"}, Outcome::Help, "", false, ""},
      {{"--h=1"}, Outcome::Help, "", false, ""},
      {{"-v", "-h"}, Outcome::Help, "", false, ""},
      {{"-v=maybe"}, Outcome::Error, "", false, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-x"}, Outcome::Error, "", false, "flag provided but not defined: -x"},
      {{"--config", "x"}, Outcome::Error, "", false, "flag provided but not defined: -config"},
      {{"-c"}, Outcome::Error, "", false, "flag needs an argument: -c"},
      {{"---c"}, Outcome::Error, "", false, "bad flag syntax: ---c"},
      {{"-=x"}, Outcome::Error, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    auto got = cmd::parse_options(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << name;
    EXPECT_EQ(got.error, c.error) << name;
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(got.options.config, c.config) << name;
      EXPECT_EQ(got.options.version, c.version) << name;
    }
  }
}

TEST(Options, UsageText) {
  EXPECT_EQ(cmd::usage_text(),
            "lumio - 数据库 Web 管理工具\n\n用法:\n  lumio [-c config/main.toml] [-v]\n\n参数:\n"
            "  -c string\n    \t配置文件路径（默认 config/main.toml）\n"
            "  -v\t打印版本信息后退出\n");
}

TEST(Options, VersionText) {
  std::string want = "lumio - 数据库 Web 管理工具\nversion: " + std::string(buildinfo::stamp()) + "\ncompiler: " +
                     std::string(buildinfo::compiler()) + "\n";
  for (const auto& s : buildinfo::settings()) {
    if (s.key == "vcs") continue;  // only the three vcs.* keys are shown
    want += std::string(s.key) + ": " + std::string(s.value) + "\n";
  }
  EXPECT_EQ(cmd::version_text(), want);
  EXPECT_EQ(buildinfo::stamp().size(), 15u);
  EXPECT_EQ(buildinfo::stamp()[8], '-');
  EXPECT_TRUE(buildinfo::compiler().starts_with("g++ "));
}

TEST(Options, InstallerName) {
  struct Case {
    const char* argv0;
    bool installer;
  } cases[] = {
      {"lumio-setup", true},        {"/opt/lumio/lumio-setup", true}, {"./lumio-setup.exe", true},
      {"C/lumio-setup.exe", true},  {"lumio", false},                  {"lumio-setup2", false},
      {"/usr/bin/lumio", false},    {"lumio-setup.exe.exe", false},    {"lumio-setup.EXE", false},
      {"lumio-setup/", true},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::is_installer_name(c.argv0), c.installer) << c.argv0;
}

TEST(Cleanup, RunsNewestFirstOnceOnEveryWayOut) {
  std::vector<int> order;
  {
    cmd::CleanupStack stack;
    stack.push([&] { order.push_back(1); });
    stack.push([&] { order.push_back(2); });
    stack.push([&] { order.push_back(3); });
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

  order.clear();
  {
    cmd::CleanupStack stack;
    stack.push([&] { order.push_back(1); });
    stack.run_all();
    stack.push([&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
