// What the update server sends: the bytes of an answer with a Content-Type,
// read as the update document, and the version and package address in it.
//
// Input: a first line used as the Content-Type value, the rest as the body.
//
// Properties: the decoded body is valid UTF-8 whatever its charset; a version
// text that may name a folder is one harmless path component, and the words
// refusing one never break a log line; versions compare as a total order
// (each equal to itself, opposite results when swapped); a relative package
// address stays under the update URL's folder.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "update/body_text.hpp"
#include "update/latest_info.hpp"
#include "update/version.hpp"

namespace {

void check_version(std::string_view version) {
  using ruk::update::compare_versions;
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

  check_version(text.substr(0, 64));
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
