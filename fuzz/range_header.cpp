// The "range" header of photo downloads against files of any size.
//
// Input: byte 0 a shift, 8 bytes of size (shifted right, so that small sizes
// are common), then the header value.
//
// Properties: the window lies inside the file (first <= last < size) and
// carries last - first + 1 bytes; an empty file gives an empty window; only a
// "bytes=" value makes a partial answer; a well-formed "bytes=a-b" inside the
// file is served exactly, and "bytes=-n" gives the last n bytes.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "photos/byte_window.hpp"

namespace {

std::optional<std::uint64_t> plain_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void check(std::uint64_t size, std::optional<std::string_view> range) {
  ruk::ByteWindow w = ruk::byte_window(size, range);
  RUK_FUZZ_CHECK(w.size == size);
  if (size == 0) {
    RUK_FUZZ_CHECK(w.length == 0 && w.first == 0 && w.last == 0 && !w.partial);
    return;
  }
  RUK_FUZZ_CHECK(w.first <= w.last);
  RUK_FUZZ_CHECK(w.last < size);
  RUK_FUZZ_CHECK(w.length == w.last - w.first + 1);
  const bool ranged = range && range->starts_with("bytes=");
  RUK_FUZZ_CHECK(w.partial == ranged);
  if (!ranged) {
    RUK_FUZZ_CHECK(w.first == 0 && w.last == size - 1);
    return;
  }
  std::string_view bounds = range->substr(6);
  auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return;
  auto a = plain_number(bounds.substr(0, dash));
  auto b = plain_number(bounds.substr(dash + 1));
  if (a && b && *a <= *b && *b < size) RUK_FUZZ_CHECK(w.first == *a && w.last == *b);
  if (a && !b && dash + 1 == bounds.size() && *a < size) {
    RUK_FUZZ_CHECK(w.first == *a && w.last == size - 1);
  }
  if (dash == 0 && b && *b > 0) {
    RUK_FUZZ_CHECK(w.last == size - 1);
    RUK_FUZZ_CHECK(w.length == std::min(*b, size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  unsigned shift = in.byte() % 64;
  std::uint64_t file_size = in.u64() >> shift;
  std::string_view range = in.rest();
  check(file_size, range);
  check(file_size, std::nullopt);
  check(0, range);
  check(1, range);
  check(~std::uint64_t{0}, range);
  return 0;
}
