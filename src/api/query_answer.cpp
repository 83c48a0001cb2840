/*
 * Writes the success envelope by appending text instead of building a JSON tree. The constructor
 * leaves the rows array open, add_row extends it, and finish closes it along with the envelope, so
 * finish must come once, after the last row. The text may be emptied between calls, because the
 * separating comma depends on a flag and not on what the buffer holds.
 */
#include "api/query_answer.hpp"

#include <nlohmann/json.hpp>

#include "db/exec.hpp"

namespace lumio::api {

namespace {

// A JSON string or array as the envelope writes it (api::envelope).
template <class T>
void append_json(std::string& out, const T& value) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw halfway through the
  // answer.
  out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

QueryAnswer::QueryAnswer(const std::vector<std::string>& columns, const std::vector<std::string>& column_types) {
  text_ = R"({"code":0,"message":"ok","data":{"kind":"rows","columns":)";
  if (columns.empty()) text_ += "[]";
  else append_json(text_, columns);
  text_ += R"(,"column_types":)";
  if (column_types.empty()) text_ += "[]";
  else append_json(text_, column_types);
  text_ += R"(,"rows":[)";
}

void QueryAnswer::add_row(const std::vector<sql::Value>& row) {
  if (!first_row_) text_ += ',';
  first_row_ = false;
  db::append_row_json(text_, row);
}

void QueryAnswer::finish(std::int64_t affected, std::int64_t duration_ms, bool truncated,
                         std::string_view statement) {
  text_ += R"(],"affected":)";
  text_ += std::to_string(affected);
  text_ += R"(,"duration_ms":)";
  text_ += std::to_string(duration_ms);
  text_ += truncated ? R"(,"truncated":true,"statement":)" : R"(,"truncated":false,"statement":)";
  append_json(text_, std::string(statement));
  text_ += "}}";
}

}  // namespace lumio::api
