// The Redis browser through the real executable and its socket transport:
// values far past the detail caps answer capped, with the process's peak
// memory barely moving, and a key name of a megabyte (not UTF-8 either) is
// read, written and deleted through its key_b64 in a body, and exported by
// it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <set>

#include <fstream>

#include "api_fixture.hpp"
#include "base/random.hpp"
#include "db/redis_service.hpp"
#include "integration/cmd/process.hpp"
#include "integration/redis/server.hpp"
#include "redis/client.hpp"
#include "running_lumio.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;

// The peak resident size of a process so far, in KiB.
std::int64_t redis_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

TEST(RedisExecutable, BigValuesAnswerCappedAndLongKeyNamesWork) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in a quarantine (256 MB by default), which
  // grows the resident size by design; a small one lets the peak show what
  // lumio itself holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
#endif
  auto lumio = start_lumio("lumio-redis");
  ASSERT_FALSE(lumio.token.empty());
  const int port = lumio.port;
  const std::string& token = lumio.token;
  auto server = redis::testing::test_server();
  ASSERT_TRUE(server);
  redis::Client direct(redis::testing::options_for(*server, false));
  const Context ctx = Context::background().with_timeout(120s);
  const std::string prefix = unique_name("lumio_rx") + ":";
  auto created = http(port, "POST", "/api/v1/connections", server_input("redis", "rx").dump(), token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string base =
      "/api/v1/connections/" + std::to_string(json::parse(created.body)["data"]["id"].get<std::int64_t>()) + "/redis";
  struct Cleanup {
    redis::Client& c;
    std::string prefix;
    ~Cleanup() {
      for (const char* k : {"big", "hash", "mid"}) (void)c.command(Context::background(), {"UNLINK", prefix + k});
      (void)c.close();
    }
  } cleanup{direct, prefix};

  // A 100 MiB string: the answer holds its first MiB, and lumio's peak
  // memory grows by far less than the value (it used to hold it several
  // times over while building the answer).
  const std::int64_t big = 100 << 20;
  ASSERT_TRUE(direct.set(ctx, prefix + "big", std::string(big, 's')));
  const std::int64_t before_kib = redis_peak_kib(lumio.child->pid());
  auto r = http(port, "GET", base + "/key?key=" + prefix + "big", "", token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  json d = json::parse(r.body)["data"];
  EXPECT_EQ(d["length"], big);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["value"].get<std::string>().size(), static_cast<std::size_t>(db::kRedisDetailStringCap));
  const std::int64_t growth_kib = redis_peak_kib(lumio.child->pid()) - before_kib;
  EXPECT_LT(growth_kib, 32 * 1024) << "peak grew by " << growth_kib << " KiB";
  // The next page is the next MiB; the download streams all 100 MiB while
  // the peak stays as low.
  r = http(port, "POST", base + "/key/page", json{{"key", prefix + "big"}, {"cursor", "1048576"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  d = json::parse(r.body)["data"];
  EXPECT_EQ(d["value"].get<std::string>().size(), static_cast<std::size_t>(db::kRedisDetailStringCap));
  EXPECT_EQ(d["cursor"], "2097152");
  r = http(port, "POST", base + "/key/download", json{{"key", prefix + "big"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body.size(), static_cast<std::size_t>(big));
  EXPECT_EQ(r.body.find_first_not_of('s'), std::string::npos);
  const std::int64_t download_kib = redis_peak_kib(lumio.child->pid()) - before_kib;
  EXPECT_LT(download_kib, 32 * 1024) << "peak grew by " << download_kib << " KiB";
  // The browser's way: a single-use ticket, then a plain GET without the
  // token, streamed as low; the ticket does not serve twice.
  r = http(port, "POST", base + "/key/download-ticket", json{{"key", prefix + "big"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  d = json::parse(r.body)["data"];
  EXPECT_EQ(d["length"], big);
  EXPECT_EQ(d["filename"], prefix.substr(0, prefix.size() - 1) + "_big.bin");
  const std::string url = d["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("/api/v1/redis/download?ticket=")) << url;
  r = http(port, "GET", url, "", "");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.body.size(), static_cast<std::size_t>(big));
  EXPECT_EQ(r.body.find_first_not_of('s'), std::string::npos);
  const std::int64_t ticket_kib = redis_peak_kib(lumio.child->pid()) - before_kib;
  EXPECT_LT(ticket_kib, 32 * 1024) << "peak grew by " << ticket_kib << " KiB";
  r = http(port, "GET", url, "", "");
  EXPECT_EQ(r.status, 401) << r.body.substr(0, 300);

  // A hash of a million fields answers its first thousand (this never
  // answered when the answer was built with a search per field).
  const int fields = 1000000;
  for (int from = 0; from < fields; from += 50000) {
    std::vector<std::string> hset{"HSET", prefix + "hash"};
    for (int i = from; i < from + 50000; ++i) hset.insert(hset.end(), {"f" + std::to_string(i), "v"});
    ASSERT_TRUE(direct.command(ctx, hset));
  }
  r = http(port, "POST", base + "/key/detail", json{{"key", prefix + "hash"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  d = json::parse(r.body)["data"];
  EXPECT_EQ(d["length"], fields);
  EXPECT_EQ(d["value"].size(), 1000u);
  EXPECT_EQ(d["truncated"], true);
  // "Load more": a page of the million-field hash is about a thousand
  // fields; HSCAN pages from the start of a hash of 20,000 fields reach
  // every field and end with cursor "0".
  r = http(port, "POST", base + "/key/page", json{{"key", prefix + "hash"}, {"cursor", "0"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  d = json::parse(r.body)["data"];
  EXPECT_GE(d["value"].size(), 900u);
  EXPECT_LE(d["value"].size(), 2000u);
  EXPECT_NE(d["cursor"], "0");
  {
    const int mid = 20000;
    std::vector<std::string> hset{"HSET", prefix + "mid"};
    for (int i = 0; i < mid; ++i) hset.insert(hset.end(), {"f" + std::to_string(i), "v"});
    ASSERT_TRUE(direct.command(ctx, hset));
    std::set<std::string> seen;
    std::string cursor = "0";
    int pages = 0;
    do {
      r = http(port, "POST", base + "/key/page", json{{"key", prefix + "mid"}, {"cursor", cursor}}.dump(), token);
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      d = json::parse(r.body)["data"];
      ASSERT_EQ(d["type"], "hash");
      for (auto it = d["value"].begin(); it != d["value"].end(); ++it) seen.insert(it.key());
      cursor = d["cursor"].get<std::string>();
      ++pages;
    } while (cursor != "0" && pages < 1000);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(mid));
    EXPECT_GE(pages, 10);
  }

  // A key name of one MiB ending in a byte that is not UTF-8: too long for
  // a query string, so it goes by key_b64 in the body of every call.
  const std::string name = prefix + std::string(1 << 20, 'k') + "\xff";
  const std::string b64 = rnd::base64url(name);
  ASSERT_TRUE(direct.set(ctx, name, "v"));
  EXPECT_EQ(http(port, "GET", base + "/key?key_b64=" + b64, "", token).status, 431);
  r = http(port, "POST", base + "/key/detail", json{{"key_b64", b64}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  d = json::parse(r.body)["data"];
  EXPECT_EQ(d["key_b64"], b64);
  EXPECT_EQ(d["value"], "v");
  r = http(port, "PUT", base + "/key", json{{"key_b64", b64}, {"value", "w"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(direct.get(ctx, name), "w");
  r = http(port, "POST", base + "/key/delete", json{{"key_b64", b64}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(direct.command(ctx, {"EXISTS", name})->integer(), 0);
}

// The contents of ticked keys exported by their key_b64, as the web client
// sends them: a name that is not UTF-8 arrives in the command file byte for
// byte; both forms at once, or Base64 that does not decode, get no ticket.
TEST(RedisExecutable, ExportOfKeysNamedByBase64) {
  auto lumio = start_lumio("lumio-redis-export");
  ASSERT_FALSE(lumio.token.empty());
  auto server = redis::testing::test_server();
  ASSERT_TRUE(server);
  redis::Client direct(redis::testing::options_for(*server, false));
  const Context ctx = Context::background().with_timeout(60s);
  const std::string name = unique_name("lumio_rx_export") + ":\xff\xfe";
  ASSERT_TRUE(direct.set(ctx, name, "v\xfe"));
  struct Cleanup {
    redis::Client& c;
    std::string name;
    ~Cleanup() {
      (void)c.command(Context::background(), {"UNLINK", name});
      (void)c.close();
    }
  } cleanup{direct, name};
  auto created = http(lumio.port, "POST", "/api/v1/connections", server_input("redis", "rx-export").dump(), lumio.token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path =
      "/api/v1/connections/" + std::to_string(json::parse(created.body)["data"]["id"].get<std::int64_t>()) + "/export";

  auto r = http(lumio.port, "POST", path,
                json{{"scope", "redis-key"}, {"format", "resp"}, {"db", 0}, {"keys_b64", {rnd::base64url(name)}}}.dump(),
                lumio.token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto file = http(lumio.port, "GET", json::parse(r.body)["data"]["url"].get<std::string>(), "", lumio.token);
  ASSERT_EQ(file.status, 200) << file.body;
  const std::string escaped = name.substr(0, name.size() - 2) + "\\xff\\xfe";
  EXPECT_NE(file.body.find("\nSET \"" + escaped + "\" \"v\\xfe\"\n"), std::string::npos) << file.body;

  struct {
    json request;
    std::string message;
  } refused[] = {
      {{{"keys", {"a"}}, {"keys_b64", {"YQ"}}}, "keys 与 keys_b64 不能同时给出"},
      {{{"keys_b64", {"a+b/"}}}, "keys_b64 不是有效的 URL 安全 Base64 编码"},
  };
  for (auto& c : refused) {
    c.request["scope"] = "redis-key";
    c.request["format"] = "resp";
    auto res = http(lumio.port, "POST", path, c.request.dump(), lumio.token);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(json::parse(res.body)["message"], c.message) << c.request;
  }
}

}  // namespace
}  // namespace lumio::testing
