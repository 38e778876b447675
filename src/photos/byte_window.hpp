#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ruk {

// The bytes of a file that one answer carries.
struct ByteWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t size = 0;
  std::uint64_t length = 0;
  bool partial = false;
};

// The window for a file of `size` bytes and an optional "range" header value.
// No range is ever refused: positions are clamped to the file.
ByteWindow byte_window(std::uint64_t size, std::optional<std::string_view> range);

}  // namespace ruk
