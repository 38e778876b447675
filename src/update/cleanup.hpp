#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk::update {

// Removes `path` when it is a regular file (links followed) whose
// modification time lies at least `age_limit` before `now`. Never reports
// an error: false when nothing was removed.
bool remove_if_older(const std::filesystem::path& path, TimePoint now, std::uint64_t age_limit_seconds);

// The three sweeps of the update folder: old packages and every unfinished
// download under "download", old program copies under "backup" and old
// "apply-" scripts; then the completion line in the "clean" log when
// anything went. Gives the number of files removed, or the log writer's
// message when that line could not be written.
Result<std::uint64_t> clean_update_files(const std::filesystem::path& data_dir,
                                         std::uint64_t age_limit_seconds, TimePoint now);

// What the clean-up thread keeps between passes: the local date of its last run.
struct CleanupMemory {
  std::optional<std::string> last_run_date;
};

// One pass of the clean-up thread at `now`: runs the sweeps once a local
// day, during the configured hour, while enabled; gives how long to sleep.
std::chrono::seconds temp_cleanup_pass(const PhotoServerState& state, CleanupMemory& memory,
                                       TimePoint now);

// The clean-up thread's body; never returns.
void run_temp_cleanup(PhotoServerState state);
// Starts the clean-up thread (set-up).
void start_temp_cleanup(const PhotoServerState& state);

}  // namespace ruk::update
