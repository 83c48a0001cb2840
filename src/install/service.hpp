// The systemd side of the installer: the unit text written for an installation
// directory, and the small service-manager contract through which the flows
// drive systemd (so that tests can drive a fake instead).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::install {

inline constexpr std::string_view kUnitName = "lumio";
inline constexpr std::string_view kUnitFile = "lumio.service";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemdRuntimeDir = "/run/systemd/system";

// Checks that an absolute installation directory can be written into the
// unit verbatim: the directory appears in systemd settings and, unquoted, in
// the shell command of ExecStart=, so a blank, quote, "$", "%", ";" and the
// like would change what the service runs. Letters, digits, non-ASCII text
// and / . _ - + , @ : = are accepted.
Status check_unit_safe(std::string_view dir);

// The unit file for the installation directory `dir` (absolute, cleaned):
// working directory, log directory re-created before each start, the service
// started with its configuration and its output appended to a daily log.
// Fails ("生成 systemd 服务文件失败: ...") only for a directory that
// check_unit_safe refuses.
Result<std::string> render_unit(std::string_view dir);

// Service control. Every operation blocks until the manager has answered and
// returns its failure as the error; nothing is retried. Not thread-safe.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the manager can be used on this machine at all.
  virtual Status available() = 0;
  // Stops the unit and removes it from the boot targets.
  virtual Status disable_now(std::string_view unit) = 0;
  virtual Status enable(std::string_view unit) = 0;
  // Re-reads the unit files.
  virtual Status reload() = 0;
  // Starts the unit, stopping it first when it runs.
  virtual Status restart(std::string_view unit) = 0;
};

// systemd through its "systemctl" command, waiting for each command without a
// time limit (systemctl itself bounds the stop and start jobs).
class Systemctl final : public ServiceManager {
 public:
  Systemctl() = default;
  // Another program or runtime directory, for tests of the messages.
  Systemctl(std::string program, std::string runtime_dir)
      : program_(std::move(program)), runtime_dir_(std::move(runtime_dir)) {}

  // Fails when systemd is not running (no /run/systemd/system) or systemctl
  // is not on the search path.
  Status available() override;
  Status disable_now(std::string_view unit) override;
  Status enable(std::string_view unit) override;
  Status reload() override;
  Status restart(std::string_view unit) override;

 private:
  Status systemctl(std::initializer_list<std::string_view> args);

  std::string program_ = "systemctl";
  std::string runtime_dir_{kSystemdRuntimeDir};
};

// reload, enable "lumio", restart "lumio"; stops at the first error and
// returns it.
Status start_service(ServiceManager& manager);

}  // namespace lumio::install
