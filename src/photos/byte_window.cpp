#include "photos/byte_window.hpp"

#include <limits>

#include "http/query.hpp"

namespace ruk {

namespace {

// A bound of the header: digits with at most one leading "+", nothing above
// what a file size can be.
std::optional<std::uint64_t> number(std::string_view text) {
  return http::parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

ByteWindow byte_window(std::uint64_t size, std::optional<std::string_view> range) {
  ByteWindow w;
  w.size = size;
  if (size == 0) return w;
  const std::uint64_t last_byte = size - 1;
  if (!range || range->size() < 6 || !range->starts_with("bytes=")) {
    w.last = last_byte;
    w.length = size;
    return w;
  }
  w.partial = true;
  std::string_view bounds = range->substr(6);
  auto dash = bounds.find('-');
  std::string_view head = bounds.substr(0, dash);
  std::optional<std::string_view> tail;
  if (dash != std::string_view::npos) tail = bounds.substr(dash + 1);
  std::optional<std::uint64_t> tail_number;
  if (tail) tail_number = number(*tail);
  if (head.empty() && tail_number.has_value()) {
    const std::uint64_t suffix = tail_number.value();
    w.first = suffix < size ? size - suffix : 0;
    w.last = last_byte;
  } else {
    w.first = number(head).value_or(0);
    w.last = tail_number.value_or(last_byte);
  }
  w.first = std::min(w.first, last_byte);
  w.last = std::min(w.last, last_byte);
  // A window that ends before it starts carries the one byte at its start.
  if (w.last < w.first) w.last = w.first;
  w.length = w.last - w.first + 1;
  return w;
}

}  // namespace ruk
