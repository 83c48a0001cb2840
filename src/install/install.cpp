// The installer's command line and its two flows.
#include "install/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "install/process.hpp"

namespace lumio::install {
namespace {

// Whether this executable was linked for the release archive (its run path
// finds the libraries in lib/ beside it), so that installing it without them
// would leave a service that cannot start. Only the release build defines it.
#ifdef LUMIO_RELEASE_BUNDLE
constexpr bool kNeedsBundle = true;
#else
constexpr bool kNeedsBundle = false;
#endif

// The defaults are what a command runs with when no option is given; parse_options overwrites
// single fields and leaves the others as they are.
struct Options {
  std::string dir{kDefaultDir};
  bool yes = false;
  bool help = false;
};

enum class Parse { Ok, Help, Bad };

// The spellings are matched exactly, so "tRUE" and "yes" give nullopt, which the caller turns into
// a usage error instead of taking it as false.
std::optional<bool> parse_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The options of one command, read the way operators know from other tools
// of this family: "-d dir", "-d=dir", one or two dashes, "-y" or "-y=false",
// parsing stops at "--" or at the first argument that is not an option, the
// same option may repeat (the last wins). On Bad, `message` holds the reason.
Parse parse_options(const std::vector<std::string>& args, bool accepts_yes, Options& opt, std::string& message) {
  // Index 0 holds the command name. The loop has no increment of its own because "-d dir" uses up
  // two arguments and the other forms one.
  for (std::size_t i = 1; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the options like any other word.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // Catches "---d" and "-=x", which would otherwise be looked up under a name that starts with a
    // dash or an equals sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + s;
      return Parse::Bad;
    }
    // Moved on before the value is handled, so that args[i] below is already the argument after
    // the option.
    ++i;
    std::optional<std::string> value;
    // Splits at the first equals sign: "-d=/srv/a=b" gives the name "d" and the value "/srv/a=b".
    // "-d=" gives an empty value, which differs from no value and so does not use up the next
    // argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Since "y" counts as known only when accepts_yes is set, `uninstall -y` ends in the "not
    // defined" error below.
    bool is_bool = name == "h" || (accepts_yes && name == "y");
    if (!is_bool && name != "d") {
      if (name == "help") return Parse::Help;
      message = "flag provided but not defined: -" + name;
      return Parse::Bad;
    }
    if (is_bool) {
      // A boolean takes a value only through "=". In "-y false" the option is set to true, and
      // "false" then ends the parsing as the first non-option.
      bool v = true;
      if (value) {
        auto b = parse_bool(*value);
        if (!b) {
          message = fmt::format("invalid boolean value {} for -{}: parse error", text::quote(*value), name);
          return Parse::Bad;
        }
        v = *b;
      }
      (name == "h" ? opt.help : opt.yes) = v;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        message = "flag needs an argument: -" + name;
        return Parse::Bad;
      }
      // The next argument is taken whatever it looks like, so "-d -y" sets the directory to "-y"
      // and leaves `yes` unset.
      value = args[i++];
    }
    opt.dir = *value;
  }
  // -h is judged after the whole list, unlike -help, which returns at once: "-h -x" is a usage
  // error, and "-h -h=false" runs the command.
  return opt.help ? Parse::Help : Parse::Ok;
}

// Parses a command's options; on a usage outcome writes what it must and
// gives the exit code.
std::optional<int> read_options(const std::vector<std::string>& args, bool accepts_yes, Options& opt, const Env& env) {
  std::string message;
  // Requested help goes to the output stream with code 0; the same text after a bad option follows
  // its reason on the error stream with code 2. Nullopt tells the flow to carry on.
  switch (parse_options(args, accepts_yes, opt, message)) {
    case Parse::Ok:
      return std::nullopt;
    case Parse::Help:
      env.out << usage_text();
      return 0;
    case Parse::Bad:
      env.err << message << "\n" << usage_text();
      return 2;
  }
  return 2;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined for some other reason.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The steps up to the confirmation refuse or ask without changing the installation; from
// stop_legacy_service on, the machine is altered and a failure leaves the earlier steps done.
int run_install(const std::vector<std::string>& args, const Env& env) {
  Options opt;
  if (auto code = read_options(args, true, opt, env)) return *code;
  auto failed = [&](std::string_view message) {
    env.err << "安装失败: " << message << "\n";
    return 1;
  };

  // Checked after the options, so that `install -h` works without root.
  if (env.euid != 0) return failed("需要 root 权限，请用 sudo 重新执行");
  // Asked this early because start_service needs the manager at the very end, when the files and
  // the unit would already be in place.
  if (auto ok = env.manager.available(); !ok) return failed(ok.error().message());
  auto abs = config::paths::absolute(opt.dir);
  if (!abs) return failed(fmt::format("解析安装目录 {} 失败: {}", opt.dir, abs.error().message()));
  const std::string& dir = *abs;
  if (auto ok = check_install_dir(dir); !ok) return failed(ok.error().message());
  // Refused here, before anything is created, rather than at the unit step.
  if (auto ok = check_unit_safe(dir); !ok) return failed(ok.error().message());
  // An archive missing a library is refused here, before anything is copied.
  auto bundle = read_bundle(env.self_path, env.needs_bundle);
  if (!bundle) return failed(bundle.error().message());

  // Must come before the copy: it runs the executable found in dir, which after install_to would
  // report the new version.
  Installed found = inspect(dir);
  if (found.exists()) {
    env.out << compare_text(dir, found.version);
    if (!opt.yes) {
      // With nobody to ask, the update is refused with code 1, so a script notices it; a person
      // declining below gets code 0. The comparison has been printed in both cases, and with -y
      // too.
      if (!env.in_is_terminal) {
        env.err << "标准输入不是终端，无法确认；确认更新请加 -y 重新执行。\n";
        return 1;
      }
      if (!confirm(env.in, env.out)) {
        env.out << "已取消，未做任何改动。\n";
        return 0;
      }
    }
  }

  // Has to precede install_to, which deletes lumio.pid, the file this call finds the old process
  // by. It also follows the confirmation, so a declined update leaves that process running.
  auto stopped = stop_legacy_service(dir);
  if (!stopped) return failed(stopped.error().message());
  if (*stopped > 0) {
    env.out << fmt::format("已停止早期管理脚本启动的服务进程 (pid={})，它不会被 systemd 接管。\n", *stopped);
  }
  auto result = install_to(dir, env.self_path, config::paths::join(env.unit_dir, std::string(kUnitFile)), *bundle);
  if (!result) return failed(result.error().message());
  if (auto ok = start_service(env.manager); !ok) return failed(ok.error().message());
  env.out << summary(*result);
  return 0;
}

// There is no question here and no -y: once the checks pass, the removal begins. The order is
// unit, old process, directory, so a failure in the first two keeps the program and its data.
int run_uninstall(const std::vector<std::string>& args, const Env& env) {
  Options opt;
  if (auto code = read_options(args, false, opt, env)) return *code;
  auto failed = [&](std::string_view message) {
    env.err << "卸载失败: " << message << "\n";
    return 1;
  };

  if (env.euid != 0) return failed("需要 root 权限，请用 sudo 重新执行");
  auto abs = config::paths::absolute(opt.dir);
  if (!abs) return failed(fmt::format("解析安装目录 {} 失败: {}", opt.dir, abs.error().message()));
  const std::string& dir = *abs;
  // This is what keeps the remove_all below from being pointed at "/" or at a directory such as
  // "/usr".
  if (auto ok = check_install_dir(dir); !ok) return failed(ok.error().message());

  std::string unit_path = config::paths::join(env.unit_dir, std::string(kUnitFile));
  // Both facts are gathered before anything is removed, and either one is enough to go on. A run
  // that failed after deleting the unit can therefore be repeated to remove the directory.
  bool installed = inspect(dir).exists();
  bool has_unit = path_exists(unit_path);
  if (!installed && !has_unit) {
    env.out << fmt::format("未检测到 lumio 安装（{} 与 {} 都不存在），无需卸载。\n", dir, unit_path);
    return 0;
  }

  // The service manager is required only when there is a unit to clean up, so a script-based
  // deployment can be removed on a machine without systemd.
  if (!has_unit) {
    env.out << fmt::format("未发现 systemd 服务文件 {}，跳过 systemd 清理（可能是早期脚本方式部署）。\n", unit_path);
  } else {
    if (auto ok = env.manager.available(); !ok) return failed(ok.error().message());
    // Done while the unit file still exists, because systemctl disable works from that file's
    // install section.
    if (auto ok = env.manager.disable_now(kUnitName); !ok) return failed(ok.error().message());
    // ENOENT means that the file vanished after the check above, which is the result wanted.
    if (::unlink(unit_path.c_str()) != 0 && errno != ENOENT) {
      Error cause = os_error(errno, "remove " + unit_path);
      return failed(fmt::format("删除 systemd 服务文件 {} 失败: {}", unit_path, cause.message()));
    }
    if (auto ok = env.manager.reload(); !ok) return failed(ok.error().message());
    env.out << fmt::format("已停止服务并取消开机自启，删除 systemd 服务文件 {}\n", unit_path);
  }

  // Needs lumio.pid and the path of the executable in dir, so it cannot move below the removal of
  // the directory.
  auto stopped = stop_legacy_service(dir);
  if (!stopped) return failed(stopped.error().message());
  if (*stopped > 0) env.out << fmt::format("已停止早期管理脚本启动的服务进程 (pid={})\n", *stopped);

  // When inspect found no executable, a directory of that name is left alone even though a unit
  // existed.
  if (installed) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      return failed(fmt::format("删除安装目录 {} 失败: {}", dir, os_error(ec.value(), "unlinkat " + dir).message()));
    }
    env.out << fmt::format("已删除安装目录 {}（含配置与数据）\n", dir);
  }
  env.out << "lumio 已卸载。\n";
  return 0;
}

// /proc/self/exe with every link resolved; the link's own target when that
// resolution fails.
Result<std::string> own_path() {
  // readlink adds no terminating zero, so the string is built from the returned length.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(os_error(errno, "readlink /proc/self/exe"));
  std::string path(buf, static_cast<std::size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  return path;
}

}  // namespace

// The placeholders are numbered because several values appear more than once; {0} to {7} follow
// the order of the arguments at the end, so a new argument belongs after the last one.
std::string usage_text() {
  return fmt::format(
      "{0} - lumio 的安装与卸载程序\n\n用法:\n  {0} install   [-d 安装目录] [-y]\n  {0} uninstall [-d 安装目录]\n\n"
      "install 做的事:\n  1. 把服务端装到 <安装目录>（默认 {1}）：{2} 二进制、{3}、{4}/ 与 {5}/\n"
      "  2. 写入 systemd 服务文件 {6}，并设置为开机自启\n  3. 重启服务，让本次安装的版本立即生效\n\n"
      "uninstall 做的事:\n  1. 停止服务并取消开机自启（systemctl disable --now {7}）\n"
      "  2. 删除 systemd 服务文件 {6}\n  3. 删除整个安装目录（含配置与数据，不可恢复）\n\n"
      "参数:\n  -d string\n        安装目录（默认 {1}）\n  -h    显示帮助后退出\n"
      "  -y    跳过确认直接安装（标准输入不是终端时必须显式指定）\n\n"
      "说明:\n  安装与卸载都需要 root 权限。\n"
      "  检测到已有安装时会执行 <安装目录>/{2} -v 读出当前版本，与本次安装版本一并打印，\n"
      "  确认后才覆盖；读不到版本行（更早的构建）时显示「未记录」。\n"
      "  版本号取编译时刻，形如 20260923-100909（精确到秒），相同即同一个构建。\n",
      kSetupName, kDefaultDir, kExecutableName, kConfigRel, kDataRel, kLogsRel, kUnitFile, kUnitName);
}

bool confirm(std::istream& in, std::ostream& out) {
  // The prompt has no newline, so without the flush it could stay in the buffer while getline
  // waits.
  out << "是否继续？[y/N]: " << std::flush;
  std::string line;
  std::getline(in, line);
  // A line cut off by the end of input was never confirmed.
  if (in.eof() || in.fail()) return false;
  std::string answer = text::to_lower_ascii(text::trim_space(line));
  return answer == "y" || answer == "yes";
}

std::string compare_text(const std::string& dir, const std::string& installed_version) {
  std::string_view stamp = buildinfo::stamp();
  std::string shown = installed_version.empty() ? "未记录（lumio -v 没有输出版本行）" : installed_version;
  // An unknown version gets no "same" mark, whatever the stamp is.
  if (!installed_version.empty() && installed_version == stamp) shown += "（与本次相同）";
  return fmt::format("检测到已安装: {}\n  当前已安装版本: {}\n  本次安装版本:   {}\n", dir, shown, stamp);
}

std::string summary(const InstallResult& r) {
  std::string version = r.version;
  // The earlier version is mentioned only when it is known and differs, so reinstalling the same
  // build shows a single version.
  if (!r.previous_version.empty() && r.previous_version != r.version) {
    version += fmt::format("（原版本 {}）", r.previous_version);
  }
  const std::string& d = r.dir;
  // The placeholders here take the arguments in turn, and nearly all of these are strings, so two
  // swapped arguments would still compile and print a wrong path.
  return fmt::format(
      "lumio {} {}\n版本 {}\n\n  服务二进制   {}/{}\n  配置文件     {}/{}（{}）\n  运行日志     {}/{}/<日期>.log\n"
      "  systemd 服务 {}（已设为开机自启并启动）\n\n下一步:\n"
      "  1. 浏览器打开 http://<服务器地址>:8888（端口以 [server] listen 为准）\n"
      "  2. 首次进入按提示设置登录密码，密码会写回配置文件，之后用它登录\n"
      "  3. 其它配置项在 {}/{} 中调整，改完 systemctl restart {}\n\n"
      "服务状态: systemctl status {}\n查日志:   tail -f {}/{}/*.log\n"
      "卸载:     sudo {} uninstall（停止服务并删除整个 {}，含配置与数据）\n",
      r.updated ? "已更新到" : "已安装到", d, version, d, kExecutableName, d, kConfigRel,
      r.config_kept ? "已存在，保持原内容" : "已生成，登录密码为空，请到界面上设置", d, kLogsRel, r.unit_path, d,
      kConfigRel, kUnitName, kUnitName, d, kLogsRel, kSetupName, d);
}

// The command has to come first: in "-d /srv/a install" the word "-d" is reported as an unknown
// command. The flows receive args whole, command name included, which is why parse_options starts
// at index 1.
int run(const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) {
    env.err << usage_text();
    return 2;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "help" || command == "--help") {
    env.out << usage_text();
    return 0;
  }
  if (command == "install") return run_install(args, env);
  if (command == "uninstall") return run_uninstall(args, env);
  env.err << fmt::format("未知命令 {}\n\n", text::quote(command)) << usage_text();
  return 2;
}

int run(const std::vector<std::string>& args) {
  auto self = own_path();
  if (!self) {
    std::cerr << "执行失败: 无法定位安装器自身: " << self.error().message() << "\n";
    return 1;
  }
  // Env holds references, so this object has to outlive env and the call that uses it.
  Systemctl systemctl;
  Env env{
      .self_path = *self,
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .in_is_terminal = ::isatty(STDIN_FILENO) == 1,
      .unit_dir = std::string(kUnitDir),
      .manager = systemctl,
      .euid = ::geteuid(),
      .needs_bundle = kNeedsBundle,
  };
  int code = run(args, env);
  std::cout.flush();
  return code;
}

}  // namespace lumio::install
