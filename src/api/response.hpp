// The JSON envelope {code, message, data} of every API answer, the mapping of
// error kinds to statuses and codes, and the small request helpers every
// handler shares (JSON bodies, query parameters, the bearer token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"

namespace lumio::api {

// The error-value helper stays usable next to the envelope's fail below.
using lumio::fail;

// Answers keep their members in the order they were written.
using Json = nlohmann::ordered_json;

inline constexpr int kCodeOk = 0;
inline constexpr int kCodeBadRequest = 40000;
inline constexpr int kCodeUnauthorized = 40100;
inline constexpr int kCodePasswordUnset = 40101;
inline constexpr int kCodeNotFound = 40400;
inline constexpr int kCodeTooManyRequests = 42900;  // login locked after repeated wrong passwords
inline constexpr int kCodeHeaderTooLarge = 43100;   // a request head past the transport's size limit
inline constexpr int kCodeInternal = 50000;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// An envelope answer; `data` is left out when absent.
Response envelope(int status, int code, std::string_view message, std::optional<Json> data = std::nullopt);
// 200 {code 0, message "ok", data}.
Response ok(Json data);
// 200 {code 0, message "ok"} without data.
Response ok();
// 401 with code 40100 and the message.
Response unauthorized(std::string_view message);

// A refusal whose message is meant for the user (answered 400 with that message).
Error client_error(std::string message);
// Marks an error as meant for the user; its message is the cause's and the
// cause stays reachable.
Error client_error(Error cause);

// The error answer, by the first kind found anywhere in the chain:
//   NotFound      → 404 40400 "记录不存在"
//   DuplicateName → 400 "连接名称已存在，请更换后重试"
//   Connect       → 400 "连接 <name> (<engine>) 失败: <cause>" from the error's fields "engine"
//                   and "address" and its cause's message (its own message
//                   when it has no such fields)
//   Statement, Redis, Client, Server → 400 with that error's message
//   anything else → error record "处理请求失败" and 500 "服务内部错误: " + message.
Response error_response(log::Logger& logger, const Request& req, const Error& err);
// error_response of the error as a database error: any error not already of the kinds
// Connect, Statement or Redis is answered as a statement error with its message.
Response db_error_response(log::Logger& logger, const Request& req, const Error& err);
// The same, naming the statement deadline (seconds) in the details of an
// answer for a statement that ran out of time.
Response db_error_response(log::Logger& logger, const Request& req, const Error& err, std::int64_t timeout_seconds);

// The facts beside a database error's message that let a DBA act on it, as
// the error answer's "data" (null when there are none):
//   "sqlstate"   the server's SQLSTATE
//   "errno"      MySQL's error number
//   "detail", "hint"  PostgreSQL's DETAIL and HINT lines
//   "position"   1-based character of the statement where PostgreSQL found
//                the fault, with its "line" and "column" (1-based, in code
//                points) in the statement; MySQL's "at line N" as "line"
//   "reason"     "timeout" (the statement deadline passed) or "cancelled"
//                (the request was stopped), with "timeout_seconds" when known
//   "change"     the 0-based index of the failed change of a row batch
// The message itself is never changed.
Json error_details(const Error& err, std::int64_t timeout_seconds = 0);

// How decode_json keeps numbers. Native: integers that fit 64 bits stay
// exact, every other number becomes a double. Exact (for targets that hold
// dynamic values): every number that is not a 64-bit integer (fractions,
// exponents, integers past 64 bits) becomes a node holding its source text
// byte for byte, so "12.50" and 123456789012345678901234 survive; see
// number_text and is_exact_number.
enum class Numbers { Native, Exact };

// Reads the body (under the request's cap) as exactly one JSON value; what
// follows that value is not read. Every failure, an empty body, a body past
// its cap and a value nested deeper than text::kMaxJsonDepth included, is a
// client error "请求体解析失败: <reason>" (the last before any parsing).
Result<Json> decode_json(Request& req, Numbers numbers = Numbers::Native);
// decode_json for a record target: the value must be an object (null reads
// as an empty object); members the caller does not look at are ignored.
Result<Json> decode_json_object(Request& req, Numbers numbers = Numbers::Native);
// A string member of a decoded object: absent or null → "", another type → a
// client error "请求体解析失败: ...".
Result<std::string> json_string(const Json& obj, std::string_view key);
// An integer member: absent or null → fallback, a non-integer → a client error.
Result<std::int64_t> json_int64(const Json& obj, std::string_view key, std::int64_t fallback = 0);
// A boolean member: absent or null → fallback, another type → a client error.
Result<bool> json_bool(const Json& obj, std::string_view key, bool fallback = false);
// The exact text of a number node (integers in decimal, exact-kept numbers as
// written, other floats in shortest form); nothing for a non-number.
std::optional<std::string> number_text(const Json& value);
// Whether the node is a number kept as its source text by Numbers::Exact.
bool is_exact_number(const Json& value);

// The query parameter, trimmed, parsed completely as a decimal of the kind;
// anything else (absent, empty, malformed, out of range) gives the fallback.
long query_int(const Request& req, std::string_view name, long fallback);
std::int64_t query_int64(const Request& req, std::string_view name, std::int64_t fallback);
std::uint64_t query_uint64(const Request& req, std::string_view name, std::uint64_t fallback);

// Whether the path is an upload endpoint (the two script requests, the CSV
// import and its preview), whose body cap is max_upload_mb.
bool is_upload_path(std::string_view path);
// What an upload request's body may hold besides the file: the multipart
// framing and the form's text fields.
inline constexpr std::int64_t kUploadFormAllowance = 1 << 20;
// The login token: the Authorization header (after a "bearer " scheme word in
// any case), else the query parameter "token"; trimmed, "" when none.
std::string bearer_token(const Request& req);

}  // namespace lumio::api
