// The RESP reader on arbitrary bytes from a Redis server: no crash, no
// unbounded memory, and the same replies whether the bytes arrive at once or
// split at any point (the reader resumes mid-reply on a real connection).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp.hpp"
#include "redis/value.hpp"

namespace {

using lumio::redis::Limits;
using lumio::redis::Parser;

// Small limits so that the fuzzer reaches every limit check quickly; the
// checks are the same code whatever the numbers.
Limits small_limits() {
  Limits l;
  l.max_bulk = 4096;
  l.max_line = 1024;
  l.max_aggregate = 512;
  l.max_depth = 8;
  l.max_reply_bytes = 1 << 16;
  return l;
}

// Drains every reply the parser can give now; an error ends the stream.
bool drain(Parser& p, std::vector<std::string>& out) {
  for (;;) {
    auto r = p.next();
    if (!r) {
      out.push_back("error: " + r.error().message());
      return false;
    }
    if (!*r) return true;
    out.push_back(lumio::redis::describe(**r));
  }
}

std::vector<std::string> parse(std::string_view bytes, std::size_t split, const Limits& limits) {
  Parser p(limits);
  std::vector<std::string> out;
  p.feed(bytes.substr(0, split));
  if (!drain(p, out)) return out;
  p.feed(bytes.substr(split));
  drain(p, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool small = (data[0] & 1) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  const Limits limits = small ? small_limits() : Limits{};

  auto whole = parse(bytes, bytes.size(), limits);
  auto pieces = parse(bytes, split, limits);
  if (whole != pieces) std::abort();
  return 0;
}
