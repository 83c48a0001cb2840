/*
 * Turns an export's file name and format into download header values. The name is first cut to the
 * byte limit, then written twice: as a plain ASCII fallback and percent-encoded in full. The
 * functions share no state, and create_export reports a name cut by the same function, so it
 * matches the header.
 */
#include "api/export_tickets.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

namespace lumio::api {

std::string cap_file_name(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  static constexpr std::string_view kEllipsis = "…";
  static constexpr std::size_t kMaxExtensionBytes = 16;
  std::string_view extension;
  // A leading dot does not count, so ".profile" has no extension.
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                         name.size() - dot <= kMaxExtensionBytes)
    extension = name.substr(dot);
  // With ".csv" this is 200 - 3 - 4 = 193; the name is longer than 200 bytes, so name[keep]
  // exists.
  std::size_t keep = kMaxFileNameBytes - kEllipsis.size() - extension.size();
  // Back to the start of a character, never into the middle of one.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out(name.substr(0, keep));
  out += kEllipsis;
  out += extension;
  return out;
}

std::string content_disposition(std::string_view full_name) {
  const std::string capped = cap_file_name(full_name);
  const std::string_view name = capped;
  std::string fallback;
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t cp = text::decode_utf8(name, i);
    // One "_" per decoded character; a line break is replaced too, so it cannot split the header.
    if (cp < 0x20 || cp > 0x7E || cp == '"' || cp == '\\')
      fallback += '_';
    else
      fallback += static_cast<char>(cp);
  }
  // Trimmed only for the test: "报表" gives "__" and becomes "export", while "表.csv" stays "_.csv".
  std::string_view core = fallback;
  while (!core.empty() && core.front() == '_') core.remove_prefix(1);
  while (!core.empty() && core.back() == '_') core.remove_suffix(1);
  if (text::trim_space(core).empty()) fallback = "export";

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : name) {
    // Where char is signed, a byte above 0x7F would otherwise give kHex a negative index.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  // The fallback holds only printable ASCII without quotes or backslashes,
  // so it needs no escapes inside its quotes.
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// Matches exactly, so "CSV" gets text/plain.
std::string export_content_type(std::string_view format) {
  if (format == "csv") return "text/csv; charset=utf-8";
  if (format == "sql") return "application/sql; charset=utf-8";
  if (format == "json") return "application/json; charset=utf-8";
  return "text/plain; charset=utf-8";
}

}  // namespace lumio::api
