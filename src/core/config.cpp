/*
 * Brings configuration values to the forms the rest of the code compares against. The aliases of a
 * directory kind are folded into one canonical word by a single function, on which the comparison,
 * the backup list and the whole-configuration pass all rely.
 */
#include "core/config.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"

#ifndef RUK_UPDATE_HOST
#define RUK_UPDATE_HOST "updates.ruk-photo.invalid"
#endif

namespace ruk {

std::string UpdateConfig::default_update_url() {
  return std::string("https://") + RUK_UPDATE_HOST + "/updater/photo-server/latest.json";
}

std::optional<std::string> normalize_directory_type(std::string_view text) {
  // Only the surrounding white space is forgiven; the match is case-sensitive, so " raw " gives
  // "photo" but "RAW" gives nothing.
  std::string_view t = text::trim_unicode_whitespace(text);
  if (t == "photo" || t == "raw" || t == "拍照") return "photo";
  if (t == "display" || t == "gallery" || t == "展厅") return "display";
  if (t == "selected" || t == "selection" || t == "选片") return "selected";
  return std::nullopt;
}

bool same_directory_type(std::string_view a, std::string_view b) {
  auto ka = normalize_directory_type(a);
  auto kb = normalize_directory_type(b);
  if (ka && kb) return *ka == *kb;
  // Two unrecognized texts count as the same kind, whatever they say; a recognized one never
  // equals an unrecognized one.
  return !ka && !kb;
}

std::vector<std::string> normalize_backup_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) {
    auto kind = normalize_directory_type(t);
    // Keeps first-seen order: {"raw", "photo", "x", "gallery"} becomes {"photo", "display"}.
    if (kind && std::find(out.begin(), out.end(), *kind) == out.end()) out.push_back(*kind);
  }
  return out;
}

PhotoServerConfig normalize_config(PhotoServerConfig config) {
  for (auto* list : {&config.photoDirectories, &config.backupDirectories}) {
    for (auto& dir : *list) {
      // An unrecognized kind stays as written, so the entry is not lost.
      if (auto kind = normalize_directory_type(dir.dirType)) dir.dirType = *kind;
    }
  }
  config.backup.types = normalize_backup_types(config.backup.types);
  if (config.update.checkIntervalHours == 0) config.update.checkIntervalHours = 24;
  return config;
}

std::string_view directory_kind_label(std::string_view kind) {
  if (kind == "photo") return "拍照";
  if (kind == "display") return "展厅";
  if (kind == "selected") return "选片";
  // An unknown kind is returned as a view of the caller's own text, which must outlive the result.
  return kind;
}

}  // namespace ruk
