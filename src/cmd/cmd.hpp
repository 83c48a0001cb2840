// Program entry: dispatch on the executable's name, options, start-up.
#pragma once

namespace lumio::cmd {

// Runs the program and returns its exit code.
int execute(int argc, char** argv);

}  // namespace lumio::cmd
