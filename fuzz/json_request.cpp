// Decoding of JSON request bodies, the nesting cap included: any body gives
// a tree or a client error, and an accepted tree is never nested deeper
// than the cap (every later walk of it recurses per level).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/http.hpp"
#include "api/response.hpp"
#include "base/text.hpp"

namespace {

using lumio::api::Json;

std::size_t depth(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

void walk_numbers(const Json& v) {
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) walk_numbers(item);
    return;
  }
  (void)lumio::api::number_text(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto numbers = (data[0] & 1) ? lumio::api::Numbers::Exact : lumio::api::Numbers::Native;
  const bool object = (data[0] & 2) != 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  lumio::api::Request req;
  req.set_body(body);
  auto v = object ? lumio::api::decode_json_object(req, numbers) : lumio::api::decode_json(req, numbers);
  if (!v) return 0;
  if (depth(*v) > lumio::text::kMaxJsonDepth) std::abort();
  walk_numbers(*v);
  if (v->is_object()) {
    (void)lumio::api::json_string(*v, "name");
    (void)lumio::api::json_int64(*v, "max_rows");
    (void)lumio::api::json_bool(*v, "force");
  }
  return 0;
}
