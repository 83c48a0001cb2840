// Envelope, error mapping and the request helpers every handler shares.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>

#include "api/response.hpp"
#include "db/errors.hpp"
#include "api_test_util.hpp"

namespace lumio::api {
namespace {

using testing::LogCapture;
using testing::json_of;
using testing::make_request;

TEST(BearerToken, Table) {
  struct Case {
    std::string authorization;  // "" = no header
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"Bearer abc", "/x", "abc"},
      {"BEARER abc", "/x", "abc"},
      {"bEaReR   abc  ", "/x", "abc"},
      {"  abc  ", "/x", "abc"},            // a bare token without a scheme word
      {"Bearer ", "/x", "Bearer"},         // not longer than 7 once trimmed: the whole value
      {"Bearerabc", "/x", "Bearerabc"},
      {"Basic xyz", "/x?token=q", "Basic xyz"},  // a header wins over the query
      {"", "/x?token=%20q%20", "q"},
      {"   ", "/x?token=q", "q"},          // a blank header counts as none
      {"", "/x", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    Request req = make_request("GET", c.target, "", headers);
    EXPECT_EQ(bearer_token(req), c.want) << "header [" << c.authorization << "] target " << c.target;
  }
}

TEST(QueryHelpers, ParseCompletelyOrFallBack) {
  struct Case {
    std::string target;
    long want_int;
    std::int64_t want_i64;
    std::uint64_t want_u64;
  };
  const Case cases[] = {
      {"/x?n=%203%20", 3, 3, 3},
      {"/x?n=3x", 7, 7, 7},
      {"/x?n=", 7, 7, 7},
      {"/x", 7, 7, 7},
      {"/x?n=-5", -5, -5, 7},
      {"/x?n=%2B5", 5, 5, 7},
      {"/x?n=18446744073709551615", 7, 7, 18446744073709551615ull},
      {"/x?n=9223372036854775807", 9223372036854775807L, 9223372036854775807LL, 9223372036854775807ull},
      {"/x?n=1&n=2", 1, 1, 1},
  };
  for (const auto& c : cases) {
    Request req = make_request("GET", c.target);
    EXPECT_EQ(query_int(req, "n", 7), c.want_int) << c.target;
    EXPECT_EQ(query_int64(req, "n", 7), c.want_i64) << c.target;
    EXPECT_EQ(query_uint64(req, "n", 7), c.want_u64) << c.target;
  }
}

TEST(IsUploadPath, OnlyTheUploadEndpoints) {
  EXPECT_TRUE(is_upload_path("/api/v1/connections/3/sql-file/preview"));
  EXPECT_TRUE(is_upload_path("/api/v1/connections/3/sql-file/execute"));
  EXPECT_TRUE(is_upload_path("/sql-file/execute"));
  EXPECT_TRUE(is_upload_path("/api/v1/connections/3/import/csv"));
  EXPECT_TRUE(is_upload_path("/api/v1/connections/3/import/csv/preview"));
  EXPECT_FALSE(is_upload_path("/api/v1/connections/3/sql-file/execute/"));
  EXPECT_FALSE(is_upload_path("/api/v1/connections/3/query"));
}

TEST(DecodeJson, EmptyBodyIsAClientError) {
  for (std::string body : {"", "   \n"}) {
    Request req = make_request("POST", "/x", body);
    auto v = decode_json(req);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(ErrorKind::Client));
    EXPECT_TRUE(v.error().message().starts_with("请求体解析失败: ")) << v.error().message();
    EXPECT_NE(v.error().message().find("unexpected end of input"), std::string::npos) << v.error().message();
  }
}

TEST(DecodeJson, ReadsOneValueAndLeavesTheRest) {
  Request req = make_request("POST", "/x", R"({"password":"abcdef"} trailing {garbage)");
  auto v = decode_json_object(req);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json_string(*v, "password").value(), "abcdef");
}

TEST(DecodeJson, MalformedAndWrongShapes) {
  const std::string bodies[] = {"{", "{\"a\":}", "[1,2]", "\"text\"", "nul"};
  for (const auto& b : bodies) {
    Request req = make_request("POST", "/x", b);
    auto v = decode_json_object(req);
    ASSERT_FALSE(v) << b;
    EXPECT_TRUE(v.error().message().starts_with("请求体解析失败: ")) << v.error().message();
  }
  // null is an object with nothing in it, as decoding into a record would leave it.
  Request req = make_request("POST", "/x", "null");
  auto v = decode_json_object(req);
  ASSERT_TRUE(v);
  EXPECT_EQ(json_string(*v, "password").value(), "");
}

TEST(DecodeJson, UnknownMembersIgnoredWrongTypesRefused) {
  Request req = make_request("POST", "/x", R"({"extra":{"deep":[1,2]},"password":"p","n":5,"flag":true})");
  auto v = decode_json_object(req);
  ASSERT_TRUE(v);
  EXPECT_EQ(json_string(*v, "password").value(), "p");
  EXPECT_EQ(json_int64(*v, "n").value(), 5);
  EXPECT_EQ(json_int64(*v, "absent", 9).value(), 9);
  EXPECT_TRUE(json_bool(*v, "flag").value());
  auto wrong = json_string(*v, "n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "请求体解析失败: cannot unmarshal number into field n of type string");
  EXPECT_FALSE(json_int64(*v, "password"));
}

TEST(DecodeJson, ExactNumbersKeepTheirText) {
  const std::string body =
      R"({"big":123456789012345678901234567890,"money":12.50,"exp":1e3,"neg":-9223372036854775808,"u":18446744073709551615,"list":[0.1000]})";
  Request req = make_request("POST", "/x", body);
  auto v = decode_json(req, Numbers::Exact);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(number_text((*v)["big"]), "123456789012345678901234567890");
  EXPECT_EQ(number_text((*v)["money"]), "12.50");
  EXPECT_EQ(number_text((*v)["exp"]), "1e3");
  EXPECT_EQ(number_text((*v)["neg"]), "-9223372036854775808");
  EXPECT_EQ(number_text((*v)["u"]), "18446744073709551615");
  EXPECT_EQ(number_text((*v)["list"][0]), "0.1000");
  EXPECT_TRUE(is_exact_number((*v)["big"]));
  EXPECT_TRUE((*v)["neg"].is_number_integer());

  // The native tree rounds what does not fit a 64-bit integer.
  Request again = make_request("POST", "/x", body);
  auto native = decode_json(again);
  ASSERT_TRUE(native);
  EXPECT_TRUE((*native)["big"].is_number_float());
  EXPECT_EQ(number_text((*native)["money"]), "12.5");
}

// Deep nesting would overflow a request thread's stack in the walks after
// parsing (copies, dumps, row value conversion); it is refused on the bytes.
TEST(DecodeJson, NestingPastTheLimitIsRefusedBeforeParsing) {
  auto nest = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  const std::string refused = "请求体解析失败: JSON 嵌套层级超过 256";
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{\"values\":{\"c\":" + nest(100000, "[", "]") + "}}", false},
      {nest(100000, "{\"k\":", "}"), false},
      {nest(100000, "[", ""), false},  // never closed
      {nest(257, "[", "]"), false},
      {nest(256, "[", "]"), true},
      {"{\"a\":" + nest(255, "[", "]") + "}", true},
      {"{\"sql\":\"" + std::string(100000, '[') + "\"}", true},  // brackets in a string are text
  };
  for (Numbers numbers : {Numbers::Native, Numbers::Exact}) {
    for (const auto& c : cases) {
      Request req = make_request("POST", "/x", c.body);
      auto v = decode_json(req, numbers);
      EXPECT_EQ(v.has_value(), c.ok) << c.body.substr(0, 40);
      if (!v) {
        EXPECT_TRUE(v.error().is(ErrorKind::Client));
        EXPECT_EQ(v.error().message(), refused);
      }
    }
  }
}

TEST(DecodeJson, BodyPastItsCapNamesTheCapAndItsSetting) {
  struct Case {
    std::string path;
    std::int64_t limit;
    std::string message;
  } cases[] = {
      {"/api/v1/connections/1/query", 1048576, "请求体解析失败: 请求体超过 1 MB 的上限，可在配置里调大 server.max_body_mb"},
      {"/api/v1/connections/1/sql-file/preview", 2 * 1048576,
       "请求体解析失败: 请求体超过 2 MB 的上限，可在配置里调大 server.max_upload_mb"},
      // A cap that is no whole number of MiB is not shown as one.
      {"/x", 50, "请求体解析失败: 请求体超过大小上限，可在配置里调大 server.max_body_mb"},
  };
  for (const auto& c : cases) {
    Request req = make_request("POST", c.path, std::string(static_cast<std::size_t>(c.limit) + 100, ' ') + "{}");
    req.set_body_limit(c.limit);
    auto v = decode_json(req);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(ErrorResponse, MapsKindsAnywhereInTheChain) {
  LogCapture cap;
  Request req = make_request("GET", "/api/v1/connections/4");
  Error connect = Error(ErrorKind::Connect, "连接 MySQL (db:3306) 失败: refused", Error(ErrorKind::Io, "refused"))
                      .with("engine", "MySQL")
                      .with("address", "db:3306");
  struct Case {
    Error err;
    int status;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {Error::wrap("load", Error(ErrorKind::NotFound, "sql: no rows")), 404, 40400, "记录不存在"},
      {Error(ErrorKind::DuplicateName, "UNIQUE constraint failed"), 400, 40000, "连接名称已存在，请更换后重试"},
      {Error::wrap("open", connect), 400, 40000, "连接 MySQL (db:3306) 失败: refused"},
      {Error::wrap("exec", Error(ErrorKind::Statement, "syntax error at or near \"x\"")), 400, 40000,
       "syntax error at or near \"x\""},
      {Error(ErrorKind::Redis, "WRONGTYPE Operation"), 400, 40000, "WRONGTYPE Operation"},
      {client_error("名称不能为空"), 400, 40000, "名称不能为空"},
      {Error::wrap("hgetall", Error(ErrorKind::Server, "WRONGTYPE Operation against a key")), 400, 40000,
       "WRONGTYPE Operation against a key"},
      {Error(ErrorKind::Io, "disk full"), 500, 50000, "服务内部错误: disk full"},
  };
  for (const auto& c : cases) {
    Response res = error_response(*cap.logger, req, c.err);
    EXPECT_EQ(res.status, c.status) << c.message;
    EXPECT_EQ(res.headers.get("content-type"), "application/json; charset=utf-8");
    auto body = json_of(res);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_FALSE(body.contains("data"));
  }
  // Only the internal failure is an error record.
  EXPECT_EQ(cap.count("处理请求失败"), 1);
  EXPECT_NE(cap.text().find("error=\"disk full\""), std::string::npos) << cap.text();
}

TEST(ErrorResponse, DatabaseErrorsOfOtherKindsBecomeStatementErrors) {
  LogCapture cap;
  Request req = make_request("GET", "/x");
  Response res = db_error_response(*cap.logger, req, Error(ErrorKind::Internal, "连接 a 不是 Redis"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json_of(res)["message"], "连接 a 不是 Redis");
  EXPECT_EQ(cap.count("处理请求失败"), 0);
}

// The details beside a database error's message: the server's fields, the
// place as line and column of the statement, and why a statement stopped.
TEST(ErrorResponse, DatabaseErrorsCarryTheirDetails) {
  LogCapture cap;
  Request req = make_request("POST", "/api/v1/connections/1/query");
  auto pg = [](std::string statement, std::string position) {
    Error server = Error(ErrorKind::Server, "ERROR: column \"nme\" does not exist (SQLSTATE 42703)")
                       .with("code", "42703")
                       .with("sqlstate", "42703")
                       .with("hint", "Perhaps you meant to reference the column \"t.name\".")
                       .with("position", std::move(position));
    return Error(ErrorKind::Statement, server.message(), server).with("statement", std::move(statement));
  };
  auto my = [](std::string message) {
    Error server = Error(ErrorKind::Server, message).with("code", "1064").with("sqlstate", "42000");
    return Error(ErrorKind::Statement, server.message(), server).with("statement", "x");
  };
  struct Case {
    Error err;
    std::int64_t timeout;
    Json want;  // the answer's data; null: none
  };
  const Case cases[] = {
      // Characters, not bytes: "é" and "中" are one column each.
      {pg("SELECT 'é',\n中, nme FROM t", "16"), 0,
       Json{{"sqlstate", "42703"}, {"hint", "Perhaps you meant to reference the column \"t.name\"."}, {"position", 16},
            {"line", 2}, {"column", 4}}},
      // A place past the statement's end (an internal query's) keeps only the position.
      {pg("SELECT 1", "40"), 0,
       Json{{"sqlstate", "42703"}, {"hint", "Perhaps you meant to reference the column \"t.name\"."}, {"position", 40}}},
      {my("Error 1064 (42000): You have an error in your SQL syntax; check the manual near 'WHER a' at line 3"), 0,
       Json{{"sqlstate", "42000"}, {"errno", 1064}, {"line", 3}}},
      {db::statement_error("SELECT sleep(9)", Error(ErrorKind::DeadlineExceeded, "执行超时或已取消")), 30,
       Json{{"reason", "timeout"}, {"timeout_seconds", 30}}},
      {db::statement_error("SELECT sleep(9)", Error(ErrorKind::Cancelled, "执行超时或已取消")), 30, Json{{"reason", "cancelled"}}},
      {Error(ErrorKind::Statement, "SQL 语句不能为空"), 30, nullptr},
  };
  for (const auto& c : cases) {
    Response res = db_error_response(*cap.logger, req, c.err, c.timeout);
    auto body = json_of(res);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(body["message"], c.err.message()) << "the message stays the server's line";
    if (c.want.is_null()) {
      EXPECT_FALSE(body.contains("data")) << body.dump();
    } else {
      EXPECT_EQ(body["data"], nlohmann::json::parse(c.want.dump())) << c.err.message();
    }
  }
}

TEST(Envelope, KeepsMemberOrderAndOmitsMissingData) {
  Response res = ok(Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(res.body, R"({"code":0,"message":"ok","data":{"b":1,"a":2}})");
  EXPECT_EQ(ok().body, R"({"code":0,"message":"ok"})");
}

// An object of many members is read in one pass (the ordered object would
// otherwise compare each new key with every earlier one), in body order, and a
// repeated key keeps its first place with its last value.
TEST(DecodeJson, ManyMembersKeepOrderAndRepeatedKeysTakeTheLastValue) {
  constexpr int kMembers = 200000;
  std::string body = "{";
  for (int i = 0; i < kMembers; ++i) body += fmt::format("\"k{}\":{},", i, i);
  body += R"("k7":"again","nested":{"a":1,"b":[{"c":2}],"a":3}})";
  Request req = make_request("POST", "/x", body);
  auto v = decode_json_object(req);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kMembers) + 1);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  std::advance(it, 7);
  EXPECT_EQ(it.key(), "k7");
  EXPECT_EQ(it.value(), "again");
  EXPECT_EQ((*v)["k199999"], 199999);
  const auto& nested = (*v)["nested"];
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.begin().key(), "a");
  EXPECT_EQ(nested["a"], 3);
  EXPECT_EQ(nested["b"][0]["c"], 2);
}

}  // namespace
}  // namespace lumio::api
