// The script upload shared by preview and execute: names, the size limits
// and their messages, archives told from scripts, picking files, and the
// preview's shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/script_upload.hpp"
#include "api_test_util.hpp"
#include "support/gzip.hpp"
#include "support/zip_builder.hpp"

namespace lumio::api {
namespace {

constexpr std::int64_t kMiB = 1048576;

std::string multipart(const std::string& filename, const std::string& content,
                      const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n" + content +
       "\r\n--XyZ--\r\n";
  return b;
}

Request upload_request(const std::string& body, std::int64_t cap) {
  Request req = testing::make_request("POST", "/api/v1/connections/1/sql-file/preview", body,
                                      {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  req.set_body_limit(cap);
  return req;
}

UploadScript file(const std::string& name, const std::string& script) {
  auto scan = db::scan_script("mysql", name, db::string_source(script), 3, 240);
  EXPECT_TRUE(scan) << scan.error().message();
  return UploadScript{name, static_cast<std::int64_t>(script.size()), 0, *scan};
}

TEST(ScriptUpload, FileNames) {
  struct {
    const char* sent;
    const char* name;
  } cases[] = {
      {"x.sql", "x.sql"}, {" C/dir/x.sql ", "x.sql"}, {"", "upload.sql"},     {"  ", "upload.sql"}, {"dir/", "upload.sql"},
      {".", "upload.sql"}, {"/", "upload.sql"},       {"a/.", "upload.sql"},  {"C:\\x.sql", "C:\\x.sql"}, {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.sent), c.name) << c.sent;
}

TEST(ScriptUpload, EngineCheck) {
  EXPECT_TRUE(check_script_engine(model::Engine::mysql()));
  EXPECT_TRUE(check_script_engine(model::Engine::postgres()));
  for (auto [engine, message] : {std::pair{"redis", "Redis 连接不能执行 SQL 文件"}, {"oracle", "oracle 连接不能执行 SQL 文件"}}) {
    auto st = check_script_engine(model::Engine(engine));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Client);
    EXPECT_EQ(st.error().message(), message);
  }
}

TEST(ScriptUpload, ReceivingFailures) {
  const std::string too_large = "上传文件超过上限 32 MB，可在配置里调大 server.max_upload_mb";
  EXPECT_EQ(upload_error(Error(ErrorKind::BodyTooLarge, "x"), 32).message(), too_large);
  EXPECT_EQ(upload_error(Error::wrap("read", Error(ErrorKind::BodyTooLarge, "x")), 32).message(), too_large);
  EXPECT_EQ(upload_error(Error(ErrorKind::Io, "http: request body too large"), 32).message(), too_large);
  Error other = upload_error(Error(ErrorKind::Io, "connection reset"), 32);
  EXPECT_EQ(other.message(), "读取上传文件失败: connection reset");
  EXPECT_EQ(other.kind(), ErrorKind::Client);
}

TEST(ScriptUpload, SizeLimits) {
  // Body capped at 1 MiB by the route: a file of exactly 1 MiB no longer fits with its framing.
  auto capped = upload_request(multipart("x.sql", std::string(kMiB, 'a')), kMiB);
  auto r = read_script_upload(capped, "mysql", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "上传文件超过上限 1 MB，可在配置里调大 server.max_upload_mb");

  // Without the route's cap the part's own size is checked.
  auto uncapped = upload_request(multipart("x.sql", std::string(kMiB + kMiB / 2, 'a')), 0);
  r = read_script_upload(uncapped, "mysql", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1.5 MB 的脚本超过上传上限 1 MB，可在配置里调大 server.max_upload_mb");

  auto exact = upload_request(multipart("x.sql", std::string(kMiB, 'a')), 0);
  r = read_script_upload(exact, "mysql", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, kMiB);

  auto broken = upload_request("--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nSELECT", kMiB);
  r = read_script_upload(broken, "mysql", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取上传文件失败: multipart 数据不完整，缺少结束分隔行");
}

TEST(ScriptUpload, FieldsAndPlainScripts) {
  auto req = upload_request(multipart("dir/a.sql", "\xEF\xBB\xBFSELECT 1;\nSELECT `x;y`;",
                                      {{"database", "shop"}, {"files", "a"}, {"files", "b"}}),
                            kMiB);
  auto r = read_script_upload(req, "postgres", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "a.sql");
  EXPECT_FALSE(r->is_zip);
  EXPECT_EQ(r->field("database"), "shop");
  EXPECT_EQ(r->field_values("files"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].name, "a.sql");
  // PostgreSQL rules: the backticks do not hide the semicolon; the mark stays.
  EXPECT_EQ(r->files[0].scan.statements, 3);
  ASSERT_EQ(r->files[0].scan.samples.size(), 3u);
  EXPECT_EQ(r->files[0].scan.samples[0].sql, "\xEF\xBB\xBFSELECT 1");
}

TEST(ScriptUpload, ArchivesByNameOrContent) {
  // A ".sql" that begins like an archive is read as one, and so is an
  // upload named in capitals.
  auto sql = parse_script_upload("mysql", "x.sql", std::string("PK\3\4 not really", 15), 1);
  ASSERT_FALSE(sql);
  EXPECT_TRUE(sql.error().message().starts_with("压缩包无法解析: ")) << sql.error().message();
  auto upper = parse_script_upload("mysql", "X.ZIP", "SELECT 1", 1);
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().message().starts_with("压缩包无法解析: ")) << upper.error().message();
  auto empty = parse_script_upload("mysql", "e.zip", std::string("PK\5\6", 4) + std::string(18, '\0'), 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "压缩包里没有 .sql 文件");
}

// Compressed uploads: a .gz script and .sql.gz entries of an archive are
// inflated as streams and counted like plain scripts; names that are not
// UTF-8 (an archive made on a Chinese Windows names entries in GBK) are
// shown with U+FFFD; what cannot be read gets a clear answer.
TEST(ScriptUpload, CompressedUploadsAndTheirRefusals) {
  using lumio::testing::gzip;
  using lumio::testing::make_zip;
  const std::string script = "SELECT 1;\nINSERT INTO t VALUES (1);\n";
  auto gz = parse_script_upload("postgres", "dump.sql.gz", gzip(script), 1);
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_FALSE(gz->is_zip);
  ASSERT_EQ(gz->files.size(), 1u);
  EXPECT_EQ(gz->files[0].scan.statements, 2);
  EXPECT_EQ(gz->files[0].size, static_cast<std::int64_t>(script.size()));

  const std::string gbk_name = "\xD6\xD0\xCE\xC4.sql";  // "中文" in GBK
  auto zip = parse_script_upload("postgres", "all.zip",
                                 make_zip({{"b.sql.gz", gzip(script)}, {gbk_name, "SELECT 2;"}, {"data.csv.gz", gzip("x")}}), 1);
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->files.size(), 2u);
  EXPECT_EQ(zip->files[0].name, "b.sql.gz");
  EXPECT_EQ(zip->files[0].scan.statements, 2);
  EXPECT_EQ(zip->files[1].name, "\uFFFD\uFFFD\uFFFD\uFFFD.sql");
  EXPECT_NO_THROW((void)preview_of(*zip, 1).dump());

  struct Bad {
    const char* name;
    std::string file;
    std::string bytes;
    std::string message;
  };
  const std::string bomb = gzip(std::string(9 * kMiB, ';'));
  const Bad bad[] = {
      {"truncated gzip", "d.sql.gz", gzip(script).substr(0, 12), "gzip 文件不完整（被截断）"},
      {"not gzip at all", "d.sql.gz", script, "不是 gzip 文件"},
      {"a ZIP holding a broken .sql.gz", "a.zip", make_zip({{"x.sql.gz", "not gzip"}}), "读取压缩包内 x.sql.gz 失败: 不是 gzip 文件"},
      {"a ZIP holding only a .gz of no script", "a.zip", make_zip({{"x.csv.gz", gzip("1")}}), "压缩包里没有 .sql 文件"},
      {"a gzip bomb", "d.sql.gz", bomb, "压缩包解压后超过 8 MB，已中止（可能是压缩炸弹）"},
      {"a gzip bomb in a ZIP", "a.zip", make_zip({{"x.sql.gz", bomb}}), "压缩包解压后超过 8 MB，已中止（可能是压缩炸弹）"},
  };
  for (const Bad& b : bad) {
    auto r = parse_script_upload("postgres", b.file, b.bytes, 1);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.message) << b.name;
    EXPECT_TRUE(r.error().is(ErrorKind::Client)) << b.name;
  }
}

// The cap on what the scripts of an archive expand to (8 × L MiB) counts
// the bytes actually read, whatever sizes the archive declares: exactly at
// the cap passes, one byte over or an empty entry once it is reached does
// not, and entries that understate their sizes are stopped while read.
TEST(ScriptUpload, ArchiveCapOnBytesRead) {
  using lumio::testing::make_zip;
  using lumio::testing::understate_sizes;
  const std::string half(4 * kMiB, 'x');
  const std::string bomb_message = "压缩包解压后超过 8 MB，已中止（可能是压缩炸弹）";
  std::string lying = make_zip({{"a.sql", std::string(8 * kMiB, '\0')}, {"b.sql", std::string(8 * kMiB, '\0')}});
  understate_sizes(lying, 100);
  std::string lying_over = make_zip({{"a.sql", half}, {"b.sql", half + "x"}});
  understate_sizes(lying_over, 100);
  std::string lying_small = make_zip({{"a.sql", std::string(4000, ' ') + "SELECT 1"}});
  understate_sizes(lying_small, 10);

  struct {
    const char* name;
    std::string zip;
    std::string message;                  // "" when accepted
    std::vector<std::int64_t> sizes = {};  // of the files, when accepted
  } cases[] = {
      {"exactly at the cap beside a larger entry that is no script",
       make_zip({{"a.sql", half}, {"b.sql", half}, {"big.txt", std::string(9 * kMiB, 'z')}}), "", {4 * kMiB, 4 * kMiB}},
      {"two entries one byte over the cap", make_zip({{"a.sql", half}, {"b.sql", half + "x"}}), bomb_message},
      {"empty entry after the cap is reached", make_zip({{"a.sql", half}, {"b.sql", half}, {"c.sql", ""}}), bomb_message},
      {"understated entries inflating past the cap", lying, bomb_message},
      {"understated, one byte over the cap", lying_over, bomb_message},
      {"understated, but within the cap", lying_small, "", {4008}},
  };
  for (const auto& c : cases) {
    auto r = parse_script_upload("postgres", "all.zip", c.zip, 1);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      std::vector<std::int64_t> sizes;
      for (const UploadScript& f : r->files) sizes.push_back(f.size);
      EXPECT_EQ(sizes, c.sizes) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(r.error().is(ErrorKind::Client)) << c.name;
  }
}

TEST(PickScriptFiles, ByTrimmedNameInUploadOrder) {
  std::vector<UploadScript> files = {file("a.sql", "SELECT 1"), file("dir/b.sql", "SELECT 2"), file("c.sql", "SELECT 3")};
  auto names = [](const std::vector<UploadScript>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.name);
    return out;
  };
  EXPECT_EQ(names(pick_script_files(files, {})), (std::vector<std::string>{"a.sql", "dir/b.sql", "c.sql"}));
  EXPECT_EQ(names(pick_script_files(files, {" c.sql", "a.sql\t", "nope.sql", "a.sql"})),
            (std::vector<std::string>{"a.sql", "c.sql"}));
  EXPECT_EQ(names(pick_script_files(files, {"b.sql", "A.sql"})), std::vector<std::string>{});
  auto picked = pick_script_files(files, {"dir/b.sql"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].scan.statements, 1);
}

TEST(PreviewOf, SamplesCountsAndShape) {
  std::string s240, s241;
  for (int i = 0; i < 240; ++i) s240 += "中";
  s241 = s240 + "文";
  ScriptUpload up;
  up.name = "all.zip";
  up.size = 99;
  up.is_zip = true;
  const std::string five = "SELECT 1;\nINSERT INTO t VALUES (1);\nSELECT 3;\nSELECT 4;\nSELECT 5;";
  up.files = {file("a.sql", five), file("b.sql", s241 + ";\n" + s240 + ";"), file("c.sql", "-- only a comment"),
              file("d.sql", five)};
  Json p = preview_of(up, 32);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "size", "is_zip", "files", "statements", "writes", "samples",
                                            "max_upload_mb", "copy_blocks", "copy_rows"}));
  EXPECT_EQ(p["statements"], 12);
  EXPECT_EQ(p["writes"], 4);
  EXPECT_EQ(p["max_upload_mb"], 32);
  EXPECT_EQ(p["files"][1], (Json{{"name", "b.sql"}, {"size", static_cast<std::int64_t>(s241.size() + 2 + s240.size() + 1)},
                                 {"statements", 2}, {"writes", 2}, {"copy_blocks", 0}, {"copy_rows", 0}}));
  EXPECT_EQ(p["files"][2], (Json{{"name", "c.sql"}, {"size", 17}, {"statements", 0}, {"writes", 0}, {"copy_blocks", 0},
                                 {"copy_rows", 0}}));
  ASSERT_EQ(p["samples"].size(), 3u + 2u + 3u);
  EXPECT_EQ(p["samples"][0], (Json{{"file", "a.sql"}, {"line", 1}, {"statement", "SELECT 1"}}));
  EXPECT_EQ(p["samples"][3]["statement"], s240 + "…");
  EXPECT_EQ(p["samples"][4]["statement"], s240);
  EXPECT_EQ(p["samples"][4]["line"], 2);
  EXPECT_EQ(p["samples"][5]["file"], "d.sql");

  ScriptUpload quiet;
  quiet.name = "c.sql";
  quiet.files = {file("c.sql", "-- only a comment\n/* and this */;")};
  Json q = preview_of(quiet, 8);
  EXPECT_TRUE(q["samples"].is_null());
  EXPECT_EQ(q["statements"], 0);
  EXPECT_EQ(q["files"][0]["statements"], 0);
  EXPECT_EQ(q["files"][0]["writes"], 0);
}

}  // namespace
}  // namespace lumio::api
