#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "update/update_state.hpp"

namespace ruk::update {

// The pending package as it lies on disk.
struct CachePackage {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string version;
};

// The update status document; its keys are declared in byte order.
struct UpdateStatus {
  std::optional<CachePackage> cachePackage;
  std::string currentVersion;
  std::optional<std::string> latestVersion;
  std::optional<std::string> notes;
  std::optional<std::string> pendingVersion;
  std::string phase;
};

// "idle", "downloading", "ready" or "applying".
std::string_view phase_name(UpdatePhase phase);

// The state as one hold of the update-state lock sees it, with the file
// status of the pending package read inside that hold.
UpdateStatus build_update_status(const PhotoServerState& state);

struct ApplyRefusal {
  enum class Kind {
    kBusy,      // an upload, a migration or a backup runs
    kTaskFile,  // a task file could not be read
    kState,     // nothing ready to apply, or an apply is under way
    kStart,     // the apply thread could not be started
  };
  Kind kind;
  std::string message;
};

// The answer to an apply that was started, over HTTP and from the window.
struct ApplyingAnswer {
  bool applying = true;
};

// The checks before an apply, in order: uploads, migrations, backups, then
// the phase, which moves from `ready` to `applying` in the hold that reads
// it; then the apply thread is started with a copy of the pending record.
std::expected<void, ApplyRefusal> start_update_apply(const PhotoServerState& state);

// The running configuration's update section.
UpdateConfig current_update_config(const PhotoServerState& state);
// Puts `update` in place of the running section and saves the configuration
// under the configuration lock; a failed save leaves the new section in
// effect and gives `save_config`'s message.
VoidResult store_update_config(const PhotoServerState& state, UpdateConfig update);

// What a change of the update settings over the network came to.
enum class NetworkStore {
  kStored,
  // Nothing changed: the request would have moved `updateUrl` while no access
  // token guards the routes.
  kUrlNeedsToken,
};

// store_update_config for a request from the network, which has passed the
// access check. The address the program takes its own code from is the
// operator's to set: without a configured token every machine on the LAN,
// and every web page in a browser on it (or on this computer, from loopback),
// passes that check, so the address may then move only from the window. A
// section with the running `updateUrl`, byte for byte, is stored as the
// window stores it. Decided in the same hold as the change, so a token
// cleared meanwhile counts.
std::expected<NetworkStore, std::string> store_update_config_from_network(
    const PhotoServerState& state, UpdateConfig update);

}  // namespace ruk::update

namespace ruk::json {

template <>
struct RecordTraits<update::CachePackage> {
  static constexpr std::string_view name = "CachePackage";
  static constexpr auto fields = std::make_tuple(field("path", &update::CachePackage::path),
                                                 field("sizeBytes", &update::CachePackage::sizeBytes),
                                                 field("version", &update::CachePackage::version));
};

template <>
struct RecordTraits<update::ApplyingAnswer> {
  static constexpr std::string_view name = "ApplyingAnswer";
  static constexpr auto fields = std::make_tuple(field("applying", &update::ApplyingAnswer::applying));
};

template <>
struct RecordTraits<update::UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::make_tuple(
      field("cachePackage", &update::UpdateStatus::cachePackage),
      field("currentVersion", &update::UpdateStatus::currentVersion),
      field("latestVersion", &update::UpdateStatus::latestVersion),
      field("notes", &update::UpdateStatus::notes),
      field("pendingVersion", &update::UpdateStatus::pendingVersion),
      field("phase", &update::UpdateStatus::phase));
};

}  // namespace ruk::json
