#pragma once

// Plain second readings of the text rules that several inputs share, written
// from the rules themselves and not from the server's helpers, so that a
// target can hold the server's answer against them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ruk::fuzz {

// One decoded character of valid UTF-8 and its length in bytes; none at an
// invalid or cut sequence.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

inline std::optional<Decoded> decode_one(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > s.size()) return std::nullopt;
  char32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code, length};
}

// The characters with the Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Valid UTF-8 with its white space removed at both ends.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // From the front: decode forward.
  while (begin < end) {
    auto d = decode_one(s, begin);
    if (!d || !is_white_space(d->code)) break;
    begin += d->length;
  }
  // From the back: find the start of the last character.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decode_one(s, start);
    if (!d || start + d->length != end || !is_white_space(d->code)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ruk::fuzz
