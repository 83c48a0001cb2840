// The query endpoint's answer for a statement that returns rows, written as
// text in order, so that rows can leave for the client while later ones are
// still being read: the bytes are exactly those of ok(Json(result)) for the
// same QueryResult ("rows" comes before "affected", "duration_ms",
// "truncated" and "statement", so nothing after a row depends on a later one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value.hpp"

namespace lumio::api {

class QueryAnswer {
 public:
  // Starts with the envelope, "kind" and "columns", and opens "rows".
  QueryAnswer(const std::vector<std::string>& columns, const std::vector<std::string>& column_types);
  // Appends one row (values as normalize_value leaves them).
  void add_row(const std::vector<sql::Value>& row);
  // Closes "rows" and appends the members after it and the closing braces.
  void finish(std::int64_t affected, std::int64_t duration_ms, bool truncated, std::string_view statement);
  // The text not yet taken; the caller clears it once sent.
  std::string& text() { return text_; }

 private:
  std::string text_;
  bool first_row_ = true;
};

}  // namespace lumio::api
