// What the update server sends: the bytes of an answer with a Content-Type,
// read as the update document, and the version and package address in it.
//
// Input: a first line used as the Content-Type value, the rest as the body.
//
// Properties: the decoded body is valid UTF-8 whatever its charset; a version
// text that may name a folder is one harmless path component, and the words
// refusing one never break a log line; a version's numeric parts are those
// that the rule, written out again here from its description, finds; versions
// compare as a total order (each equal to itself, opposite results when
// swapped, transitive over the first three lines of the body); a relative
// package address stays under the update URL's folder.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "reference_text.hpp"
#include "update/body_text.hpp"
#include "update/latest_info.hpp"
#include "update/version.hpp"

namespace {

// Pieces between dots, each trimmed of white space; an optional "+" and then
// one or more ASCII digits whose value fits 64 bits is a part, anything else
// is passed over.
std::vector<std::uint64_t> reference_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = version.find('.', at);
    std::string_view piece = version.substr(at, dot == std::string_view::npos ? dot : dot - at);
    piece = ruk::fuzz::trim_white_space(piece);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
      constexpr std::string_view kMax = "18446744073709551615";
      if (piece.size() < kMax.size() || (piece.size() == kMax.size() && piece <= kMax)) {
        std::uint64_t value = 0;
        for (char c : piece) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        parts.push_back(value);
      }
    }
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

std::strong_ordering reference_order(std::string_view a, std::string_view b) {
  auto x = reference_parts(a), y = reference_parts(b);
  x.resize(std::max(x.size(), y.size()), 0);
  y.resize(x.size(), 0);
  return x <=> y;
}

void check_version(std::string_view version) {
  using ruk::update::compare_versions;
  RUK_FUZZ_CHECK(ruk::update::parse_version_parts(version) == reference_parts(version));
  RUK_FUZZ_CHECK(compare_versions("1.2.2", version) == reference_order("1.2.2", version));
  RUK_FUZZ_CHECK(compare_versions(version, version) == std::strong_ordering::equal);
  auto forward = compare_versions("1.2.2", version);
  auto backward = compare_versions(version, "1.2.2");
  RUK_FUZZ_CHECK((forward < 0) == (backward > 0));
  RUK_FUZZ_CHECK((forward == 0) == (backward == 0));

  auto refusal = ruk::update::version_component_refusal(version);
  if (refusal) {
    RUK_FUZZ_CHECK(refusal->find('\n') == std::string::npos);
    RUK_FUZZ_CHECK(refusal->find('\r') == std::string::npos);
    return;
  }
  RUK_FUZZ_CHECK(!version.empty() && version != "." && version != "..");
  for (unsigned char c : version) RUK_FUZZ_CHECK(c != '/' && c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto newline = bytes.find('\n');
  std::string_view content_type = newline == std::string_view::npos ? std::string_view() : bytes.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);

  std::string text = ruk::update::decode_body_text(body, content_type);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));

  check_version(ruk::text::cut_at_character(text, 64));

  // Three versions, one a line: the order is transitive.
  std::string_view lines = text;
  std::string_view v[3];
  for (auto& one : v) {
    auto end = lines.find('\n');
    one = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  using ruk::update::compare_versions;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        if (compare_versions(v[i], v[j]) <= 0 && compare_versions(v[j], v[k]) <= 0) {
          RUK_FUZZ_CHECK(compare_versions(v[i], v[k]) <= 0);
        }
      }
    }
    RUK_FUZZ_CHECK(compare_versions(v[i], v[(i + 1) % 3]) == reference_order(v[i], v[(i + 1) % 3]));
  }
  if (auto info = ruk::update::parse_latest_info(text)) {
    check_version(info->version);
    for (const auto& [key, entry] : info->platforms.entries) {
      std::string address = ruk::update::resolve_package_url("https://u.test/dir/latest.json", entry.url);
      if (entry.url.find("://") == std::string::npos) {
        RUK_FUZZ_CHECK(address.starts_with("https://u.test/dir/"));
      }
    }
  }
  return 0;
}
