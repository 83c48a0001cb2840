// Shared pieces of the installer tests: a temporary root that disappears
// afterwards, a service manager that records what it was asked, small file
// helpers and a child-process helper.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/service.hpp"

namespace lumio::install::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumio-install-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A stand-in for a built lumio: a script that answers -v like the real one.
inline std::string version_script(const std::string& version_line) {
  return "#!/bin/sh\necho 'lumio - 数据库 Web 管理工具'\necho '" + version_line + "'\n";
}

// Records every call in order; an operation named in `failures` fails with
// that message.
class FakeManager final : public ServiceManager {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;

  Status available() override { return record("available"); }
  Status disable_now(std::string_view unit) override { return record("disable_now " + std::string(unit)); }
  Status enable(std::string_view unit) override { return record("enable " + std::string(unit)); }
  Status reload() override { return record("reload"); }
  Status restart(std::string_view unit) override { return record("restart " + std::string(unit)); }

 private:
  Status record(const std::string& call) {
    calls.push_back(call);
    auto op = call.substr(0, call.find(' '));
    if (auto it = failures.find(op); it != failures.end()) return fail(ErrorKind::Internal, it->second);
    return {};
  }
};

// Starts a program as a child of the test; the caller reaps it.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Waits until the child has become the program it was asked to run (its
// /proc exe link names it), so that checks on the link are not racing exec.
inline bool wait_exec(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 500; ++i) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == exe) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

}  // namespace lumio::install::testing
