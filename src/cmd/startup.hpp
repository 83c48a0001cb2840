// The web service's start-up: find or first generate the
// configuration, build the components, serve until a signal, clean up.
#pragma once

#include <string>
#include <vector>

#include "auth/authenticator.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace lumio::cmd {

struct Bootstrapped {
  config::Config config;
  std::vector<std::string> warnings;  // from loading (unknown keys), in order
  std::string generated;              // absolute path of a file generated now, or empty
};

// Loads the configuration at path (empty = search). With an empty path and
// no file found, first generates "config/main.toml" in the working directory,
// or failing that below the executable's directory, then loads again.
// Errors: the load's, or "生成配置文件失败: <cause>".
Result<Bootstrapped> bootstrap(const std::string& path);

// Generates the template at path; a file already there is fine. Returns the
// absolute path (the path unchanged when it cannot be made absolute).
Result<std::string> generate_at(const std::string& path);

// The start-up warnings of step 6, in order, each when its condition holds.
std::vector<std::string> startup_warnings(const config::Config& cfg, const auth::Authenticator& auth);

// The printed notice after a first-start generation.
std::string generated_notice(const std::string& path);

// The whole start-up sequence; returns when the server has stopped, after
// every clean-up registered on the way has run.
Status run(const std::string& config_path);

}  // namespace lumio::cmd
