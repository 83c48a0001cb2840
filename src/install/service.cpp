/*
 * Produces the systemd unit text for an installation directory and drives systemctl to control the
 * service. render_unit passes the directory through check_unit_safe before inserting it, since the
 * text applies no quoting of its own to the path. The control methods all funnel into
 * Systemctl::systemctl, which runs one command through run_command and turns its result into a
 * Status.
 */
#include "install/service.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "install/process.hpp"

namespace lumio::install {
namespace {

// An allowlist: an ASCII byte not named here is refused, including control characters and the
// backslash.
bool unit_safe_byte(unsigned char c) {
  if (c >= 0x80) return true;  // part of a UTF-8 sequence; validity is checked as a whole
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '.': case '_': case '-': case '+': case ',': case '@': case ':': case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

Status check_unit_safe(std::string_view dir) {
  // Iterating as unsigned char keeps bytes from 0x80 up positive, which the range test relies on.
  // "/opt/my app" stops at the blank, and the message quotes that single byte.
  for (unsigned char c : dir) {
    if (!unit_safe_byte(c)) {
      return fail(ErrorKind::Invalid,
                  fmt::format("安装目录 {} 含有 systemd 服务文件里无法安全使用的字符 {}", dir,
                              text::quote(std::string_view(reinterpret_cast<const char*>(&c), 1))));
    }
  }
  if (!text::valid_utf8(dir)) {
    return fail(ErrorKind::Invalid, fmt::format("安装目录 {} 不是有效的 UTF-8 文本", text::quote(dir)));
  }
  return {};
}

// For "/opt/lumio" the start command becomes exec /opt/lumio/lumio -c /opt/lumio/config/main.toml.
// The exec replaces the shell, so systemd tracks the program itself as the main process. The shell
// expands the date once per start, when it opens the log.
Result<std::string> render_unit(std::string_view dir) {
  if (auto ok = check_unit_safe(dir); !ok) return fail_wrap("生成 systemd 服务文件失败", ok.error());
  // "%%" is systemd's escape for "%": the shell sees date +%F.
  return fmt::format(
      "[Unit]\n"
      "Description=lumio - 数据库 Web 管理工具\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "# 配置里的相对路径（如 data_dir）按进程的工作目录解析，所以工作目录固定为安装目录\n"
      "WorkingDirectory={0}\n"
      "# 日志目录被手工删掉后输出重定向会失败、服务起不来，所以每次启动前都重新创建\n"
      "ExecStartPre=/bin/mkdir -p {0}/logs\n"
      "ExecStart=/bin/sh -c 'exec {0}/lumio -c {0}/config/main.toml >> \"{0}/logs/$(date +%%F).log\" 2>&1'\n"
      "# 崩溃后自动重启；连续失败受 systemd 启动频率限制（默认 10 秒内启动 5 次即进入 failed 状态）\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "# 服务收到 SIGTERM 后会收尾再退出，给它留足停止的时间\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      dir);
}

Status Systemctl::available() {
  struct stat st{};
  if (::stat(runtime_dir_.c_str(), &st) != 0) {
    return fail(ErrorKind::Invalid,
                fmt::format("未检测到 systemd（{} 不存在）；lumio 以 systemd 服务方式运行，请在支持 systemd 的系统上安装",
                            runtime_dir_));
  }
  // Checked after the runtime directory, so a machine where systemd is not running gets that
  // message even if the command is installed.
  if (!look_path(program_)) {
    return fail(ErrorKind::Invalid, "未找到 systemctl 命令；lumio 以 systemd 服务方式运行，请先安装 systemd");
  }
  return {};
}

// Arguments go to the program as separate strings with no shell in between; joined exists only for
// the messages, such as "enable lumio".
Status Systemctl::systemctl(std::initializer_list<std::string_view> args) {
  Command cmd;
  cmd.program = program_;
  std::string joined;
  for (auto a : args) {
    cmd.args.emplace_back(a);
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  cmd.merge_stderr = true;
  Finished done = run_command(cmd);
  if (done.status) return {};
  // What the command printed explains a failure better than its exit status, so it replaces the
  // status when present. With blank output, for instance when the program could not be started,
  // the status error is wrapped instead.
  auto said = text::trim_space(done.output);
  if (!said.empty()) {
    return fail(ErrorKind::Internal, fmt::format("执行 systemctl {} 失败: {}", joined, said));
  }
  return fail_wrap(fmt::format("执行 systemctl {} 失败", joined), done.status.error());
}

Status Systemctl::disable_now(std::string_view unit) { return systemctl({"disable", "--now", unit}); }
Status Systemctl::enable(std::string_view unit) { return systemctl({"enable", unit}); }
Status Systemctl::reload() { return systemctl({"daemon-reload"}); }
Status Systemctl::restart(std::string_view unit) { return systemctl({"restart", unit}); }

// The reload comes first so that enable and restart act on the unit file now on disk, not on a
// definition loaded earlier.
Status start_service(ServiceManager& manager) {
  if (auto ok = manager.reload(); !ok) return ok;
  if (auto ok = manager.enable(kUnitName); !ok) return ok;
  return manager.restart(kUnitName);
}

}  // namespace lumio::install
