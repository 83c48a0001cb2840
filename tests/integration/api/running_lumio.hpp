// The real lumio executable for the tests that need the whole transport:
// a temporary directory with its configuration (password "secret1", a free
// loopback port, `extra_server` lines added to [server]), started and
// logged in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/cmd/process.hpp"
#include "support/paths.hpp"

namespace lumio::testing {

struct RunningLumio {
  std::string root;
  int port = 0;
  std::unique_ptr<Child> child;
  std::string token;  // empty when the start or the login failed (recorded as a test failure)
};

inline RunningLumio start_lumio(const std::string& prefix, const std::string& extra_server = "") {
  RunningLumio l;
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return l;
  }
  l.root = tmpl;
  l.port = free_port();
  std::ofstream(l.root + "/main.toml") << "[server]\nlisten = \"127.0.0.1:" << l.port << "\"\ndata_dir = \"" << l.root
                                       << "/data\"\n" << extra_server << "\n[auth]\npassword = \"secret1\"\n";
  l.child = std::make_unique<Child>(lumio::testing::lumio_exe(), std::vector<std::string>{"-c", l.root + "/main.toml"}, l.root,
                                    l.root + "/out", l.root + "/err");
  if (!wait_until_serving(*l.child, l.port, std::chrono::seconds(20))) {
    ADD_FAILURE() << l.child->err();
    return l;
  }
  auto login = http(l.port, "POST", "/api/v1/auth/login", R"({"password":"secret1"})");
  if (login.status != 200) {
    ADD_FAILURE() << login.body;
    return l;
  }
  l.token = nlohmann::json::parse(login.body)["data"]["token"].get<std::string>();
  return l;
}

}  // namespace lumio::testing
