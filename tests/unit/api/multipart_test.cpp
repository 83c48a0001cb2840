// The streaming multipart/form-data reader: the same form whatever the
// pieces the body arrives in, the file cap, and malformed bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/multipart.hpp"
#include "api_test_util.hpp"

namespace lumio::api {
namespace {

constexpr std::string_view kBoundary = "----b0undary";

// A part of a test body: raw header lines and content.
struct Part {
  std::string headers;
  std::string content;
};

std::string body_of(const std::vector<Part>& parts, std::string_view preamble = "", std::string_view epilogue = "") {
  std::string b(preamble);
  for (const Part& p : parts) b += "--" + std::string(kBoundary) + "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  b += "--" + std::string(kBoundary) + "--" + std::string(epilogue);
  return b;
}

Part field(const std::string& name, const std::string& value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"\r\n", value};
}
Part file_part(const std::string& name, const std::string& filename, const std::string& content) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/sql\r\n",
          content};
}

Result<MultipartForm> read_pieces(std::string_view body, const std::vector<std::size_t>& cuts, std::int64_t keep = 1 << 20) {
  MultipartReader r(kBoundary, "file", keep);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (auto st = r.feed(body.substr(at, cut - at)); !st) return lumio::fail(st.error());
    at = cut;
  }
  if (auto st = r.feed(body.substr(at)); !st) return lumio::fail(st.error());
  return r.finish();
}

// Content that looks like the delimiter without being one, and line ends.
const std::string kTricky = std::string("SELECT 1;\r\n--") + std::string(kBoundary) + "X not a delimiter\r\n--" +
                            std::string(kBoundary).substr(0, 5) + "\r\r\n\n--" + std::string(kBoundary) + "-x\r\n";

std::string sample_body() {
  return body_of({field("database", "shop"), field("files", "a.sql"), {"X-Other: 1\r\n", "no name"},
                  file_part("file", "dir/x.sql", kTricky), field("files", " b.sql "),
                  file_part("file", "second.sql", "ignored"), file_part("extra", "e.txt", "skipped"),
                  {"Content-Disposition: attachment; name=\"schema\"\r\n", "not form-data"}, field("empty", "")},
                 "preamble\r\n", "\r\nepilogue");
}

void expect_sample(const Result<MultipartForm>& f, const std::string& where) {
  ASSERT_TRUE(f) << where << ": " << f.error().message();
  EXPECT_EQ(f->values, (std::vector<std::pair<std::string, std::string>>{
                           {"database", "shop"}, {"files", "a.sql"}, {"files", " b.sql "}, {"empty", ""}}))
      << where;
  ASSERT_TRUE(f->file) << where;
  EXPECT_EQ(f->file->filename, "dir/x.sql") << where;
  EXPECT_EQ(f->file->data, kTricky) << where;
  EXPECT_EQ(f->file->size, static_cast<std::int64_t>(kTricky.size())) << where;
}

TEST(MultipartReader, SameFormWhereverTheBodyIsSplit) {
  const std::string body = sample_body();
  expect_sample(read_pieces(body, {}), "whole");
  for (std::size_t i = 0; i <= body.size(); ++i) {
    expect_sample(read_pieces(body, {i}), "split at " + std::to_string(i));
    if (HasFailure()) return;
  }
  for (std::size_t i = 0; i + 7 <= body.size(); ++i) expect_sample(read_pieces(body, {i, i + 7}), "cut out 7 at " + std::to_string(i));
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  expect_sample(read_pieces(body, every), "byte by byte");
}

TEST(MultipartReader, KeepsTheFileUpToItsCapAndCountsTheRest) {
  const std::string body = body_of({file_part("file", "x.sql", std::string(1000, 'a'))});
  for (std::size_t i = 0; i <= body.size(); i += 37) {
    auto f = read_pieces(body, {i}, 10);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->file->data, std::string(10, 'a'));
    EXPECT_EQ(f->file->size, 1000);
  }
}

TEST(MultipartReader, FieldForms) {
  struct {
    const char* name;
    std::string headers;
    std::optional<std::string> filename;  // nothing: no file field was found
  } cases[] = {
      {"escaped quote", "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.sql\"\r\n", "a\"b.sql"},
      {"token values, any case", "content-disposition: Form-Data; NAME=file; FileName=x.sql\r\n", "x.sql"},
      {"raw UTF-8 name", "Content-Disposition: form-data; name=\"file\"; filename=\"脚本.sql\"\r\n", "脚本.sql"},
      {"no filename", "Content-Disposition: form-data; name=\"file\"\r\n", ""},
      {"empty filename", "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n", ""},
      {"folded header", "Content-Disposition: form-data;\r\n name=\"file\"; filename=\"f.sql\"\r\n", "f.sql"},
      {"trailing semicolon", "Content-Disposition: form-data; name=\"file\";\r\n", ""},
      {"not form-data", "Content-Disposition: attachment; name=\"file\"\r\n", std::nullopt},
      {"broken parameters", "Content-Disposition: form-data; name=\"file\r\n", std::nullopt},
      {"other field name", "Content-Disposition: form-data; name=\"File\"\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = read_pieces(body_of({{c.headers, "SELECT 1"}}), {});
    if (!c.filename) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().message(), "请求里没有文件字段 file") << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->file->filename, *c.filename) << c.name;
    EXPECT_EQ(f->file->data, "SELECT 1") << c.name;
  }
}

TEST(MultipartReader, MalformedBodies) {
  const std::string b = "--" + std::string(kBoundary);
  std::string many;
  for (std::size_t i = 0; i <= MultipartReader::kMaxParts; ++i) many += b + "\r\n\r\nx\r\n";
  struct {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"empty body", "", "multipart 数据不完整，缺少结束分隔行"},
      {"no delimiter at all", "just text", "multipart 数据不完整，缺少结束分隔行"},
      {"cut in a part", b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nSELECT", "multipart 数据不完整，缺少结束分隔行"},
      {"cut in the headers", b + "\r\nContent-Disposition: form-da", "multipart 数据不完整，缺少结束分隔行"},
      {"cut after a boundary", b, "multipart 数据不完整，缺少结束分隔行"},
      {"boundary followed by text", b + "x\r\n\r\n" + b + "y--", "multipart 数据不完整，缺少结束分隔行"},
      {"no file field", body_of({field("database", "x")}), "请求里没有文件字段 file"},
      {"no parts", b + "--", "请求里没有文件字段 file"},
      {"header without colon", b + "\r\nContent-Disposition form-data\r\n\r\nx\r\n" + b + "--", "multipart 分段头部格式错误"},
      {"header block too long", b + "\r\nX: " + std::string(MultipartReader::kMaxHeaderBytes, 'h') + "\r\n\r\nx\r\n" + b + "--",
       "multipart 分段头部过长"},
      {"endless header", b + "\r\nX: " + std::string(MultipartReader::kMaxHeaderBytes + 10, 'h'), "multipart 分段头部过长"},
      {"too many parts", many + b + "--", "multipart 分段过多"},
      {"endless padding", b + std::string(1000, ' '), "multipart 分隔行格式错误"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{0}, c.body.size() / 2}) {
      auto f = read_pieces(c.body, {cut});
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().kind(), ErrorKind::Invalid) << c.name;
      EXPECT_EQ(f.error().message(), c.message) << c.name << " (cut at " << cut << ")";
    }
  }
}

TEST(MultipartBoundary, ContentTypes) {
  struct {
    const char* content_type;
    const char* boundary;  // null: refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b\"", "a b"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x-y", "x-y"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto b = multipart_boundary(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    } else {
      EXPECT_FALSE(b) << c.content_type;
    }
  }
}

TEST(ReadMultipartForm, ThroughTheRequestBody) {
  const std::string body = sample_body();
  const std::string type = "multipart/form-data; boundary=" + std::string(kBoundary);
  Request req = testing::make_request("POST", "/x", body, {{"Content-Type", type}});
  expect_sample(read_multipart_form(req, "file", 1 << 20), "request");
  EXPECT_TRUE(req.body_read());

  Request capped = testing::make_request("POST", "/x", body, {{"Content-Type", type}});
  capped.set_body_limit(static_cast<std::int64_t>(body.size()) - 1);
  auto refused = read_multipart_form(capped, "file", 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::BodyTooLarge));

  Request untyped = testing::make_request("POST", "/x", body, {{"Content-Type", "text/plain"}});
  auto wrong = read_multipart_form(untyped, "file", 1 << 20);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "请求的 Content-Type 不是 multipart/form-data");
}

}  // namespace
}  // namespace lumio::api
