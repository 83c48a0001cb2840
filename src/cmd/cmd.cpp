// Program entry: dispatch on the executable's name, then the web
// service's options, version output and start-up.
#include "cmd/cmd.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/options.hpp"
#include "cmd/startup.hpp"
#include "config/paths.hpp"
#include "install/install.hpp"
#include "server/server.hpp"

namespace lumio::cmd {
namespace {

// The release archive carries the MariaDB client's authentication plugins
// (caching_sha2_password, sha256_password, client_ed25519, ...: separate
// files in Debian's client library) in lib/mariadb/plugin beside the
// executable. The library otherwise looks only in the directory compiled
// into it, which a machine without the client package does not have. An
// operator's own MARIADB_PLUGIN_DIR is left alone. Runs before any thread.
void use_bundled_mariadb_plugins() {
  if (std::getenv("MARIADB_PLUGIN_DIR") != nullptr) return;
  auto exe = config::paths::executable();
  if (!exe) return;
  std::string dir = config::paths::join(config::paths::dir(*exe), "lib/mariadb/plugin");
  if (config::paths::is_directory(dir)) ::setenv("MARIADB_PLUGIN_DIR", dir.c_str(), 0);
}

int execute_service(const std::vector<std::string>& args) {
  Parsed parsed = parse_options(args);
  switch (parsed.outcome) {
    case Parsed::Outcome::Help:
      std::fputs(usage_text().c_str(), stderr);
      return 0;
    case Parsed::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage_text().c_str());
      return 2;
    case Parsed::Outcome::Run:
      break;
  }
  if (parsed.options.version) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  }
  use_bundled_mariadb_plugins();
  int code = 0;
  if (auto st = run(parsed.options.config); !st) {
    // A failure while stopping is not one of starting: say which it was.
    const std::string* stage = st.error().field(std::string(server::kStageField));
    const char* prefix = stage && *stage == "shutdown" ? "lumio 关闭失败" : "lumio 启动失败";
    std::fprintf(stderr, "%s: %s\n", prefix, st.error().message().c_str());
    code = 1;
  }
  // Requests still running past the shutdown grace period may hold threads:
  // end the process here rather than run static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (argc > 0 && is_installer_name(argv[0])) return install::run(args);
  return execute_service(args);
}

}  // namespace lumio::cmd
