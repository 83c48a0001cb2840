/*
 * Checks the path helpers as pure text functions and run_command with small shell scripts. Each
 * script goes through sh(), which fills a Command and returns the Finished with the collected
 * output and a status. That status is an error for a non-zero exit as well as for a signal, and
 * its message tells the two apart.
 */
#include "install/process.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace lumio;
using namespace lumio::install;
using namespace std::chrono_literals;

namespace {

Finished sh(const std::string& script, bool merge_stderr = false,
            std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", script};
  cmd.merge_stderr = merge_stderr;
  cmd.limit = limit;
  return run_command(cmd);
}

}  // namespace

TEST(Paths, CleanAndDirectoryPart) {
  struct Case {
    std::string in, clean, dir;
  };
  // Cleaning drops doubled slashes and "." and resolves "..", which can't climb above "/" but is
  // kept in a relative path: "a/../.." gives "..". The empty path becomes ".". dir() is given the
  // cleaned form.
  const Case cases[] = {
      {"/opt/lumio", "/opt/lumio", "/opt"},
      {"/opt/", "/opt", "/"},
      {"//opt//lumio/./", "/opt/lumio", "/opt"},
      {"/opt/../usr", "/usr", "/"},
      {"/..", "/", "/"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"a/../..", "..", "."},
      {"srv/lumio", "srv/lumio", "srv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::paths::clean(c.in), c.clean) << c.in;
    EXPECT_EQ(config::paths::dir(config::paths::clean(c.in)), c.dir) << c.in;
  }
  EXPECT_EQ(config::paths::join("/etc/systemd/system/", "lumio.service"), "/etc/systemd/system/lumio.service");
  auto abs = config::paths::absolute("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, config::paths::clean(std::filesystem::current_path().string() + "/y"));
}

TEST(RunCommand, CollectsOutputAndReportsHowTheProgramEnded) {
  Finished ok = sh("echo out; echo err >&2");
  // Standard error is left out of the output unless merging is requested.
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "out\n");

  Finished merged = sh("echo out; echo err >&2; exit 4", true);
  ASSERT_FALSE(merged.status);
  EXPECT_EQ(merged.status.error().message(), "exit status 4");
  EXPECT_EQ(merged.output, "out\nerr\n");

  Finished signalled = sh("kill -TERM $$");
  ASSERT_FALSE(signalled.status);
  EXPECT_EQ(signalled.status.error().message(), "signal: terminated");
}

TEST(RunCommand, KillsAProgramThatOutlivesItsLimit) {
  // Prints first, then hangs with its output still open.
  Finished slow = sh("echo started; exec sleep 30", false, 200ms);
  ASSERT_FALSE(slow.status);
  EXPECT_EQ(slow.status.error().message(), "signal: killed");
  // What was printed before the kill is kept.
  EXPECT_EQ(slow.output, "started\n");

  // Closes its output but does not exit.
  Finished lingering =
      sh("exec >/dev/null; exec sleep 30", false, 200ms);
  // End of output does not mean the program has ended, so the limit must also cover the wait for
  // its exit.
  ASSERT_FALSE(lingering.status);
  EXPECT_EQ(lingering.status.error().message(), "signal: killed");
}
