// The multipart/form-data reader on arbitrary upload bodies: no crash, the
// kept file never exceeds its cap, and the outcome is the same however the
// body is cut into pieces (it arrives from the socket in pieces of any size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/multipart.hpp"

namespace {

using lumio::api::MultipartReader;

constexpr std::int64_t kKeep = 64;

// "ok" and the form's contents, or the error, as one comparable text.
std::string outcome(std::string_view boundary, std::string_view body, std::size_t piece) {
  MultipartReader reader(boundary, "file", kKeep);
  std::string failed;
  for (std::size_t i = 0; i < body.size() && failed.empty(); i += piece) {
    if (auto st = reader.feed(body.substr(i, piece)); !st) failed = st.error().message();
  }
  if (!failed.empty()) return failed;
  auto form = reader.finish();
  if (!form) return form.error().message();
  std::string out = "ok";
  for (const auto& [name, value] : form->values) out += "\n" + name + "=" + value;
  if (form->file) {
    if (static_cast<std::int64_t>(form->file->data.size()) > kKeep) std::abort();
    if (form->file->size < static_cast<std::int64_t>(form->file->data.size())) std::abort();
    out += "\nfile " + form->file->filename + " " + std::to_string(form->file->size) + " " + form->file->data;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: piece size; then the Content-Type line; then the body.
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = lumio::api::multipart_boundary(in.substr(0, nl));
  if (!boundary) return 0;
  std::string_view body = in.substr(nl + 1);

  std::string whole = outcome(*boundary, body, body.size() + 1);
  std::string pieces = outcome(*boundary, body, piece);
  if (whole != pieces) std::abort();
  return 0;
}
