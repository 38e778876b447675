#pragma once

// When a backup happens and how its task is made: the daily scheduler, the
// backup on demand and the backup after the settings were saved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

// "H:M" with one optional "+" and one or more digits per part, the hour
// below 24 and the minute below 60 ("02:00", "2:0", "+2:05").
bool is_valid_backup_time(std::string_view text);

// Whether any backup task is "interrupted", "resuming" or "running".
Result<bool> has_unfinished_backup(const std::filesystem::path& data_dir);

// Whether a backup task started in the minute "%Y-%m-%d %H:%M".
Result<bool> has_backup_task_in_minute(const std::filesystem::path& data_dir,
                                       std::string_view minute_key);

// Makes the task of a backup of the configuration's types: the id of a new
// "running" task, or none when a finished task was recorded instead (no type
// chosen, nothing to copy, no type usable).
Result<std::optional<std::string>> create_backup_task(const PhotoServerState& state,
                                                      const PhotoServerConfig& config);

// Records a backup that needs no run: "failed" or "success", with its message.
VoidResult record_finished_backup_task(const PhotoServerState& state, const std::string& status,
                                       const std::vector<std::string>& types,
                                       const std::string& message);

// A backup on demand: refused with "已有备份任务未完成" while one is
// unfinished; otherwise makes the task and starts its run on a thread.
VoidResult trigger_backup_now(const PhotoServerState& state, const PhotoServerConfig& config);

// After the settings were saved: a backup when the saved time is this minute
// and none has started in it. Failures go to the "backup" log.
void backup_after_config_save(const PhotoServerState& state, const PhotoServerConfig& config);

// The daily schedule. Each pass looks at the clock once and starts at most
// one backup per minute of the clock.
class BackupScheduler {
 public:
  explicit BackupScheduler(PhotoServerState state) : state_(std::move(state)) {}
  void pass();

 private:
  PhotoServerState state_;
  std::string last_minute_;
};

// The scheduler thread's body: a pass every 30 seconds, for the life of the
// process.
[[noreturn]] void run_backup_scheduler(PhotoServerState state);

}  // namespace ruk
