/*
 * Reads the update document from JSON and turns a package entry's address into a full one.
 */
#include "update/latest_info.hpp"

#include "core/text/utf8.hpp"

namespace ruk::update {

json::Parsed<LatestInfo> parse_latest_info(std::string_view text) {
  return json::read_text<LatestInfo>(text);
}

std::string resolve_package_url(std::string_view update_url, std::string_view entry_url) {
  if (entry_url.find("://") != std::string_view::npos) return std::string(entry_url);
  std::string_view base = text::trim_unicode_whitespace(update_url);
  // For "base/app/latest.json" and "/pkg.zip" this yields "base/app/pkg.zip": a leading slash does
  // not mean the server's root.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(0, slash);
    while (base.ends_with('/')) base.remove_suffix(1);
  }
  while (entry_url.starts_with('/')) entry_url.remove_prefix(1);
  std::string address(base);
  address += '/';
  address += entry_url;
  return address;
}

}  // namespace ruk::update
