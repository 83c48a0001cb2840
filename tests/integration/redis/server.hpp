// Where the test Redis servers are: read from the environment that
// scripts/testdb.sh writes. A missing variable fails the test, never skips it.
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "redis/client.hpp"

namespace lumio::redis::testing {

struct TestServer {
  std::string host;
  std::string port;   // RESP3-capable instance
  std::string port2;  // the instance without HELLO (RESP2 only)
  std::string user;
  std::string password;
};

// Empty with a failure recorded when a variable is missing.
inline std::optional<TestServer> test_server() {
  TestServer s;
  const std::pair<const char*, std::string*> vars[] = {
      {"LUMIO_TEST_REDIS_HOST", &s.host},         {"LUMIO_TEST_REDIS_PORT", &s.port},
      {"LUMIO_TEST_REDIS2_PORT", &s.port2},       {"LUMIO_TEST_REDIS_USER", &s.user},
      {"LUMIO_TEST_REDIS_PASSWORD", &s.password},
  };
  for (const auto& [name, out] : vars) {
    *out = lumio::testing::server_env(name);
    if (out->empty()) return std::nullopt;
  }
  return s;
}

inline Options options_for(const TestServer& s, bool resp2_instance) {
  Options o;
  o.address = s.host + ":" + (resp2_instance ? s.port2 : s.port);
  o.username = s.user;
  o.password = s.password;
  return o;
}

// Deletes every key of the client's database that starts with `prefix`
// (a fixture's own keys, after its test).
inline void delete_prefixed(Client& client, const std::string& prefix) {
  auto keys = client.command(Context::background(), {"KEYS", prefix + "*"});
  if (!keys || !keys->is_list() || keys->items().empty()) return;
  std::vector<std::string> args{"DEL"};
  for (const auto& k : keys->items()) args.push_back(k.str());
  (void)client.command(Context::background(), args);
}

}  // namespace lumio::redis::testing

namespace tl {
// Readable failure messages for Result<T> comparisons.
template <class T>
void PrintTo(const expected<T, lumio::Error>& r, std::ostream* os) {
  if (r) {
    *os << ::testing::PrintToString(*r);
  } else {
    *os << "error: " << r.error().message();
  }
}
}  // namespace tl
