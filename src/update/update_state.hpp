#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ruk {

enum class UpdatePhase : std::uint8_t { kIdle = 0, kDownloading = 1, kReady = 2, kApplying = 3 };

// The verified package that waits to be applied.
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::string packagePath;
  std::string backupPath;
  std::string executableName;
};

struct UpdateState {
  std::optional<PendingUpdate> pending;
  std::optional<std::string> latestVersion;
  UpdatePhase phase = UpdatePhase::kIdle;
  // A check on demand runs on a thread of its own; none other starts meanwhile.
  bool check_on_demand = false;
};

}  // namespace ruk
