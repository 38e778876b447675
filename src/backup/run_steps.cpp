/*
 * Tells the runs which file statuses are final and which task count each one feeds; a status
 * without a count gives null.
 */
#include "backup/run_steps.hpp"

namespace ruk::run_steps {

bool is_done(FileStatus status) {
  return status == FileStatus::kSuccess || status == FileStatus::kSkipped ||
         status == FileStatus::kFailed;
}

std::uint32_t* counter_for(StoredBackupTask& task, FileStatus status) {
  if (status == FileStatus::kSuccess) return &task.successCount;
  if (status == FileStatus::kFailed) return &task.failCount;
  if (status == FileStatus::kSkipped) return &task.skippedCount;
  return nullptr;
}

// Migration tasks keep no skipped count: 3 copied and 2 skipped files give a successCount of 5.
std::uint32_t* counter_for(StoredMigrationTask& task, FileStatus status) {
  if (status == FileStatus::kSuccess || status == FileStatus::kSkipped) return &task.successCount;
  if (status == FileStatus::kFailed) return &task.failCount;
  return nullptr;
}

}  // namespace ruk::run_steps
