#include "http/query.hpp"

#include <limits>

namespace ruk::http {

namespace {

enum class DigitsFault { kNone, kInvalid, kTooLarge };

// The one reading of decimal digits, sign already taken off, that every
// number of a form or header goes through: digits only, at least one, and no
// value above `max`. The first fault met while reading is the one reported.
DigitsFault read_digits(std::string_view digits, std::uint64_t max, std::uint64_t& value) {
  if (digits.empty()) return DigitsFault::kInvalid;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DigitsFault::kInvalid;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return DigitsFault::kTooLarge;
    value = value * 10 + digit;
  }
  return DigitsFault::kNone;
}

// Parses a decimal integer as the platform's integer parser does, with its
// messages; a single leading "+" is allowed, and "-" for signed targets.
json::Status parse_integer(std::string_view text, bool allow_minus, std::uint64_t max_magnitude,
                           std::uint64_t& magnitude, bool& negative) {
  negative = false;
  if (text.empty()) return std::unexpected(json::custom_error("cannot parse integer from empty string"));
  if (text.front() == '+' || (allow_minus && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  switch (read_digits(text, max_magnitude, magnitude)) {
    case DigitsFault::kNone:
      return {};
    case DigitsFault::kInvalid:
      return std::unexpected(json::custom_error("invalid digit found in string"));
    case DigitsFault::kTooLarge:
      break;
  }
  return std::unexpected(json::custom_error(negative ? "number too small to fit in target type"
                                                     : "number too large to fit in target type"));
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  if (read_digits(text, max, value) != DigitsFault::kNone) return std::nullopt;
  return value;
}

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
