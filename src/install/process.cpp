/*
 * Looks up a program on the search path, starts it with posix_spawn and gathers its output through
 * a pipe. run_command resolves the name with look_path, sets up descriptors and signals, spawns,
 * then reads the pipe until end of file or the deadline. After that it reaps the child, so a
 * started program leaves no zombie behind. Failures at any stage end up in the status of the
 * returned Finished, next to whatever output was read so far.
 */
#include "install/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace lumio::install {
namespace {

constexpr std::size_t kOutputCap = 1 << 20;

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit too and would pass access.
bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The way a wait status reads in messages: "exit status 3", "signal: killed".
std::string wait_status_text(int ws) {
  if (WIFEXITED(ws)) return fmt::format("exit status {}", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    // The first letter is lowered to fit the middle of a message: "Killed" for signal 9 becomes
    // "signal: killed".
    std::string name = ::strsignal(WTERMSIG(ws));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("wait status {}", ws);
}

// Ties the spawn structure to a scope, so each early return in run_command destroys it. Copying is
// disabled because a copy would destroy the same structure twice.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::string> look_path(const std::string& name) {
  auto not_found = [&] {
    return Error(ErrorKind::NotFound, fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  };
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return fail(not_found());
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry: for "/a:" the second round has start
  // 3, equal to the size, and tries "./name". An unset or empty PATH likewise gives one round, in
  // the working directory.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry means the working directory, as for every shell.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(not_found());
}

Finished run_command(const Command& cmd) {
  Finished done;
  auto resolved = look_path(cmd.program);
  if (!resolved) {
    done.status = fail(resolved.error());
    return done;
  }

  int fds[2];
  // Close-on-exec drops both original pipe ends in the child. The copies made by dup2 do not
  // inherit the flag, so descriptors 1 and 2 survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    done.status = fail(os_error(errno, "pipe"));
    return done;
  }
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1);
  if (cmd.merge_stderr) {
    ::posix_spawn_file_actions_adddup2(fa.get(), fds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling and nothing blocked, whatever
  // the installer itself has set up.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, unlike caught ones, so these three are reset by
  // name.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from resolved and cmd.args, which must stay unchanged until posix_spawn
  // returns. The closing null ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(resolved->c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence rc in the message below.
  // The parent's write end is closed straight afterwards; while it stayed open, read would never
  // report end of file.
  int rc = ::posix_spawn(&pid, resolved->c_str(), fa.get(), attr.get(), argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    done.status = fail(os_error(rc, "fork/exec " + *resolved));
    return done;
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (cmd.limit) deadline = Clock::now() + *cmd.limit;
  bool killed = false;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Recomputed each round, so output or interruptions do not extend the limit. With a 2000 ms
      // limit and 500 ms gone, poll waits about 1500 ms. A remainder under one millisecond rounds
      // to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // the deadline check above ends the loop
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;  // every writer closed: the program is (nearly) done
    // Once the cap nears, only the part that fits is kept: with 1,048,000 bytes stored, room is
    // 576 of a 4096-byte read. Later reads append nothing but still drain the pipe.
    std::size_t room = kOutputCap - std::min(kOutputCap, done.output.size());
    done.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(fds[0]);

  int ws = 0;
  bool reaped = false;
  // A child killed above skips this polling and goes to the blocking wait, as does one without a
  // limit. Here the limit can be overrun by roughly one 10 ms sleep.
  if (deadline && !killed) {
    // Output is closed, but the program may still linger: keep to the limit.
    while (!reaped) {
      pid_t r = ::waitpid(pid, &ws, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        // The blocking loop below repeats the call and reports the error.
        break;
      } else if (Clock::now() >= *deadline) {
        ::kill(pid, SIGKILL);
        break;
      } else {
        ::usleep(10 * 1000);
      }
    }
  }
  // Collects the child in the remaining cases, including after SIGKILL; an interrupted wait is
  // retried.
  while (!reaped) {
    if (::waitpid(pid, &ws, 0) == pid) {
      reaped = true;
    } else if (errno != EINTR) {
      done.status = fail(os_error(errno, "wait"));
      return done;
    }
  }
  // A raw wait status of 0 means a normal exit with code 0; anything else becomes an error, with
  // the output kept.
  if (ws != 0) done.status = fail(ErrorKind::Internal, wait_status_text(ws));
  return done;
}

}  // namespace lumio::install
