// The installer's file-system and process steps: inspecting, laying out and
// copying the installation, and stopping a process of the old deployment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "config/config.hpp"
#include "install/install.hpp"
#include "install/process.hpp"

namespace lumio::install {
namespace {

constexpr auto kVersionProbeLimit = std::chrono::seconds(3);
// The deadline is looked at once per poll, so the wait can exceed the grace by about one interval;
// 15 s makes roughly 150 polls.
constexpr auto kLegacyPoll = std::chrono::milliseconds(100);

// mkdir -p with mode 0755 (less the umask) for what is missing.
Status mkdir_all(const std::string& path) { return config::paths::mkdir_all(path, 0755); }

// write may accept fewer bytes than it was given: if 4 of 10 are taken, the next round offers the
// remaining 6. A call interrupted by a signal is repeated.
Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "write"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The cap is tested before a read, not within it, so the result may exceed it by up to 4095 bytes.
// A longer file is cut short and still returned as a success.
Result<std::string> read_small_file(const std::string& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "open " + path));
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return fail(os_error(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Alive unless its /proc stat is gone or says zombie ("Z" right after the
// command name's closing parenthesis).
bool process_alive(int pid) {
  // A zombie has already ended and merely waits for its parent to collect it, so waiting longer or
  // killing it would achieve nothing.
  auto stat = read_small_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return false;
  // The command name may itself contain parentheses or blanks, as in "12 (a) b) S 1"; the last ")"
  // is the one that ends it.
  std::size_t close = stat->rfind(')');
  // Text without the expected form counts as alive, which keeps the caller waiting until its
  // deadline rather than reporting a stop too early.
  if (close == std::string::npos) return true;
  std::string_view rest = text::trim_space(std::string_view(*stat).substr(close + 1));
  std::string_view state = rest.substr(0, rest.find(' '));
  return state != "Z";
}

// A decimal integer: optional sign, digits only, must fit.
std::optional<long long> parse_decimal(std::string_view s) {
  // from_chars accepts a minus sign but no plus sign, so the plus is removed first. "12x" fails
  // because parsing ends before the end of the text, and a number too large for long long fails
  // through ec.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Installed inspect(const std::string& dir) {
  Installed found;
  found.dir = config::paths::absolute_or_same(dir);
  std::string exe = config::paths::join(found.dir, std::string(kExecutableName));
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return found;
  // Set before the probe, so an executable that hangs or cannot be run still counts as installed,
  // with its version unknown.
  found.executable = true;

  Command cmd;
  cmd.program = exe;
  cmd.args = {"-v"};
  cmd.limit = kVersionProbeLimit;
  Finished done = run_command(cmd);
  if (!done.status) return found;
  std::string_view out = done.output;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    // For a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = out.substr(0, nl);
    // The prefix is 9 characters long, matching the substr below: "version: 20260923-100909"
    // yields "20260923-100909". The first such line wins.
    if (line.starts_with("version: ")) {
      found.version = std::string(text::trim_space(line.substr(9)));
      break;
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return found;
}

Status check_install_dir(const std::string& dir) {
  std::string clean = config::paths::clean(dir);
  // The parent decides: "/opt" has the parent "/" and is refused, while "/opt/lumio" has the
  // parent "/opt" and passes.
  if (clean == "/" || config::paths::dir(clean) == "/") {
    return fail(ErrorKind::Invalid, fmt::format("拒绝操作 {}：这是系统目录，安装目录请用它的下一级（默认 {}）", clean,
                                                kDefaultDir));
  }
  return {};
}

Status copy_executable(const std::string& src, const std::string& dst) {
  return copy_file_replacing(src, dst, fmt::format("打开安装器自身 {} 失败", src));
}

Status copy_file_replacing(const std::string& src, const std::string& dst, const std::string& open_failed) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return fail_wrap(open_failed, os_error(errno, "open " + src));
  }
  std::string dir = config::paths::dir(dst);
  // In the directory of dst because rename cannot cross file systems. mkostemp replaces the X
  // characters in place, so tmp afterwards holds the real name that the rename and the clean-up
  // use.
  std::string tmp = config::paths::join(dir, ".lumio-setup-XXXXXX");
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail_wrap(fmt::format("在 {} 下创建临时文件失败（请用 root 权限执行）", dir),
                     os_error(e, "open " + tmp));
  }
  // The exit for failures once the temporary file exists: it closes both descriptors and removes
  // that file. `out` is -1 after the regular close, so it is not closed twice.
  auto give_up = [&](Error e) {
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    ::close(in);
    return fail(std::move(e));
  };

  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(Error::wrap(fmt::format("复制二进制到 {} 失败", dst), os_error(errno, "read " + src)));
    }
    if (n == 0) break;
    if (auto ok = write_all(out, buf, static_cast<std::size_t>(n)); !ok) {
      return give_up(Error::wrap(fmt::format("复制二进制到 {} 失败", dst), ok.error()));
    }
  }
  // mkostemp creates the file with mode 0600, which other users could neither read nor run. fchmod
  // is not reduced by the umask.
  if (::fchmod(out, 0755) != 0) {
    return give_up(Error::wrap(fmt::format("设置 {} 可执行权限失败", dst), os_error(errno, "chmod " + tmp)));
  }
  // Without this a crash soon after the rename can leave an empty or partial
  // executable under the final name.
  if (::fsync(out) != 0) {
    return give_up(Error::wrap(fmt::format("写入 {} 失败", dst), os_error(errno, "sync " + tmp)));
  }
  // Closed before the rename and checked, since some file systems report a failed write only here;
  // dst is still untouched at this point.
  int closing = ::close(out);
  out = -1;
  if (closing != 0) {
    return give_up(Error::wrap(fmt::format("写入 {} 失败", dst), os_error(errno, "close " + tmp)));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return give_up(Error::wrap(fmt::format("安装二进制到 {} 失败", dst),
                               os_error(errno, "rename " + tmp + " " + dst)));
  }
  ::close(in);
  // Makes the rename itself durable; the copy is complete either way, so a
  // failure here is not worth failing the installation for.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

Result<InstallResult> install_to(const std::string& dir, const std::string& self_path, const std::string& unit_path,
                                 const std::vector<BundledFile>& bundle) {
  auto abs = config::paths::absolute(dir);
  if (!abs) return fail_wrap(fmt::format("解析安装目录 {} 失败", dir), abs.error());
  const std::string& d = *abs;
  // Taken before the copy, because the same probe afterwards would return the new version as the
  // previous one.
  Installed before = inspect(d);

  // Creating the subdirectory also creates the installation directory above it.
  if (auto ok = mkdir_all(config::paths::join(d, "config")); !ok) {
    return fail_wrap(fmt::format("创建安装目录 {} 失败（请用 root 权限执行）", d), ok.error());
  }
  for (std::string_view sub : {kDataRel, kLogsRel}) {
    std::string path = config::paths::join(d, std::string(sub));
    if (auto ok = mkdir_all(path); !ok) {
      return fail_wrap(fmt::format("创建目录 {} 失败（请用 root 权限执行）", path), ok.error());
    }
  }
  // The libraries first: the new executable never sits beside an older set.
  if (auto ok = install_bundle(self_path, bundle, d); !ok) return fail(ok.error());
  if (auto ok = copy_executable(self_path, config::paths::join(d, std::string(kExecutableName))); !ok) return fail(ok.error());

  InstallResult result;
  // An existing configuration shows up as FileExists and is the normal case in an update: the
  // user's settings stay and the flag is reported. Other errors end the installation.
  if (auto ok = config::generate(config::paths::join(d, std::string(kConfigRel))); !ok) {
    if (!ok.error().is(ErrorKind::FileExists)) return fail(ok.error());
    result.config_kept = true;
  }
  // Files of the script-based deployment. The results are ignored because they are usually absent.
  // With lumio.pid gone, stop_legacy_service finds nothing, so it has to run before this function.
  for (const char* leftover : {"VERSION", "lumio-cmd.sh", "lumio.pid"}) {
    ::unlink(config::paths::join(d, leftover).c_str());
  }

  // Rendered before the file is opened with O_TRUNC, so a directory the unit cannot express leaves
  // an existing unit intact.
  auto unit = render_unit(d);
  if (!unit) return fail(unit.error());
  std::string unit_dir = config::paths::dir(unit_path);
  if (auto ok = mkdir_all(unit_dir); !ok) {
    return fail_wrap(fmt::format("创建 {} 失败（请用 root 权限执行）", unit_dir), ok.error());
  }
  auto unit_failed = [&](Error cause) {
    return fail_wrap(fmt::format("写入 systemd 服务文件 {} 失败", unit_path), std::move(cause));
  };
  int fd = ::open(unit_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unit_failed(os_error(errno, "open " + unit_path));
  // `wrote` keeps the first error while the steps below still reach the close, so the descriptor
  // is released on failure too.
  Status wrote = write_all(fd, unit->data(), unit->size());
  // An earlier unit may have had other permissions; systemd wants 0644.
  if (wrote && ::fchmod(fd, 0644) != 0) wrote = fail(os_error(errno, "chmod " + unit_path));
  // close stands first in the condition so that it runs whatever `wrote` holds; its own error
  // counts only when nothing failed earlier.
  if (::close(fd) != 0 && wrote) wrote = fail(os_error(errno, "close " + unit_path));
  if (!wrote) return unit_failed(wrote.error());

  result.dir = d;
  result.unit_path = unit_path;
  result.version = std::string(buildinfo::stamp());
  result.previous_version = before.version;
  result.updated = before.exists();
  return result;
}

Result<int> stop_legacy_service(const std::string& dir, std::chrono::milliseconds grace) {
  std::string d = config::paths::absolute_or_same(dir);
  auto content = read_small_file(config::paths::join(d, "lumio.pid"), 4096);
  if (!content) return 0;
  auto parsed = parse_decimal(text::trim_space(*content));
  // kill treats 0 and negative numbers as process groups or as all processes, so these must not
  // get through. The upper bound keeps the cast below from changing the number.
  if (!parsed || *parsed <= 0 || *parsed > std::numeric_limits<pid_t>::max()) return 0;
  int pid = static_cast<int>(*parsed);

  // The pid may have been reused by an unrelated process since the old
  // deployment wrote it: only a process running our executable is touched.
  char target[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
  if (n < 0) return 0;
  std::string exe(target, static_cast<std::size_t>(n));
  std::string ours = config::paths::join(d, std::string(kExecutableName));
  // Linux appends " (deleted)" to the link once the running file has been unlinked or replaced,
  // which an earlier update would have done.
  if (exe != ours && exe != ours + " (deleted)") return 0;

  // ESRCH means the process ended after the link was read. The loop below then normally finishes
  // at once, and the pid is still returned as stopped.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    return fail_wrap(fmt::format("向进程 {} 发送 SIGTERM 失败", pid), os_error(errno, "kill"));
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Polled through /proc because the process is not a child of the installer, so waitpid cannot be
  // used. A grace of zero leads to SIGKILL on the first round if it is still alive.
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(kLegacyPoll);
  }
  return pid;
}

}  // namespace lumio::install
