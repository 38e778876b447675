/*
 * Reads dotted version texts as lists of numbers to order them, and separately refuses texts unfit
 * to name a folder. Nothing here keeps state, and malformed pieces only shorten the list.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace ruk::update {

std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = version.find('.');
    std::string_view piece = text::trim_unicode_whitespace(version.substr(0, dot));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    bool number = !piece.empty();
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
      // still fits, 6 does not.
      if (value > (UINT64_MAX - digit) / 10) {
        number = false;
        break;
      }
      value = value * 10 + digit;
    }
    // A dropped piece leaves no gap: "1.x.3" gives {1, 3}.
    if (number) parts.push_back(value);
    // Without this stop, npos + 1 would wrap to 0 and the last piece repeat forever.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view current, std::string_view latest) {
  auto a = parse_version_parts(current);
  auto b = parse_version_parts(latest);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // So "1.2" equals "1.2.0", while "1.10" is above "1.9".
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::optional<std::string> version_component_refusal(std::string_view version) {
  bool refused = version.empty() || version == "." || version == "..";
  // Unsigned, or UTF-8 bytes from 0x80 up could be negative and pass for control characters.
  for (unsigned char c : version) refused = refused || c == '/' || c < 0x20 || c == 0x7F;
  if (!refused) return std::nullopt;
  // The text is shown quoted, with control characters spelled out, so that
  // the log line that reports it stays one line and says what was sent.
  std::string shown = "\"";
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7F) {
      shown += fmt::format("\\u{{{:x}}}", c);
    } else if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  shown += '"';
  return "latest.json 版本号不能用作目录名: " + shown;
}

}  // namespace ruk::update
