/*
 * Defines the configuration as plain nested structs and, beside them, the tables that map each
 * struct to its JSON keys. The member initializers are the defaults of a fresh configuration; some
 * table entries also name a function that supplies the value when a stored document lacks the key.
 * A member added to a struct needs an entry in its table as well, or the JSON form will not carry
 * it. normalize_config is a separate step that works on a filled struct.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace ruk {

// One entry of the photo or backup directory list; both lists share this type.
struct DirectoryConfig {
  std::string id;
  // Free text as far as the type is concerned: normalize_config rewrites aliases to the canonical
  // kind but lets unknown words stand.
  std::string dirType;
  std::string path;
  bool current = false;
  std::string createdAt;

  // Compares every member, createdAt included, so two entries for the same path can still differ.
  bool operator==(const DirectoryConfig&) const = default;
};

struct BackupConfig {
  bool enabled = false;
  // The default is already in canonical form, so normalize_backup_types leaves it unchanged.
  std::vector<std::string> types{"photo"};
  std::string time = "12:00";
  bool shutdownAfterFinished = false;

  bool operator==(const BackupConfig&) const = default;
};

// Both counts are 8-bit, so no value above 255 can be held.
struct LimitConfig {
  std::uint8_t transferConcurrency = 3;
  std::uint8_t imageWorkerConcurrency = 2;

  bool operator==(const LimitConfig&) const = default;
};

struct UpdateConfig {
  bool enabled = true;
  // Evaluated for each new object that is not given a URL, by the function defined in config.cpp.
  std::string updateUrl = default_update_url();
  // In hours; normalize_config turns 0 into 24, so a zero survives only until that step.
  std::uint64_t checkIntervalHours = 24;

  // A named function rather than a value, because the constexpr field table below can hold a
  // function's address but not an object whose string is built at run time.
  static UpdateConfig make_default() { return UpdateConfig{}; }
  // An HTTPS URL on the update host chosen at build time.
  static std::string default_update_url();
  bool operator==(const UpdateConfig&) const = default;
};

// Off by default, with 72 hours (three days) as the span to keep once enabled.
struct CleanupConfig {
  bool enabled = false;
  std::uint64_t keepHours = 72;
  std::uint32_t hour = 2;

  static CleanupConfig make_default() { return CleanupConfig{}; }
  bool operator==(const CleanupConfig&) const = default;
};

// A section of its own, with its own fallback function, apart from the 8-bit counts in
// LimitConfig.
struct ConcurrencyConfig {
  std::uint64_t maxUploadConcurrency = 8;

  static ConcurrencyConfig make_default() { return ConcurrencyConfig{}; }
  bool operator==(const ConcurrencyConfig&) const = default;
};

// The root of the document. Equality runs through all the nested sections, and the directory lists
// compare in order, so reordering entries makes two configurations unequal.
struct PhotoServerConfig {
  std::string bindHost = "0.0.0.0";
  std::uint16_t port = 18765;
  std::string accessToken;
  std::vector<DirectoryConfig> photoDirectories;
  std::vector<DirectoryConfig> backupDirectories;
  BackupConfig backup;
  LimitConfig limits;
  UpdateConfig update;
  CleanupConfig cleanup;
  ConcurrencyConfig concurrency;
  // True in a configuration made from defaults but false when read from a document without the
  // key; the table entry below supplies that second value.
  bool updateDefaultOnMigrated = true;

  static PhotoServerConfig make_default() { return PhotoServerConfig{}; }
  bool operator==(const PhotoServerConfig&) const = default;
};

// Directory kinds: "photo", "display" and "selected".
std::optional<std::string> normalize_directory_type(std::string_view text);
bool same_directory_type(std::string_view a, std::string_view b);
std::vector<std::string> normalize_backup_types(const std::vector<std::string>& types);
// Takes its argument by value and returns the changed copy, so the caller's configuration is
// altered only if the result is assigned back.
PhotoServerConfig normalize_config(PhotoServerConfig config);
// The label that messages use for a kind ("拍照", "展厅", "选片").
std::string_view directory_kind_label(std::string_view kind);

}  // namespace ruk

namespace ruk::json {

// The quoted names are the keys of the stored document; renaming one would leave values in
// existing files unmatched.
template <>
struct RecordTraits<DirectoryConfig> {
  static constexpr std::string_view name = "DirectoryConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &DirectoryConfig::id), field("dirType", &DirectoryConfig::dirType),
      field("path", &DirectoryConfig::path), field("current", &DirectoryConfig::current),
      field("createdAt", &DirectoryConfig::createdAt));
};

template <>
struct RecordTraits<BackupConfig> {
  static constexpr std::string_view name = "BackupConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &BackupConfig::enabled), field("types", &BackupConfig::types),
      field("time", &BackupConfig::time),
      field("shutdownAfterFinished", &BackupConfig::shutdownAfterFinished));
};

template <>
struct RecordTraits<LimitConfig> {
  static constexpr std::string_view name = "LimitConfig";
  static constexpr auto fields =
      std::make_tuple(field("transferConcurrency", &LimitConfig::transferConcurrency),
                      field("imageWorkerConcurrency", &LimitConfig::imageWorkerConcurrency));
};

template <>
struct RecordTraits<UpdateConfig> {
  static constexpr std::string_view name = "UpdateConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &UpdateConfig::enabled), field("updateUrl", &UpdateConfig::updateUrl),
      field("checkIntervalHours", &UpdateConfig::checkIntervalHours));
};

template <>
struct RecordTraits<CleanupConfig> {
  static constexpr std::string_view name = "CleanupConfig";
  static constexpr auto fields = std::make_tuple(field("enabled", &CleanupConfig::enabled),
                                                 field("keepHours", &CleanupConfig::keepHours),
                                                 field("hour", &CleanupConfig::hour));
};

template <>
struct RecordTraits<ConcurrencyConfig> {
  static constexpr std::string_view name = "ConcurrencyConfig";
  static constexpr auto fields =
      std::make_tuple(field("maxUploadConcurrency", &ConcurrencyConfig::maxUploadConcurrency));
};

// A stored document without `updateDefaultOnMigrated` has not been through the
// one-time update-default step yet, unlike a configuration made from defaults.
inline bool not_yet_migrated() { return false; }

// The last four entries carry a function for a missing key. For the three sections it gives the
// same defaults as a new object; for updateDefaultOnMigrated it deliberately gives the opposite of
// the member's initializer.
template <>
struct RecordTraits<PhotoServerConfig> {
  static constexpr std::string_view name = "PhotoServerConfig";
  static constexpr auto fields = std::make_tuple(
      field("bindHost", &PhotoServerConfig::bindHost), field("port", &PhotoServerConfig::port),
      field("accessToken", &PhotoServerConfig::accessToken),
      field("photoDirectories", &PhotoServerConfig::photoDirectories),
      field("backupDirectories", &PhotoServerConfig::backupDirectories),
      field("backup", &PhotoServerConfig::backup), field("limits", &PhotoServerConfig::limits),
      field("update", &PhotoServerConfig::update, &UpdateConfig::make_default),
      field("cleanup", &PhotoServerConfig::cleanup, &CleanupConfig::make_default),
      field("concurrency", &PhotoServerConfig::concurrency, &ConcurrencyConfig::make_default),
      field("updateDefaultOnMigrated", &PhotoServerConfig::updateDefaultOnMigrated,
            &not_yet_migrated));
};

}  // namespace ruk::json
