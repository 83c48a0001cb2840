// Running a helper program (the installed executable's "-v", systemctl) and
// waiting for it, with an optional time limit. Paths are handled with
// config/paths.hpp, the same rules the rest of the program uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/paths.hpp"

namespace lumio::install {

struct Command {
  // A path (anything with a "/") is run as it is; a bare name is looked up on
  // the PATH search path first.
  std::string program;
  std::vector<std::string> args;
  // true: standard error goes into the same collected output; false: it is
  // discarded.
  bool merge_stderr = false;
  // When set, the program is killed (SIGKILL) once the limit passes.
  std::optional<std::chrono::milliseconds> limit;
};

struct Finished {
  // Everything the program wrote (up to 1 MiB; the rest is read and dropped so
  // a chatty program cannot block on a full pipe).
  std::string output;
  // Ok on exit status 0. Otherwise the reason: "exit status N", "signal: X"
  // (a program killed at its limit reads "signal: killed"), or why it could
  // not be started (for a name not on PATH: exec: "name": executable file not
  // found in $PATH).
  Status status;
};

// Starts the program with standard input from /dev/null and blocks until it
// ends (or its limit passes and it has been killed and reaped). Never throws
// for operating-system failures; they come back in `status`.
Finished run_command(const Command& cmd);

// The first executable regular file named `name` in the PATH directories, or
// `name` itself when it contains a "/" and is executable.
Result<std::string> look_path(const std::string& name);


}  // namespace lumio::install
