// Serving the web client: the path table, cache headers, ranges, validators
// and where the files come from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/handlers.hpp"
#include "api/static.hpp"
#include "api_test_util.hpp"

namespace lumio::api {
namespace {

using testing::json_of;
using testing::LogCapture;
using testing::make_request;
using testing::MemoryTree;

// Doubles as the content of index.html in the fixture's tree, so a body equal to it means that the
// index page was served.
constexpr const char* kPage = "<!doctype html><title>lumio</title>";

class StaticTest : public ::testing::Test {
 protected:
  // Fills the handler by hand instead of through open_website. That is why has_index has to be set
  // separately from the tree: the two are independent, and a test can clear the flag while
  // index.html is still present.
  StaticTest() {
    h_.logger = log_.logger;
    h_.web = std::make_shared<MemoryTree>(std::map<std::string, std::string>{
        {"index.html", kPage},
        {"assets/app-1a2b.js", "console.log('app')"},
        {"logo.png", "\x89PNG\r\n\x1a\nrest"},
        {"favicon.ico", "ico"},
        {"docs/readme", "plain words"},
    });
    h_.has_index = true;
  }
  // Calls serve_static directly on a built request, so no router comes between the test and the
  // handler, and any method string reaches it as given.
  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
    Request req = make_request(method, target, "", std::move(headers));
    return h_.serve_static(req, Context::background());
  }

  // Declared before h_, so it is destroyed after it and outlives the handler that logs through it.
  LogCapture log_;
  Handlers h_;
};

TEST_F(StaticTest, PathTable) {
  struct Case {
    std::string target;
    int status;
    std::string body_or_message;  // the body for 200, the envelope message for 404
    std::string cache_control;
    std::string content_type;
  };
  // 31536000 seconds is 365 days. In the table only files found under assets/ carry this value;
  // every other 200 row expects no-cache.
  const std::string immutable = "public, max-age=31536000, immutable";
  // A path that names no file gets the index page, unless it lies under assets or its last segment
  // contains a dot; those get a 404 naming the cleaned path. So /a/b/c yields the page while
  // /connections/v1.2 does not. Dot segments are resolved first: /../../etc/passwd becomes
  // etc/passwd, which is not in the tree and has no dot, hence the page. Plain /api is an ordinary
  // page path, and only /api/ and what follows it belong to the API.
  const Case cases[] = {
      {"/", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"/index.html", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", 200, "console.log('app')", immutable, "text/javascript; charset=utf-8"},
      {"/assets/app-0000.js", 404, "静态资源不存在: assets/app-0000.js", "", ""},
      {"/assets", 404, "静态资源不存在: assets", "", ""},
      {"/assets/", 404, "静态资源不存在: assets", "", ""},
      {"/logo.png", 200, "\x89PNG\r\n\x1a\nrest", "no-cache", "image/png"},
      {"/missing.png", 404, "静态资源不存在: missing.png", "", ""},
      {"/connections/v1.2", 404, "静态资源不存在: connections/v1.2", "", ""},
      {"/a/b/c", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"/docs/readme", 200, "plain words", "no-cache", "text/plain; charset=utf-8"},
      {"/docs", 200, kPage, "no-cache", "text/html; charset=utf-8"},  // a directory is no file
      {"/api", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"/api/", 404, "接口不存在", "", ""},
      {"/api/x", 404, "接口不存在", "", ""},
      {"/../../etc/passwd", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"/assets/../../index.html", 200, kPage, "no-cache", "text/html; charset=utf-8"},
      {"//assets//./app-1a2b.js", 200, "console.log('app')", immutable, "text/javascript; charset=utf-8"},
      {"/x/../logo.png", 200, "\x89PNG\r\n\x1a\nrest", "no-cache", "image/png"},
  };
  for (const auto& c : cases) {
    Response res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body_or_message) << c.target;
      EXPECT_EQ(res.headers.get("Cache-Control"), c.cache_control) << c.target;
      EXPECT_EQ(res.headers.get("Content-Type"), c.content_type) << c.target;
    } else {
      // The envelope carries its own code beside the HTTP status. The empty cache and type columns
      // of the 404 rows are not compared.
      EXPECT_EQ(json_of(res)["code"], 40400) << c.target;
      EXPECT_EQ(json_of(res)["message"], c.body_or_message) << c.target;
    }
  }
}

TEST_F(StaticTest, AnyMethodIsServedAlike) {
  EXPECT_EQ(get("/a/b", {}, "POST").body, kPage);
  EXPECT_EQ(get("/logo.png", {}, "DELETE").status, 200);
}

TEST_F(StaticTest, WithoutIndexNothingButTheApiMessage) {
  // The tree still holds index.html, so the flag alone decides the outcome here.
  h_.has_index = false;
  Response res = get("/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json_of(res)["message"], "前端资源未构建，请在 web 目录执行 npm run build 后重新编译服务");
  // The API prefix is still answered with its own message, not with the hint about the missing
  // build.
  EXPECT_EQ(json_of(get("/api/v1/x"))["message"], "接口不存在");
}

TEST_F(StaticTest, RangesAndValidators) {
  // Both ends are inclusive, so 0-6 is seven bytes of the 18-byte file.
  Response part = get("/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-6/18");

  // A suffix range counts from the end: the last 3 of 18 bytes are 15 to 17, the same bytes as the
  // open range 15- below.
  EXPECT_EQ(get("/assets/app-1a2b.js", {{"Range", "bytes=-3"}}).body, "p')");
  EXPECT_EQ(get("/assets/app-1a2b.js", {{"Range", "bytes=15-"}}).body, "p')");
  // An end past the file is cut to the last byte, 17, instead of being refused.
  EXPECT_EQ(get("/assets/app-1a2b.js", {{"Range", "bytes=10-99"}}).body, "g('app')");
  EXPECT_EQ(get("/assets/app-1a2b.js", {{"Range", "bytes=0-1,4-5"}}).status, 200);  // several: the whole file

  // Offset 18 is one past the last byte, 5-2 runs backwards, x is no number and lines is another
  // unit. Each gives 416 with the real size, so a client can ask again.
  for (std::string bad : {"bytes=18-", "bytes=5-2", "bytes=x-1", "lines=0-1"}) {
    Response res = get("/assets/app-1a2b.js", {{"Range", bad}});
    EXPECT_EQ(res.status, 416) << bad;
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes */18") << bad;
  }

  Response full = get("/logo.png");
  std::string etag = full.headers.get("ETag");
  std::string modified = full.headers.get("Last-Modified");
  // Fatal, because the conditional requests below are built from this tag.
  ASSERT_FALSE(etag.empty());
  // This is Unix time 1700000000, a fixed modification time that keeps the expected text stable
  // between runs.
  EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");

  // The header may list several tags, and one match anywhere in the list is enough for a 304.
  Response same = get("/logo.png", {{"If-None-Match", "\"other\", " + etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/logo.png", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(get("/logo.png", {{"If-Modified-Since", modified}}).status, 304);
  // This date is earlier than the file's modification time, so the client's copy counts as stale
  // and the body is sent again.
  EXPECT_EQ(get("/logo.png", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status, 200);
  // A range against an outdated copy gets the whole file.
  EXPECT_EQ(get("/logo.png", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}).status, 200);
  EXPECT_EQ(get("/logo.png", {{"Range", "bytes=0-1"}, {"If-Range", etag}}).status, 206);
}

// A ".." with nothing left to remove is dropped: /a/b/../../.. removes b, then a, then stays at
// the root. The result has a leading slash even when the input lacks one, and no trailing slash
// except for the root itself.
TEST(CleanPath, NeverLeavesTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},          {"", "/"},           {"/..", "/"},          {"/../../etc/passwd", "/etc/passwd"},
      {"a/../../b", "/b"}, {"//a//b/./c/", "/a/b/c"}, {"/a/b/../../..", "/"}, {"/./.", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_path(in), want) << in;
}

TEST(OpenWebsite, StaticDirNeedsAnIndex) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("lumio-web-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the directory is opened.
  std::ofstream(dir / "assets" / "a.css") << "body{}";

  // Without index.html the built-in tree is used, quietly.
  auto builtin = open_website(dir.string());
  ASSERT_TRUE(builtin);
  // The stylesheet exists on disk, so not finding it shows that the directory was passed over.
  EXPECT_FALSE(builtin->tree->stat("assets/a.css"));

  std::ofstream(dir / "index.html") << "<html>disk</html>";
  fs::create_directories(dir / "sub");
  // Blanks and tabs around the configured path are trimmed before it is used.
  auto disk = open_website("  " + dir.string() + "\t");
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->has_index);
  EXPECT_EQ(disk->tree->read("index.html").value(), "<html>disk</html>");
  ASSERT_TRUE(disk->tree->stat("assets/a.css"));
  EXPECT_GT(disk->tree->stat("assets/a.css")->mtime_unix, 0);
  // A directory does not count as a file, which is also why /docs falls back to the page in the
  // path table.
  EXPECT_FALSE(file_exists(*disk->tree, "sub"));
  EXPECT_TRUE(file_exists(*disk->tree, "assets/a.css"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumio::api
