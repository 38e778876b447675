#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace ruk::update {

// One package entry of the update document.
struct LatestPlatform {
  std::string url;
  std::optional<std::string> sha256;
};

// The document's `platforms` object: platform key to entry. A key given twice
// keeps the later entry.
struct PlatformEntries {
  std::map<std::string, LatestPlatform, std::less<>> entries;
};

// The update document the update server publishes.
struct LatestInfo {
  std::string version;
  std::optional<std::string> notes;
  PlatformEntries platforms;
};

// Reads the document; only white space may follow it. The error is the JSON
// reader's message.
json::Parsed<LatestInfo> parse_latest_info(std::string_view text);

// The address of a package: the entry's url when it is absolute (holds
// "://"), else that url taken relative to the folder of the update URL.
std::string resolve_package_url(std::string_view update_url, std::string_view entry_url);

}  // namespace ruk::update

namespace ruk::json {

inline std::string no_package_url() { return {}; }
inline update::PlatformEntries no_platform_entries() { return {}; }

template <>
struct RecordTraits<update::LatestPlatform> {
  static constexpr std::string_view name = "LatestPlatform";
  static constexpr auto fields =
      std::make_tuple(field("url", &update::LatestPlatform::url, &no_package_url),
                      field("sha256", &update::LatestPlatform::sha256));
};

template <>
struct Codec<update::PlatformEntries> {
  template <class R>
  static Status read(R& r, update::PlatformEntries& out) {
    out.entries.clear();
    return r.read_map("a map", [&](auto& access) -> Status {
      PathTracker* path = path_tracker(access.reader());
      std::string key;
      while (true) {
        auto has = access.next_key(key);
        if (!has) return std::unexpected(has.error());
        if (!*has) return {};
        if (auto st = access.before_value(); !st) return st;
        update::LatestPlatform entry;
        auto st = read_within(path, std::string_view(key), [&] {
          return Codec<update::LatestPlatform>::read(access.reader(), entry);
        });
        if (!st) return st;
        out.entries.insert_or_assign(key, std::move(entry));
      }
    });
  }
  static void write(Writer& w, const update::PlatformEntries& v) {
    w.begin_object();
    for (const auto& [key, entry] : v.entries) {
      w.key(key);
      Codec<update::LatestPlatform>::write(w, entry);
    }
    w.end_object();
  }
};

template <>
struct RecordTraits<update::LatestInfo> {
  static constexpr std::string_view name = "LatestInfo";
  static constexpr auto fields = std::make_tuple(
      field("version", &update::LatestInfo::version), field("notes", &update::LatestInfo::notes),
      field("platforms", &update::LatestInfo::platforms, &no_platform_entries));
};

}  // namespace ruk::json
