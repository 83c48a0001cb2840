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
#include "support/gzip.hpp"
#include "support/multipart_form.hpp"
#include "support/zip_builder.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kUploadMiB = 1048576;

// The peak resident size of a process so far, in KiB.
std::int64_t peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// A restore far larger than the memory it may take: a 96 MiB pg_dump-style
// COPY block and the same gzipped run through the real executable; the
// process's peak resident size grows by less than 64 MiB over a small run
// (the upload goes to a spool file, the script is read statement by
// statement and the COPY data in pieces).
TEST(SqlFileExecutable, BigRestoreRunsInFlatMemory) {
  auto lumio = start_lumio("lumio-bigrun", "max_upload_mb = 128\n");
  ASSERT_FALSE(lumio.token.empty());
  const int port = lumio.port;
  Child& child = *lumio.child;
  const std::string& token = lumio.token;
  ASSERT_EQ(http(port, "POST", "/api/v1/connections", server_input("postgres", "pg").dump(), token).status, 201);
  auto sql = [&](const std::string& text) {
    auto r = http(port, "POST", "/api/v1/connections/1/query", json{{"database", ""}, {"sql", text}}.dump(), token);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return json::parse(r.body, nullptr, false)["data"]["rows"];
  };
  const std::string table = unique_name("lumio_big");
  sql("CREATE TABLE " + table + " (id bigint, name text, note text)");
  auto run = [&](const std::string& name, const std::string& file) {
    auto r = http(port, "POST", "/api/v1/connections/1/sql-file/execute", form(name, file, {{"transaction", "false"}}), token, kType);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    const std::size_t at = r.body.rfind("event: done\ndata: ");
    EXPECT_NE(at, std::string::npos) << r.body.substr(0, 300);
    if (at == std::string::npos) return json();
    return json::parse(r.body.substr(at + 18, r.body.find('\n', at + 18) - at - 18));
  };
  auto dump_of = [&](std::int64_t bytes) {
    std::string d = "-- a dump\nCOPY " + table + " (id, name, note) FROM stdin;\n";
    std::int64_t rows = 0;
    while (static_cast<std::int64_t>(d.size()) < bytes) {
      const std::string id = std::to_string(++rows);
      d += id + "\tname; with 'quotes' and $$ -- " + id + "\t\\N\n";
    }
    d += "\\.\nSELECT 1;\n";
    return std::make_pair(d, rows);
  };
  const auto [small, small_rows] = dump_of(kUploadMiB);
  EXPECT_EQ(run("small.sql", small)["rows_copied"], small_rows);
  const std::int64_t before = peak_kib(child.pid());
  const auto [big, big_rows] = dump_of(96 * kUploadMiB);
  const json done = run("big.sql", big);
  EXPECT_EQ(done["failed"], 0) << done.dump();
  EXPECT_EQ(done["rows_copied"], big_rows);
  EXPECT_EQ(done["bytes_done"], big.size());
  const json gz = run("big.sql.gz", gzip(big));
  EXPECT_EQ(gz["rows_copied"], big_rows) << gz.dump();
  const std::int64_t grown = peak_kib(child.pid()) - before;
  RecordProperty("peak_growth_kib", std::to_string(grown));
  EXPECT_LT(grown, 64 * 1024) << "peak grew by " << grown << " KiB";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + table), json{{small_rows + 2 * big_rows}});
  sql("DROP TABLE " + table);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.err();
  std::error_code ec;
  fs::remove_all(lumio.root, ec);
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
  auto exact = http(port, "POST", path, form("exact.sql", std::string(kUploadMiB, 'x')), token, kType);
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 300);
  auto over = http(port, "POST", path, form("over.sql", std::string(kUploadMiB + 1, 'x')), token, kType);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json::parse(over.body)["message"], "1.0 MB 的脚本超过上传上限 1 MB，可在配置里调大 server.max_upload_mb");
  auto far = http(port, "POST", path, form("far.sql", std::string(3 * kUploadMiB, 'x')), token, kType);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(json::parse(far.body)["message"], "上传文件超过上限 1 MB，可在配置里调大 server.max_upload_mb");

  // 64 MiB behind a few dozen KB, once declared honestly and once
  // understated; the cap is 8 MiB.
  const std::int64_t before = peak_kib(child.pid());
  std::string bomb = make_zip({{"a.sql", std::string(64 * kUploadMiB, '\0')}});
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
