#pragma once

// The directory migration run: moves every file of a migration task to the
// directory's new place (a verified copy, then the removal of the source),
// and once all have moved, switches the directory's path in the settings.

#include <string>

#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

// Runs the task to its end on the caller's thread, holding the migration run
// lock throughout ("已有迁移任务正在执行" when another run holds it). Gives
// nothing once the task has ended (and, on success, the directory has been
// switched), or the message that stopped it.
VoidResult run_migration_task(const PhotoServerState& state, const std::string& task_id);

// Thread bodies of a new migration ("迁移失败: {}") and of a resumed one
// ("继续迁移失败: {}"), each logging its run's failure in the "migration" log.
void migration_thread(PhotoServerState state, std::string task_id);
void resume_migration_thread(PhotoServerState state, std::string task_id);

}  // namespace ruk
