// Script uploads through the real executable and its socket transport
// (max_upload_mb = 1): a script that arrives in many pieces, a body past the
// limit, and archives that expand far past 8 × L MiB, after which the
// process's peak memory must not have grown by anything near what inflating
// them would take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api_fixture.hpp"
#include "integration/cmd/process.hpp"
#include "running_lumio.hpp"
#include "support/multipart_form.hpp"
#include "support/zip_builder.hpp"

#ifndef LUMIO_EXE
#error "LUMIO_EXE must name the built lumio executable"
#endif

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1048576;

// The peak resident size of a process so far, in KiB.
std::int64_t peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

TEST(SqlFileExecutable, UploadsThroughTheSocket) {
  auto lumio = start_lumio("lumio-sqlfile", "max_upload_mb = 1\n");
  ASSERT_FALSE(lumio.token.empty());
  const std::string& root = lumio.root;
  const int port = lumio.port;
  Child& child = *lumio.child;
  const std::string& token = lumio.token;
  auto created = http(port, "POST", "/api/v1/connections", server_input("postgres", "pg").dump(), token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/api/v1/connections/1/sql-file/preview";

  // 900 KB arrive in many socket reads; statements that span them stay whole.
  std::string script;
  for (int i = 0; script.size() < 900000; ++i) script += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'a;b');\n";
  auto big = http(port, "POST", path, form("big.sql", script), token, kType);
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 300);
  json d = json::parse(big.body)["data"];
  EXPECT_EQ(d["size"], script.size());
  EXPECT_EQ(d["statements"], std::count(script.begin(), script.end(), '\n'));
  EXPECT_EQ(d["samples"][2]["statement"], "INSERT INTO t VALUES (2, 'a;b')");

  // The limit counts the file, not the multipart framing around it: a file
  // of exactly 1 MiB is taken, one byte more is refused by the file's size,
  // and a body far past the limit while it arrives.
  auto exact = http(port, "POST", path, form("exact.sql", std::string(kMiB, 'x')), token, kType);
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 300);
  auto over = http(port, "POST", path, form("over.sql", std::string(kMiB + 1, 'x')), token, kType);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json::parse(over.body)["message"], "1.0 MB 的脚本超过上传上限 1 MB，可在配置里调大 server.max_upload_mb");
  auto far = http(port, "POST", path, form("far.sql", std::string(3 * kMiB, 'x')), token, kType);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(json::parse(far.body)["message"], "上传文件超过上限 1 MB，可在配置里调大 server.max_upload_mb");

  // 64 MiB behind a few dozen KB, once declared honestly and once
  // understated; the cap is 8 MiB.
  const std::int64_t before = peak_kib(child.pid());
  std::string bomb = make_zip({{"a.sql", std::string(64 * kMiB, '\0')}});
  std::string liar = bomb;
  understate_sizes(liar, 100);
  for (const std::string& zip : {bomb, liar}) {
    ASSERT_LT(zip.size(), 200u * 1024);
    auto refused = http(port, "POST", path, form("bomb.zip", zip), token, kType);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["message"], "压缩包解压后超过 8 MB，已中止（可能是压缩炸弹）");
  }
  const std::int64_t grown = peak_kib(child.pid()) - before;
  EXPECT_LT(grown, 32 * 1024) << "peak memory grew by " << grown << " KiB";

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.err();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace lumio::testing
