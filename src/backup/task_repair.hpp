#pragma once

// Putting unfinished tasks back in order: the repair at start-up, and the
// steps with which a backup or a migration is resumed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

// The two passes of the start-up repair, backups first: every task left
// "running" or "resuming" without `finishedAt` becomes "interrupted" (one
// time for the whole pass), its files left "copying" go back to "waiting"
// without their temporary copy. Failures are logged ("标记中断备份失败: {}",
// "标记中断迁移失败: {}"); a file without marks is not rewritten.
void mark_interrupted_backup_tasks(const PhotoServerState& state);
void mark_interrupted_migration_tasks(const PhotoServerState& state);

// The same for one task whose run never started (no thread could be had):
// left "running" or "resuming", it would hold off backups and the update
// apply until the next start.
VoidResult mark_backup_task_interrupted(const std::filesystem::path& data_dir,
                                        std::string_view task_id);
VoidResult mark_migration_task_interrupted(const std::filesystem::path& data_dir,
                                           std::string_view task_id);

// Prepares an interrupted backup task for a run in resume mode: "resuming",
// "正在继续备份". Gives the trimmed id ("备份任务不存在", "当前备份任务不可续备").
Result<std::string> prepare_backup_resume(const std::filesystem::path& data_dir,
                                          std::string_view task_id);

// Prepares a migration task that is "failed", "interrupted" or
// "partial_success" for another run: "resuming", "正在继续迁移", its times
// cleared, its failed and half-copied files waiting again without their
// temporary copies. Gives the trimmed id ("迁移任务不存在",
// "当前迁移任务不可继续").
Result<std::string> prepare_migration_resume(const std::filesystem::path& data_dir,
                                             std::string_view task_id);

}  // namespace ruk
