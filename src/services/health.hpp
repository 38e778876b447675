/*
 * Declares the health and public configuration answers along with the handlers for them. Each
 * answer is a plain struct, and its RecordTraits specialisation pairs JSON keys with member
 * pointers. The health handler also takes a callable check, so the caller supplies the way a
 * running migration is detected.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "core/version.hpp"
#include "http/message.hpp"

namespace ruk {

struct HealthStatus {
  std::string status = "ok";
  std::string version = std::string(kServerVersion);
  bool serverSideVariants = true;
};

// The part of the configuration that clients may read.
struct PublicConfig {
  std::string bindHost;
  std::uint16_t port = 0;
  std::vector<DirectoryConfig> photoDirectories;
  BackupConfig backup;
  LimitConfig limits;
};

// Whether a directory migration runs, which the backup records tell; while
// one does, the health answer is 503.
using MigrationCheck = std::function<Result<bool>(const std::filesystem::path& data_dir)>;

// An empty std::function throws std::bad_function_call when called, so the check passed here needs
// a target.
http::Response handle_health(const PhotoServerState& state, const http::Request& request,
                             const MigrationCheck& migration_running);
http::Response handle_public_config(const PhotoServerState& state, const http::Request& request);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<HealthStatus> {
  static constexpr std::string_view name = "HealthStatus";
  static constexpr auto fields = std::make_tuple(
      field("status", &HealthStatus::status), field("version", &HealthStatus::version),
      field("serverSideVariants", &HealthStatus::serverSideVariants));
};

template <>
struct RecordTraits<PublicConfig> {
  static constexpr std::string_view name = "PublicConfig";
  // The keys are written out apart from the members, so renaming a member leaves its JSON key as
  // it was, and a new member is not listed until it gets a field here.
  static constexpr auto fields = std::make_tuple(
      field("bindHost", &PublicConfig::bindHost), field("port", &PublicConfig::port),
      field("photoDirectories", &PublicConfig::photoDirectories),
      field("backup", &PublicConfig::backup), field("limits", &PublicConfig::limits));
};

}  // namespace ruk::json
