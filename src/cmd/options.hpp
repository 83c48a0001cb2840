// The web service's command line: "-c" and "-v" (also "--c", "-c=path",
// "-v=true"), the
// usage and version texts, and the choice between service and installer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumio::cmd {

struct Options {
  std::string config;    // -c: configuration path, empty = search
  bool version = false;  // -v: print the version text and exit
};

struct Parsed {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // the parser's message (Outcome::Error), without "\n"
};

// Parses the arguments after the program name: one or
// two dashes, "-c=path" or "-c path", "-v" or "-v=<bool>" (1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false, False), "--" ends the options, and
// parsing stops at the first argument that is not an option. "-h"/"-help" (in
// any of these forms) ask for the usage.
Parsed parse_options(const std::vector<std::string>& args);

// The usage text printed to standard error on -h, -help and parse errors.
std::string usage_text();

// The version text of -v: name line, "version: <stamp>", then the compiler
// line and the recorded vcs.revision / vcs.time / vcs.modified settings.
std::string version_text();

// Whether argument zero names the installer: its final component, less a
// ".exe" suffix, is exactly "lumio-setup".
bool is_installer_name(std::string_view argv0);

}  // namespace lumio::cmd
