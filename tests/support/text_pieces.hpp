#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/json/text_reader.hpp"

namespace ruk::test {

// A text handed to the JSON reader `step` bytes at a time, as a large file
// is read, so that a piece may end anywhere in a value.
class TextPieces final : public json::TextSource {
 public:
  TextPieces(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  std::size_t read(char* into, std::size_t max) override {
    const std::size_t n = std::min({max, step_, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

}  // namespace ruk::test
