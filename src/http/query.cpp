#include "http/query.hpp"

#include <limits>

namespace ruk::http {

namespace {

// Parses a decimal integer as the platform's integer parser does, with its
// messages; a single leading "+" is allowed, and "-" for signed targets.
json::Status parse_integer(std::string_view text, bool allow_minus, std::uint64_t max_magnitude,
                           std::uint64_t& magnitude, bool& negative) {
  negative = false;
  if (text.empty()) return std::unexpected(json::custom_error("cannot parse integer from empty string"));
  if (text.front() == '+' || (allow_minus && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(json::custom_error("invalid digit found in string"));
  }
  magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(json::custom_error("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (max_magnitude - digit) / 10) {
      return std::unexpected(json::custom_error(negative ? "number too small to fit in target type"
                                                         : "number too large to fit in target type"));
    }
    magnitude = magnitude * 10 + digit;
  }
  return {};
}

}  // namespace

json::Status FormValueReader::read_bool(bool& out) {
  if (value_ == "true") {
    out = true;
  } else if (value_ == "false") {
    out = false;
  } else {
    return std::unexpected(json::custom_error("provided string was not `true` or `false`"));
  }
  return {};
}

json::Status FormValueReader::read_unsigned(std::uint64_t& out, std::uint64_t max,
                                            std::string_view) {
  bool negative = false;
  return parse_integer(value_, false, max, out, negative);
}

json::Status FormValueReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                          std::string_view) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  // Parse against the larger of the two magnitudes, then check the sign's bound.
  auto st = parse_integer(value_, true, static_cast<std::uint64_t>(max) + 1, magnitude, negative);
  if (!st) return st;
  if (negative) {
    // -(min + 1) + 1 is the largest magnitude a negative value may have.
    const std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (magnitude > limit) {
      return std::unexpected(json::custom_error("number too small to fit in target type"));
    }
    out = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<std::uint64_t>(max)) {
      return std::unexpected(json::custom_error("number too large to fit in target type"));
    }
    out = static_cast<std::int64_t>(magnitude);
  }
  return {};
}

json::Status FormValueReader::read_float(double& out, std::string_view) {
  try {
    std::size_t used = 0;
    out = std::stod(value_, &used);
    if (used == value_.size() && !value_.empty()) return {};
  } catch (...) {
  }
  return std::unexpected(json::custom_error("invalid float literal"));
}

json::Status FormValueReader::read_string(std::string& out, std::string_view) {
  out = value_;
  return {};
}

FormReader::FormReader(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs_.emplace_back(form_decode(name), form_decode(value));
  }
}

}  // namespace ruk::http
