/*
 * Words the errors of JSON reading and renders them for people. A caller first turns the value it
 * met into a phrase with one of the unexpected_ functions, then passes that phrase, with what was
 * wanted, to invalid_type or invalid_value. Errors built here carry a message only; position and
 * path are added to the text when they have been set. Strings are quoted with escapes and floats
 * written without an exponent on their way into a phrase.
 */
#include "core/json/error.hpp"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace ruk::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::to_string_with_path() const {
  return path.empty() ? to_string() : path + ": " + to_string();
}

namespace {

// Code points that a debug-quoted text shows as an escape rather than as
// themselves: controls, combining marks and invisible format characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as U+FFFD, one byte each.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well as the byte's form, so `at` may be used only for a byte that `cont`
  // has accepted.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // Lead bytes c0 and c1 could only spell ASCII in two bytes, so they are left out. For c3 a9 the
  // result is (3 << 6) | 0x29 = 0xe9.
  if (b0 >= 0xc2 && b0 < 0xe0 && cont(1)) {
    char32_t c = ((b0 & 0x1f) << 6) | at(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0f) << 12) | (at(1) << 6) | at(2);
    // Refuses values that fit in fewer bytes, and the surrogates. What is refused falls through to
    // the replacement at the end.
    if (c >= 0x800 && (c < 0xd800 || c > 0xdfff)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The upper bound is needed because lead byte f4 can reach 0x13ffff.
    if (c >= 0x10000 && c <= 0x10ffff) {
      i += 4;
      return c;
    }
  }
  // Moves on by one byte only, so a valid character right after a bad byte is still decoded.
  i += 1;
  return 0xfffd;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = decode_utf8(s, i);
    switch (c) {
      // `continue` here belongs to the for loop, so the general case below the switch is skipped.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      // Copies the source bytes from `start`, since decoding has already moved `i` past them.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string unexpected_null() { return "null"; }
std::string unexpected_bool(bool value) { return fmt::format("boolean `{}`", value); }
std::string unexpected_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_float(double value) {
  return fmt::format("floating point `{}`", float_text(value));
}
std::string unexpected_string(std::string_view value) { return "string " + debug_quote(value); }
std::string unexpected_sequence() { return "sequence"; }
std::string unexpected_map() { return "map"; }

// Both arguments are finished phrases: unexpected_unsigned(5) and "a string" give "invalid type:
// integer `5`, expected a string".
Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}
Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}
Error duplicate_field(std::string_view name) {
  return Error{fmt::format("duplicate field `{}`", name)};
}
Error custom_error(std::string message) { return Error{std::move(message)}; }

std::string float_text(double value) {
  // NaN alone differs from itself. It and the infinities leave here, because the parsing below
  // relies on digits and an exponent.
  if (value != value) return "NaN";
  if (value == 1.0 / 0.0) return "inf";
  if (value == -1.0 / 0.0) return "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // which fit easily in the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  // The sign is set aside so that only digits are gathered; negative zero still ends as "-0.0".
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits += ch;
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // digits = d0 d1 d2 ..., value = d0.d1d2... * 10^exponent
  std::string out = negative ? "-" : "";
  int point = exponent + 1;  // digits before the decimal point
  // 0.00125 is 1.25e-03: digits 125 and point -2, so two zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 is 1.5e+03: digits 15 and point 4, so two zeros are added, then ".0" to keep it looking
    // like a float.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 is 1.25e+01: point 2 splits the digits 125 into 12 and 5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace ruk::json
