// The preview of an uploaded SQL script through the service's router, on
// MariaDB and PostgreSQL connections, with max_upload_mb = 1: plain scripts
// and archives, and every kind of bad upload answered with its own message.
// The preview never contacts the server, so these also hold for a server
// that is down; the connections are real nonetheless.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "api/script_upload.hpp"
#include "api_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/multipart_form.hpp"
#include "support/zip_builder.hpp"

namespace lumio::testing {
namespace {

// Runs each upload through the router in-process and compares the JSON answer with counts worked
// out by hand from small scripts. The parameterised fixture creates a connection of the engine
// under test, and its upload helper posts a multipart body to that connection's preview path.
// Engine matters because statement splitting follows the connection's SQL dialect, so several
// expectations differ between the two. One test skips the router and calls the upload reader and
// file picker directly, and a second fixture covers refusals that come from the connection or the
// login instead of the upload.
constexpr std::int64_t kOneMiB = 1048576;

using lumio::testing::read_fixture;

const std::vector<ZipEntry> kArchive = {
    {"b.sql", "SELECT 1;\nSELECT 2;\n"},
    {"A.sql", "INSERT INTO t VALUES (1);"},
    {"dir/", "", true},
    {"dir/c.SQL", "SELECT `a;b`"},
    {"__MACOSX/._a.sql", "\x00\x05\x16\x07"},
    {"readme.txt", "not a script; really"},
};

class SqlFilePreview : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void configure(config::Config& c) override { c.server.max_upload_mb = 1; }
  void SetUp() override {
    ApiFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code would go on to create a connection on a half-built fixture.
    if (HasFatalFailure()) return;
    id_ = create(server_input(GetParam(), unique_name("conn")));
    ASSERT_GT(id_, 0);
  }
  bool mysql() const { return GetParam() == "mysql"; }

  // An id of 0 stands for the fixture's own connection, because a default argument cannot name a
  // member.
  Answer upload(const std::string& body, const std::string& content_type = kType, std::int64_t id = 0) {
    api::Request req = make_request(
        "POST", "/api/v1/connections/" + std::to_string(id ? id : id_) + "/sql-file/preview", body,
        {{"Authorization", "Bearer " + token_}, {"Content-Type", content_type}});
    api::Response res = router_->handle(req, Context::background());
    // Parsing with exceptions off turns a malformed body into a discarded value, so the test fails
    // on its expectations instead of on a throw.
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  std::int64_t id_ = 0;
};

TEST_P(SqlFilePreview, PlainScript) {
  const std::string name = mysql() ? "mysql_source.sql" : "postgres_source.sql";
  const std::string script = read_fixture(name);
  auto a = upload(form(name, script));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json d = a.data();
  EXPECT_EQ(d["file_name"], name);
  EXPECT_EQ(d["size"], script.size());
  EXPECT_EQ(d["is_zip"], false);
  EXPECT_EQ(d["max_upload_mb"], 1);
  // Each statement in these fixture scripts counts as a write, so one number serves both fields.
  // Editing either script means updating it.
  const int n = mysql() ? 8 : 12;
  // The extra brace level makes an array holding one object; a plain script is reported like an
  // archive with a single file.
  EXPECT_EQ(d["files"], (json{{{"name", name}, {"size", script.size()}, {"statements", n}, {"writes", n}, {"copy_blocks", 0},
                               {"copy_rows", 0}}}));
  EXPECT_EQ(d["statements"], n);
  EXPECT_EQ(d["writes"], n);
  // Only the first three of 8 or 12 statements are sampled. Archive expects up to five samples, so
  // three cannot be a cap on the whole upload.
  ASSERT_EQ(d["samples"].size(), 3u);
  std::vector<int> lines;
  for (const auto& s : d["samples"]) lines.push_back(s["line"]);
  // Each sample carries the line where its statement starts, so statements spanning several lines
  // give 1, 7, 13 and one-line statements give 1, 2, 3.
  EXPECT_EQ(lines, mysql() ? (std::vector<int>{1, 7, 13}) : (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d["samples"][0]["file"], name);
}

TEST_P(SqlFilePreview, Archive) {
  auto a = upload(form("scripts.zip", make_zip(kArchive)));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json d = a.data();
  EXPECT_EQ(d["is_zip"], true);
  EXPECT_EQ(d["file_name"], "scripts.zip");
  // Under the PostgreSQL rules the backticks hide nothing: c.SQL holds two statements.
  const json none = {{"copy_blocks", 0}, {"copy_rows", 0}};
  // Builds one expected entry; the sizes are unpacked bytes, for example 25 for the INSERT text in
  // A.sql.
  auto file = [&](const char* name, int size, int statements, int writes) {
    json f = {{"name", name}, {"size", size}, {"statements", statements}, {"writes", writes}};
    f.update(none);
    return f;
  };
  // Files come back sorted by name, not in stored order. In dir/c.SQL the PostgreSQL split at the
  // semicolon yields "SELECT `a" and "b`", and one of these halves counts as a write.
  EXPECT_EQ(d["files"], (json{file("A.sql", 25, 1, 1), file("b.sql", 20, 2, 0),
                              file("dir/c.SQL", 12, mysql() ? 1 : 2, mysql() ? 0 : 1)}));
  // The total adds up the files: 1 + 2 + 1 for MySQL, 1 + 2 + 2 for PostgreSQL.
  EXPECT_EQ(d["statements"], mysql() ? 4 : 5);
  EXPECT_EQ(d["samples"].size(), mysql() ? 4u : 5u);
  // Index 0 belongs to A.sql, so b.sql starts at 1. Line numbers restart in each file, and the
  // sample text leaves out the closing semicolon.
  EXPECT_EQ(d["samples"][1], (json{{"file", "b.sql"}, {"line", 1}, {"statement", "SELECT 1"}}));
  EXPECT_EQ(d["samples"][2], (json{{"file", "b.sql"}, {"line", 2}, {"statement", "SELECT 2"}}));

  // A ".sql" name does not stop an archive from being read as one, nor a
  // name in capitals.
  EXPECT_EQ(upload(form("scripts.sql", make_zip(kArchive))).data()["is_zip"], true);
  EXPECT_EQ(upload(form("SCRIPTS.ZIP", make_zip(kArchive))).data()["is_zip"], true);
}

TEST_P(SqlFilePreview, NamesAndEmptyScripts) {
  // Directories in the submitted name are dropped, and an empty name falls back to upload.sql.
  EXPECT_EQ(upload(form("C/dir/x.sql", "SELECT 1")).data()["file_name"], "x.sql");
  EXPECT_EQ(upload(form("", "SELECT 1")).data()["file_name"], "upload.sql");
  // Comments and a lone semicolon add up to no statement, yet the upload is accepted. Its samples
  // read as null, not as an empty array, which a client has to handle.
  auto quiet = upload(form("c.sql", "-- nothing to run\n/* at all */;\n"));
  ASSERT_EQ(quiet.status, 200) << quiet.body.dump();
  EXPECT_EQ(quiet.data()["statements"], 0);
  EXPECT_EQ(quiet.data()["writes"], 0);
  EXPECT_TRUE(quiet.data()["samples"].is_null());
  EXPECT_EQ(quiet.data()["files"][0]["statements"], 0);
  // A zero-byte file is still a present file field, so it succeeds, unlike the request with no
  // body at all in the next test.
  auto empty = upload(form("e.sql", ""));
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.data()["size"], 0);
}

TEST_P(SqlFilePreview, BadUploadsAreRefusedWithTheirMessage) {
  // Neither 5 MiB entry passes the 8 MB ceiling alone, but together they unpack to 10 MiB. With
  // the stated sizes lowered, the refusal has to come from counting bytes as they are unpacked.
  std::string liar = make_zip({{"a.sql", std::string(5 * kOneMiB, ' ')}, {"b.sql", std::string(5 * kOneMiB, ' ')}});
  understate_sizes(liar, 1000);
  std::string cut = make_zip(kArchive);
  // A zip ends with a record of at least 22 bytes that leads to its directory. Dropping 30 bytes
  // ruins that end while the signature at the front still marks the data as an archive.
  cut.resize(cut.size() - 30);
  const std::string bomb_message = "压缩包解压后超过 8 MB，已中止（可能是压缩炸弹）";
  // Each case fails at a different stage: body size, content type, multipart framing, field
  // lookup, archive parsing, unpacking, then the search for scripts. The hand-written form must
  // use the boundary announced in kType, or it would fail on framing before the missing field is
  // noticed.
  struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"body over the limit", form("big.sql", std::string(3 * kOneMiB, 'x')), kType,
       "上传文件超过上限 1 MB，可在配置里调大 server.max_upload_mb"},
      {"not multipart", R"({"sql":"SELECT 1"})", "application/json",
       "读取上传文件失败: 请求的 Content-Type 不是 multipart/form-data"},
      {"broken multipart", form("a.sql", "SELECT 1").substr(0, 90), kType,
       "读取上传文件失败: multipart 数据不完整，缺少结束分隔行"},
      {"no file field", "--lumioBoundary7\r\nContent-Disposition: form-data; name=\"database\"\r\n\r\nx\r\n--lumioBoundary7--",
       kType, "读取上传文件失败: 请求里没有文件字段 file"},
      {"no body", "", kType, "读取上传文件失败: multipart 数据不完整，缺少结束分隔行"},
      {".sql that begins like an archive", form("a.sql", std::string("PK\3\4SELECT 1;", 13)), kType, "压缩包无法解析: "},
      {"corrupt archive", form("a.zip", cut), kType, "压缩包无法解析: "},
      {"bomb", form("bomb.zip", make_zip({{"a.sql", std::string(9 * kOneMiB, '\0')}})), kType, bomb_message},
      {"bomb of small entries", form("bomb.zip", make_zip({{"a.sql", std::string(5 * kOneMiB, ' ')}, {"b.sql", std::string(5 * kOneMiB, ' ')}})),
       kType, bomb_message},
      {"bomb that understates its sizes", form("bomb.zip", liar), kType, bomb_message},
      {"archive without scripts", form("a.zip", make_zip({{"readme.txt", "x"}, {"__MACOSX/x.sql", "x"}, {"d/", "", true}})),
       kType, "压缩包里没有 .sql 文件"},
  };
  for (const auto& c : cases) {
    auto a = upload(c.body, c.content_type);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.code(), 40000) << c.name;
    // What follows the colon is parser detail, so the test only requires that some is there.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(a.message().starts_with(c.message) && a.message().size() > c.message.size()) << c.name << ": " << a.message();
    else
      EXPECT_EQ(a.message(), c.message) << c.name;
  }
  // Nothing of it stuck: the next upload is previewed as usual.
  EXPECT_EQ(upload(form("ok.sql", "SELECT 1")).status, 200);
}

TEST_P(SqlFilePreview, FormFieldsPickTheFiles) {
  // What the execute request does with the same upload: its `files` fields
  // pick archive files by trimmed name, in archive order.
  api::Request req = make_request("POST", "/api/v1/connections/1/sql-file/execute",
                                  form("s.zip", make_zip(kArchive), {{"files", " dir/c.SQL "}, {"files", "b.sql"}, {"files", "none.sql"}}),
                                  {{"Content-Type", kType}});
  // The request never passes through the router here, so the test sets the body limit itself,
  // equal to the 1 MB passed to the reader.
  req.set_body_limit(kOneMiB);
  auto up = api::read_script_upload(req, GetParam(), 1);
  ASSERT_TRUE(up) << up.error().message();
  // The padded name still matches and none.sql is ignored without an error. The fields name
  // dir/c.SQL first, but b.sql comes out first.
  auto picked = api::pick_script_files(up->files, up->field_values("files"));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].name, "b.sql");
  EXPECT_EQ(picked[1].name, "dir/c.SQL");
  // An empty selection means every script, not none.
  EXPECT_EQ(api::pick_script_files(up->files, {}).size(), 3u);
}

// The parameter is both the connection type given to server_input and the suffix of the test name,
// so it must stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(Engines, SqlFilePreview, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

class SqlFilePreviewRefusals : public ApiFixture {};

TEST_F(SqlFilePreviewRefusals, ConnectionAndLogin) {
  const std::int64_t redis = create(server_input("redis", unique_name("conn")));
  // A valid upload, so that each refusal below can only come from the connection or the token.
  const std::string body = form("a.sql", "SELECT 1");
  auto send = [&](std::int64_t id, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", kType}};
    // An empty token leaves the header out altogether, which imitates a caller who is not logged
    // in.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    api::Request req = make_request("POST", "/api/v1/connections/" + std::to_string(id) + "/sql-file/preview", body, headers);
    api::Response res = router_->handle(req, Context::background());
    return std::pair{res.status, json::parse(res.body, nullptr, false)};
  };
  auto [status, answer] = send(redis, token_);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "Redis 连接不能执行 SQL 文件");
  std::tie(status, answer) = send(987654, token_);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "连接 987654 不存在");
  // The same Redis id gave 400 with a token; 401 here shows that login is checked before the
  // connection is looked at.
  std::tie(status, answer) = send(redis, "");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(answer["code"], 40100);
}

}  // namespace
}  // namespace lumio::testing
