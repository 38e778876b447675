#pragma once

// The backup run: carries out one backup task file by file, recording each
// outcome in "backup-tasks.json", and asks for the shutdown after a
// successful backup when the settings say so.

#include <string>

#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

enum class BackupRunMode { kFresh, kResume };

// Runs the task to its end on the caller's thread, holding the backup run
// lock throughout ("已有备份任务正在执行" when another run holds it). Gives
// nothing once the task has ended, or the message that stopped it.
VoidResult run_backup_task(const PhotoServerState& state, const std::string& task_id,
                           BackupRunMode mode);

// Thread bodies: a new task of the scheduler ("自动备份失败: {}"), a backup on
// demand ("立即备份失败: {}") and a resumption ("继续备份失败: {}"), each
// logging its run's failure in the "backup" log.
void auto_backup_thread(PhotoServerState state, std::string task_id);
void backup_now_thread(PhotoServerState state, std::string task_id);
void resume_backup_worker(PhotoServerState state, std::string task_id);

// Starts the platform's shutdown when `backup.shutdownAfterFinished` is set.
// The command is not waited for; a failure to start it, or its failing
// exit, is logged as "自动关机失败: {}".
void shutdown_after_backup(const PhotoServerState& state);

}  // namespace ruk
