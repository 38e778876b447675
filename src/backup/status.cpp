/*
 * Condenses the stored backup and migration tasks into small status records. Each builder passes a
 * callback to the task store, which runs it under the file's lock, and copies out what it needs.
 * Lists are walked from the back, so a later task wins over an earlier one. A failed read is
 * returned as an error, never as an empty status.
 */
#include "backup/status.hpp"

#include <algorithm>
#include <limits>

#include "backup/file_copy.hpp"
#include "backup/task_records.hpp"
#include "core/data_file.hpp"

namespace ruk {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Compares before adding, because the unsigned sum would wrap to a small number and the progress
// would fall back.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

std::uint32_t progress_percent(std::uint32_t total, std::initializer_list<std::uint32_t> done) {
  if (total == 0) return 0;
  std::uint32_t sum = 0;
  for (std::uint32_t d : done) sum = saturating_add(sum, d);
  // Above 42,949,672 the product would not fit in 32 bits, so it is pinned to kMax. With 2 of 3
  // files done, 200 / 3 gives 66.
  std::uint32_t scaled = sum > kMax / 100 ? kMax : sum * 100;
  return std::min<std::uint32_t>(scaled / total, 100);
}

Result<BackupStatus> build_backup_status(const std::filesystem::path& data_dir) {
  BackupStatus status;
  auto read = read_backup_tasks(data_dir, [&](const std::vector<StoredBackupTask>& tasks) {
    // Both point into the store's own list and hold only while the callback runs.
    const StoredBackupTask* last = nullptr;
    const StoredBackupTask* current = nullptr;
    for (auto it = tasks.rbegin(); it != tasks.rend() && !(last && current); ++it) {
      const std::string& s = it->taskStatus;
      if (!last && (s == "failed" || s == "partial_success" || s == "success")) last = &*it;
      if (!current && (s == "interrupted" || s == "resuming" || s == "running")) current = &*it;
    }
    if (last) {
      status.lastTaskId = last->id;
      status.lastFinishedAt = last->finishedAt;
      status.lastStatus = last->taskStatus;
      status.lastMessage = last->message;
      status.lastErrorDetail = last->files.failed_lines();
      // The failed files' lines come first; the task's message stands in only when there are none
      // and it isn't blank.
      if (!status.lastErrorDetail && last->message && !is_blank_text(*last->message)) {
        status.lastErrorDetail = last->message;
      }
    }
    if (current) {
      status.running = current->taskStatus == "running" || current->taskStatus == "resuming";
      status.interrupted = current->taskStatus == "interrupted";
      status.currentStatus = current->taskStatus;
      // Failed and skipped files count as progress too: 6 copied, 1 failed and 1 skipped of 10
      // give 80.
      status.progressPercent = progress_percent(
          current->totalCount, {current->successCount, current->failCount, current->skippedCount});
      status.taskId = current->id;
      status.currentFileName = current->currentFileName;
      status.message = current->message;
    }
  });
  if (!read) return fail(read.error());
  return status;
}

Result<std::vector<MigrationStatus>> build_migration_statuses(
    const std::filesystem::path& data_dir) {
  std::vector<MigrationStatus> out;
  auto read = read_migration_tasks(data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      // The first task met for a directory is its newest, so older ones are dropped: tasks for A,
      // B, A yield the last A, then B.
      bool seen = std::any_of(out.begin(), out.end(), [&](const MigrationStatus& s) {
        return s.directoryId == it->directoryId && s.directoryKind == it->directoryKind;
      });
      if (seen) continue;
      MigrationStatus entry;
      entry.taskId = it->id;
      entry.directoryId = it->directoryId;
      entry.directoryKind = it->directoryKind;
      entry.taskStatus = it->taskStatus;
      // Skipped files are already within successCount here, so adding them again would overstate
      // the progress.
      entry.progressPercent = progress_percent(it->totalCount, {it->successCount, it->failCount});
      entry.message = it->message;
      entry.errorDetail = it->files.failed_lines();
      if (!entry.errorDetail && it->message && !it->message->empty()) {
        entry.errorDetail = it->message;
      }
      out.push_back(std::move(entry));
    }
  });
  if (!read) return fail(read.error());
  return out;
}

Result<bool> is_photo_directory_moving(const std::filesystem::path& data_dir,
                                       const std::string& directory) {
  bool moving = false;
  auto read = read_migration_tasks(data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
    moving = std::any_of(tasks.begin(), tasks.end(), [&](const StoredMigrationTask& t) {
      // Any kind other than "backup" counts as a photo directory.
      return t.directoryKind != "backup" &&
             (t.taskStatus == "running" || t.taskStatus == "resuming") &&
             same_path_text(t.sourcePath, directory);
    });
  });
  if (!read) return fail(read.error());
  return moving;
}

}  // namespace ruk
