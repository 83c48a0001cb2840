// A copy of the real executable in a fresh temporary directory, started as
// an operator would: bin/lumio, run in work/, its output kept in logs/.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "support/paths.hpp"

namespace lumio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Lumio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumio-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/logs");
    exe_ = root_ + "/bin/lumio";
    fs::copy_file(lumio::testing::lumio_exe(), exe_);
    fs::permissions(exe_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string work(const std::string& rel = "") const { return rel.empty() ? root_ + "/work" : root_ + "/work/" + rel; }

  std::unique_ptr<Child> start(const std::vector<std::string>& args = {}) {
    ++runs_;
    return std::make_unique<Child>(exe_, args, work(), root_ + "/logs/out" + std::to_string(runs_),
                                   root_ + "/logs/err" + std::to_string(runs_));
  }

  // A configuration on a free loopback port, written by hand.
  int write_config(const std::string& extra_auth = "", const std::string& extra_log = "") {
    int port = free_port();
    std::ofstream(work("main.toml")) << "[server]\nlisten = \"127.0.0.1:" << port << "\"\n\n[auth]\npassword = \"\"\n"
                                     << extra_auth << "\n[log]\nlevel = \"info\"\n" << extra_log;
    return port;
  }

  std::string root_, exe_;
  int runs_ = 0;
};

inline unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

inline nlohmann::json json_of(const HttpResponse& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Stops a serving child with a signal and returns its exit code and how long it took.
inline std::pair<std::optional<int>, std::chrono::milliseconds> stop(Child& child, int sig = SIGTERM) {
  auto t0 = std::chrono::steady_clock::now();
  child.signal(sig);
  auto code = child.wait(15s);
  return {code, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

}  // namespace lumio::testing
