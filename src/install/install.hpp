// The service installer, entered when the executable runs as "lumio-setup":
// `install` copies the running executable into an installation directory as
// the service "lumio", creates its configuration (once), data and log
// directories, writes the systemd unit and (re)starts the service; `uninstall`
// stops the service and removes the unit and the whole directory.
//
// Everything here is single-threaded and blocking: the only waits are the
// installed executable's version probe (3 s), an old script-started process
// (up to 15 s) and the service manager's commands.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/service.hpp"

namespace lumio::install {

inline constexpr std::string_view kSetupName = "lumio-setup";
inline constexpr std::string_view kDefaultDir = "/opt/lumio";
inline constexpr std::string_view kExecutableName = "lumio";
inline constexpr std::string_view kConfigRel = "config/main.toml";
inline constexpr std::string_view kDataRel = "data";
inline constexpr std::string_view kLogsRel = "logs";
// The shared libraries of a release archive, beside the executable and in D.
inline constexpr std::string_view kLibRel = "lib";
// Their list below kLibRel, in the format of sha256sum.
inline constexpr std::string_view kBundleListName = "SHA256SUMS";

// Runs the installer with the arguments after the program name, on the real
// machine: its own path from /proc/self/exe, the process's standard streams,
// /etc/systemd/system and systemctl. Returns the process exit code.
int run(const std::vector<std::string>& args);

// Everything a run touches outside its arguments, so that the flows can be
// driven in a temporary root with a fake service manager.
struct Env {
  std::string self_path;  // the installer's own executable, links resolved
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool in_is_terminal = false;  // whether a confirmation can be asked
  std::string unit_dir{kUnitDir};
  ServiceManager& manager;
  unsigned euid = 0;  // the effective user; everything but help needs 0
  bool needs_bundle = false;  // lib/ with its list must come with the executable
};

// The installer proper: help, `install` and `uninstall` with their options
// and messages. Returns 0 (done, help, update declined), 1 (a flow failed) or
// 2 (no or unknown command, bad option).
int run(const std::vector<std::string>& args, const Env& env);

// The help text printed for "-h", "help", "--help" and after usage errors.
std::string usage_text();

// What an installation directory holds.
struct Installed {
  std::string dir;          // absolute
  bool executable = false;  // D/lumio exists and is not a directory
  std::string version;      // what D/lumio -v reports; empty when unknown
  bool exists() const { return executable || !version.empty(); }
};

// Looks at D/lumio and, when present, runs it with "-v" (3 s limit) for its
// "version: " line. Never fails: what cannot be learnt stays empty.
Installed inspect(const std::string& dir);

// One library of the bundle: its path below lib/ and its SHA-256 (hex).
struct BundledFile {
  std::string rel;
  std::string sha256;
};

// Reads lib/SHA256SUMS beside the executable at self_path and checks that
// every file it lists is there, a regular file, with its checksum. No list
// gives an empty bundle, unless `required`: then the archive is incomplete.
// Any missing or damaged file is an error naming it, before anything changes.
Result<std::vector<BundledFile>> read_bundle(const std::string& self_path, bool required);

// Copies the bundle's files and its list into D/lib (each through a
// temporary file and a rename, like the executable) and removes the files in
// D/lib that it does not list: those of an earlier archive.
Status install_bundle(const std::string& self_path, const std::vector<BundledFile>& files, const std::string& dir);

struct InstallResult {
  std::string dir;               // absolute installation directory
  std::string unit_path;
  std::string version;           // this installer's build stamp
  std::string previous_version;  // found before installing; may be empty
  bool updated = false;          // an earlier executable or version was found
  bool config_kept = false;      // D/config/main.toml existed and was left alone
};

// Lays out the installation under dir from the executable at self_path and
// writes the unit at unit_path. No roll-back: a failure leaves the steps
// before it done, and repeating the call completes the rest.
// The bundle (read_bundle) is copied before the executable.
Result<InstallResult> install_to(const std::string& dir, const std::string& self_path, const std::string& unit_path,
                                 const std::vector<BundledFile>& bundle = {});

// Refuses "/" and the directories right below it ("/opt", "/usr").
Status check_install_dir(const std::string& dir);

// Replaces dst by a copy of src (mode 0755) through a temporary file in dst's
// directory, flushed to disk before the rename, so that dst is always either
// the old or the complete new executable; a running old executable keeps
// running from its unlinked file. The temporary file never outlives a failure.
Status copy_executable(const std::string& src, const std::string& dst);
// The same copy for any file; `open_failed` is the message when src cannot
// be opened.
Status copy_file_replacing(const std::string& src, const std::string& dst, const std::string& open_failed);

// Stops a service process that an earlier script-based deployment started:
// the pid in D/lumio.pid, but only while /proc says that process runs
// D/lumio. SIGTERM, then up to `grace` for it to go, then SIGKILL. Returns
// the pid it signalled, or 0 when there was nothing (of ours) to stop.
Result<int> stop_legacy_service(const std::string& dir,
                                std::chrono::milliseconds grace = std::chrono::seconds(15));

// Asks "是否继续？[y/N]: " on out and reads one line: true only for y or yes
// (any case, blanks around). End of input is a no.
bool confirm(std::istream& in, std::ostream& out);

// The installed-versus-this-build comparison shown before an update.
std::string compare_text(const std::string& dir, const std::string& installed_version);

// The closing report of a successful install.
std::string summary(const InstallResult& result);

}  // namespace lumio::install
