/*
 * Turns a handler's outcome into a JSON answer, and a request's body, query and header into typed
 * values. Answers pass through envelope; for a database error, error_details reads the original
 * chain and error_answer picks the status from what db::classify_error returns. On the way in,
 * decode_json checks size and depth before TreeBuilder builds the tree, and the json_ helpers read
 * members from it. Numbers kept as source text travel as tagged binary nodes, a convention shared
 * by TreeBuilder, type_name, is_exact_number and number_text.
 */
#include "api/response.hpp"

#include <charconv>
#include <fmt/format.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/errors.hpp"

namespace lumio::api {

Response envelope(int status, int code, std::string_view message, std::optional<Json> data) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  if (data) body["data"] = std::move(*data);
  Response res;
  res.status = status;
  res.headers.set("Content-Type", std::string(kJsonContentType));
  // Invalid UTF-8 from a database message must not turn the answer into an exception.
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return res;
}

Response ok(Json data) { return envelope(200, kCodeOk, "ok", std::move(data)); }
Response ok() { return envelope(200, kCodeOk, "ok"); }
Response unauthorized(std::string_view message) { return envelope(401, kCodeUnauthorized, message); }

Error client_error(std::string message) { return Error(ErrorKind::Client, std::move(message)); }

Error client_error(Error cause) {
  std::string message = cause.message();
  return Error(ErrorKind::Client, std::move(message), std::move(cause));
}

namespace {

// error_response with `details` as the data of a database failure's answer.
Response error_answer(log::Logger& logger, const Request& req, const Error& err, std::optional<Json> details) {
  if (err.is(ErrorKind::NotFound)) return envelope(404, kCodeNotFound, "记录不存在");
  if (err.is(ErrorKind::DuplicateName)) return envelope(400, kCodeBadRequest, "连接名称已存在，请更换后重试");
  // The order of the tests decides the answer: a chain holding both a Connect and a Statement
  // error is answered as a failed connection.
  if (const Error* ce = err.find(ErrorKind::Connect)) {
    const std::string* engine = ce->field("engine");
    const std::string* address = ce->field("address");
    if (engine && address) {
      const std::string& cause = ce->cause() ? ce->cause()->message() : ce->message();
      return envelope(400, kCodeBadRequest, fmt::format("连接 {} ({}) 失败: {}", *engine, *address, cause));
    }
    return envelope(400, kCodeBadRequest, ce->message());
  }
  // A database server's own error reply (Server) is about the request, not
  // about this service: the user sees the server's line.
  for (ErrorKind kind : {ErrorKind::Statement, ErrorKind::Redis, ErrorKind::Client, ErrorKind::Server})
    if (const Error* e = err.find(kind)) return envelope(400, kCodeBadRequest, e->message(), std::move(details));
  // The details are not sent here; they reach an answer only through the loop above.
  logger.error("处理请求失败", {{"method", req.method}, {"path", req.path}, {"error", err.message()}});
  return envelope(500, kCodeInternal, "服务内部错误: " + err.message());
}

}  // namespace

Response error_response(log::Logger& logger, const Request& req, const Error& err) {
  return error_answer(logger, req, err, std::nullopt);
}

namespace {

// Accepts a positive number that fills the whole text. "1064" gives 1064; "42P01" gives nothing
// because reading stops at the P, and so do "", "0", "-3" and a value past 64 bits.
std::optional<std::int64_t> whole_number(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

// Line and column (1-based, code points) of the 1-based character `position`
// of the statement; nothing when the statement is shorter.
std::optional<std::pair<std::int64_t, std::int64_t>> line_column(std::string_view statement, std::int64_t position) {
  std::int64_t line = 1, column = 1, at = 1;
  std::size_t i = 0;
  while (at < position) {
    if (i >= statement.size()) return std::nullopt;
    const char32_t cp = text::decode_utf8(statement, i);
    ++at;
    if (cp == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::pair{line, column};
}

// MySQL ends a syntax error with "at line N" (the line of the statement).
std::optional<std::int64_t> mysql_line(std::string_view message) {
  constexpr std::string_view kAtLine = " at line ";
  const std::size_t p = message.rfind(kAtLine);
  if (p == std::string_view::npos) return std::nullopt;
  return whole_number(text::trim_space(message.substr(p + kAtLine.size())));
}

}  // namespace

Json error_details(const Error& err, std::int64_t timeout_seconds) {
  Json out = Json::object();
  if (err.is(ErrorKind::DeadlineExceeded)) {
    out["reason"] = "timeout";
    if (timeout_seconds > 0) out["timeout_seconds"] = timeout_seconds;
  } else if (err.is(ErrorKind::Cancelled)) {
    out["reason"] = "cancelled";
  }
  if (const Error* server = err.find(ErrorKind::Server)) {
    const std::string* state = server->field("sqlstate");
    // With sqlstate "42000" and code "1064", errno becomes 1064. With "42601" in both fields errno
    // stays out; without the comparison that all-digit SQLSTATE would pass for an error number.
    const std::string* code = server->field("code");
    if (state != nullptr && !state->empty()) out["sqlstate"] = *state;
    // PostgreSQL's code is the SQLSTATE itself; MySQL's is its own number.
    if (code != nullptr && (state == nullptr || *code != *state))
      if (auto n = whole_number(*code)) out["errno"] = *n;
    for (const char* key : {"detail", "hint"})
      if (const std::string* v = server->field(key)) out[key] = *v;
    const Error* stmt = err.find(ErrorKind::Statement);
    const std::string* statement = stmt != nullptr ? stmt->field("statement") : nullptr;
    // The two ways to a line exclude each other: a position field is used when there is one, even
    // if it does not parse, and the message is searched only when errno was set above.
    if (const std::string* pos = server->field("position")) {
      if (auto n = whole_number(*pos)) {
        out["position"] = *n;
        if (statement != nullptr)
          if (auto lc = line_column(*statement, *n)) {
            out["line"] = lc->first;
            out["column"] = lc->second;
          }
      }
    } else if (out.contains("errno")) {
      if (auto line = mysql_line(server->message())) out["line"] = *line;
    }
  }
  // Which change of a batch of row edits failed (0-based); the whole batch was rolled back.
  if (const std::string* change = err.field("change")) {
    // whole_number cannot be used here: it refuses 0, and 0 is the index of the first change.
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(change->data(), change->data() + change->size(), n);
    if (ec == std::errc() && end == change->data() + change->size() && n >= 0) out["change"] = n;
  }
  if (out.empty()) return Json(nullptr);
  return out;
}

Response db_error_response(log::Logger& logger, const Request& req, const Error& err) {
  return db_error_response(logger, req, err, 0);
}

Response db_error_response(log::Logger& logger, const Request& req, const Error& err, std::int64_t timeout_seconds) {
  Json details = error_details(err, timeout_seconds);
  // Null becomes an absent value here; passed on as Json, it would add "data": null to the answer.
  return error_answer(logger, req, db::classify_error(err),
                      details.is_null() ? std::nullopt : std::optional<Json>(std::move(details)));
}

namespace {

// Tags a binary node as the source text of a number. JSON text has no binary values, so a parsed
// body cannot contain such a node by other means. Dumped directly, it would become an object of
// bytes and subtype.
constexpr std::uint8_t kExactSubtype = 'N';

// Builds the tree from SAX events so that number texts can be kept as written.
class TreeBuilder {
 public:
  explicit TreeBuilder(Numbers numbers) : numbers_(numbers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // The library also calls this for integers past 64 bits, so Exact needs no check of its own for
  // them. The text in raw is kept and v is ignored; "12.50" stays "12.50" instead of becoming
  // 12.5.
  bool number_float(Json::number_float_t v, const std::string& raw) {
    if (numbers_ == Numbers::Exact)
      return put(Json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), kExactSubtype));
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) {
    Json* node = place(Json::object());
    stack_.push_back(node);
    keys_.emplace_back();
    return true;
  }
  // The ordered object looks a key up by walking its members, so inserting
  // through it would make an object of n members cost n² comparisons; new
  // keys are appended directly and only a repeated key is looked up (the
  // last of its values wins, as with the library's own parser).
  bool key(std::string& k) {
    Json& obj = *stack_.back();
    // insert copies k, which leaves k free to be moved into the new member below. In
    // {"a":1,"b":2,"a":3} the second a points member_ at the first one's slot, so a stays in front
    // of b and ends as 3.
    if (!keys_.back().insert(k).second) {
      member_ = &obj[k];
      return true;
    }
    auto& members = obj.get_ref<Json::object_t&>();
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* node = place(Json::array());
    stack_.push_back(node);
    // An array has no keys, yet it needs an entry so that keys_ and stack_ stay equally high;
    // otherwise closing the array would drop the key set of the object around it.
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: users see this text.
    if (what.starts_with("[")) {
      std::size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Stores v where the next value belongs and returns its address in the tree, which the start_
  // methods push on stack_. For {"a":[1]} the object goes to root_, the array into the slot key()
  // set for a, and 1 to the end of that array.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Numbers numbers_;
  Json root_;
  // Open containers, outermost first, as pointers into root_. They hold because only the innermost
  // container grows: its parents' storage cannot move until it is closed.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;  // per open value; empty for arrays
  // Slot for the value of the latest key. Adding another member may move it, so it serves one
  // value; after a nested object the outer one gets a new key() before its next value.
  Json* member_ = nullptr;
  std::string error_;
};

Error decode_error(std::string_view detail) { return client_error(fmt::format("请求体解析失败: {}", detail)); }

std::string type_name(const Json& v) { return is_exact_number(v) ? "number" : v.type_name(); }

Error member_type_error(const Json& v, std::string_view key, std::string_view want) {
  return decode_error(fmt::format("cannot unmarshal {} into field {} of type {}", type_name(v), key, want));
}

// The trimmed text must be used up completely: "12a" and a value out of range give nothing. "+5"
// is 5 for a signed type, while "+-5" keeps its plus and fails. For an unsigned type "+5" and "-5"
// both fail, because from_chars takes neither sign there.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  s = text::trim_space(s);
  if constexpr (std::is_signed_v<T>) {
    // A leading '+' is a sign like '-', as integer parsers commonly accept.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What a body past its cap is told: the cap and the setting that raises it.
std::string body_too_large(const Request& req) {
  constexpr std::int64_t kMiB = 1048576;
  const std::string_view key = is_upload_path(req.path) ? "server.max_upload_mb" : "server.max_body_mb";
  const std::int64_t limit = req.body_limit();
  if (limit > 0 && limit % kMiB == 0)
    return fmt::format("请求体超过 {} MB 的上限，可在配置里调大 {}", limit / kMiB, key);
  return fmt::format("{}，可在配置里调大 {}", kBodyTooLarge, key);
}

}  // namespace

Result<Json> decode_json(Request& req, Numbers numbers) {
  const Result<std::string>& body = req.body();
  if (!body)
    return fail(decode_error(body.error().is(ErrorKind::BodyTooLarge) ? body_too_large(req) : body.error().message()));
  // Refused on the bytes: the tree and every later walk of it recurse per level.
  if (text::json_depth_exceeds(*body, text::kMaxJsonDepth))
    return fail(decode_error(fmt::format("JSON 嵌套层级超过 {}", text::kMaxJsonDepth)));
  TreeBuilder builder(numbers);
  // strict=false: one value is read and whatever follows it is left alone.
  Json::sax_parse(*body, &builder, nlohmann::detail::input_format_t::json, false);
  if (!builder.error().empty()) return fail(decode_error(builder.error()));
  return builder.take();
}

Result<Json> decode_json_object(Request& req, Numbers numbers) {
  auto v = decode_json(req, numbers);
  if (!v) return v;
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return fail(decode_error(fmt::format("cannot unmarshal {} into an object", type_name(*v))));
  return v;
}

Result<std::string> json_string(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(member_type_error(*it, key, "string"));
  return it->get<std::string>();
}

Result<std::int64_t> json_int64(const Json& obj, std::string_view key, std::int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) {
    // is_number_integer is true for unsigned values too. Without this test 9223372036854775808
    // would turn into a negative number in the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail(member_type_error(*it, key, "int64"));
    return it->get<std::int64_t>();
  }
  return fail(member_type_error(*it, key, "int64"));
}

Result<bool> json_bool(const Json& obj, std::string_view key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return fail(member_type_error(*it, key, "bool"));
  return it->get<bool>();
}

bool is_exact_number(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kExactSubtype;
}

std::optional<std::string> number_text(const Json& value) {
  if (is_exact_number(value)) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  // Unsigned goes first because is_number_integer holds for it too; read as signed,
  // 18446744073709551615 would come out as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return fmtx::float_json(value.get<double>());
  return std::nullopt;
}

long query_int(const Request& req, std::string_view name, long fallback) {
  return parse_decimal<long>(req.query(name)).value_or(fallback);
}
std::int64_t query_int64(const Request& req, std::string_view name, std::int64_t fallback) {
  return parse_decimal<std::int64_t>(req.query(name)).value_or(fallback);
}
std::uint64_t query_uint64(const Request& req, std::string_view name, std::uint64_t fallback) {
  return parse_decimal<std::uint64_t>(req.query(name)).value_or(fallback);
}

bool is_upload_path(std::string_view path) {
  return path.ends_with("/sql-file/preview") || path.ends_with("/sql-file/execute") ||
         path.ends_with("/import/csv") || path.ends_with("/import/csv/preview");
}

std::string bearer_token(const Request& req) {
  std::string header = req.headers.get("Authorization");
  std::string_view h = text::trim_space(header);
  if (!h.empty()) {
    // 7 is the length of the scheme word with its space: "Bearer abc" gives "abc". Any other
    // non-empty header is returned whole, and the query parameter is not looked at.
    if (h.size() > 7 && text::starts_with_ci(h, "bearer ")) return std::string(text::trim_space(h.substr(7)));
    return std::string(h);
  }
  return std::string(text::trim_space(req.query("token")));
}

}  // namespace lumio::api
