// A byte source that hands out one byte per read: every boundary a real
// stream may have, for the tests of the stream readers (scripts, CSV).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "db/script_reader.hpp"

namespace lumio::testing {

class Trickle final : public db::ScriptSource {
 public:
  explicit Trickle(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (pos_ >= text_.size() || n == 0) return std::size_t{0};
    *out = text_[pos_++];
    return std::size_t{1};
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace lumio::testing
