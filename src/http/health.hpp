/*
 * Declares the two JSON answers, their handlers, and the traits that tie each struct member to its
 * key in the document.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json/record.hpp"
#include "core/state.hpp"
#include "http/message.hpp"

namespace ruk {

inline constexpr std::string_view kServerVersion = "1.2.2";

// The defaults are the whole healthy answer: handle_health sends a fresh HealthStatus as it is,
// and reports trouble as plain text instead.
struct HealthStatus {
  std::string status = "ok";
  std::string version = std::string(kServerVersion);
  bool serverSideVariants = true;
};

// The part of the configuration that clients may read.
struct PublicConfig {
  // handle_public_config fills this struct by position, so a change of member order must be made
  // in its initializer too.
  std::string bindHost;
  std::uint16_t port = 0;
  std::vector<DirectoryConfig> photoDirectories;
  BackupConfig backup;
  LimitConfig limits;
};

http::Response handle_health(const PhotoServerState& state, const http::Request& request);
http::Response handle_public_config(const PhotoServerState& state, const http::Request& request);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<HealthStatus> {
  static constexpr std::string_view name = "HealthStatus";
  // The key is a string of its own, so renaming a C++ member leaves the JSON that clients see
  // unchanged.
  static constexpr auto fields = std::make_tuple(
      field("status", &HealthStatus::status), field("version", &HealthStatus::version),
      field("serverSideVariants", &HealthStatus::serverSideVariants));
};

template <>
struct RecordTraits<PublicConfig> {
  static constexpr std::string_view name = "PublicConfig";
  static constexpr auto fields = std::make_tuple(
      field("bindHost", &PublicConfig::bindHost), field("port", &PublicConfig::port),
      field("photoDirectories", &PublicConfig::photoDirectories),
      field("backup", &PublicConfig::backup), field("limits", &PublicConfig::limits));
};

}  // namespace ruk::json
