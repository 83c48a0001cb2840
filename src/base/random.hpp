// Cryptographic random bytes and URL-safe Base64 (no padding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::rnd {

Result<std::string> bytes(std::size_t n);
std::string base64url(std::string_view data);
// Decodes unpadded (or padded) URL-safe Base64; nothing when malformed.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace lumio::rnd
