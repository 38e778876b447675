#include "backup/task_repair.hpp"

#include <optional>

#include "backup/run_steps.hpp"
#include "backup/task_records.hpp"
#include "core/clock.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

namespace {

constexpr const char* kBackupInterrupted = "备份中断，点击继续备份";
constexpr const char* kMigrationInterrupted = "迁移中断，点击继续迁移";

// Marks the unfinished tasks (only the one with `only_id` when given) as a
// process that ended during their runs would have left them.
template <class Task>
VoidResult mark_interrupted(const std::filesystem::path& data_dir, const char* message,
                            void (*recount)(Task&),
                            VoidResult (*change)(const std::filesystem::path&,
                                                 const TasksChange<Task>&),
                            std::optional<std::string_view> only_id = std::nullopt) {
  return change(data_dir, [&](std::vector<Task>& tasks) -> Result<TaskSave> {
    const std::string now = now_local_string();
    bool marked = false;
    for (auto& task : tasks) {
      if ((task.taskStatus != "running" && task.taskStatus != "resuming") || task.finishedAt) {
        continue;
      }
      if (only_id && task.id != *only_id) continue;
      task.taskStatus = "interrupted";
      task.interruptedAt = now;
      task.message = message;
      run_steps::requeue_files(task, [](const std::string& s) { return s == "copying"; });
      recount(task);
      marked = true;
    }
    return marked ? TaskSave::kNow : TaskSave::kNone;
  });
}

}  // namespace

void mark_interrupted_backup_tasks(const PhotoServerState& state) {
  auto marked = mark_interrupted<BackupTask>(state.data_dir, kBackupInterrupted,
                                             recount_backup_task, change_backup_tasks);
  if (!marked) (void)append_log(state.data_dir, "backup", "标记中断备份失败: " + marked.error());
}

void mark_interrupted_migration_tasks(const PhotoServerState& state) {
  auto marked = mark_interrupted<MigrationTask>(state.data_dir, kMigrationInterrupted,
                                                recount_migration_task, change_migration_tasks);
  if (!marked) {
    (void)append_log(state.data_dir, "migration", "标记中断迁移失败: " + marked.error());
  }
}

VoidResult mark_backup_task_interrupted(const std::filesystem::path& data_dir,
                                        std::string_view task_id) {
  return mark_interrupted<BackupTask>(data_dir, kBackupInterrupted, recount_backup_task,
                                      change_backup_tasks, task_id);
}

VoidResult mark_migration_task_interrupted(const std::filesystem::path& data_dir,
                                           std::string_view task_id) {
  return mark_interrupted<MigrationTask>(data_dir, kMigrationInterrupted, recount_migration_task,
                                         change_migration_tasks, task_id);
}

Result<std::string> prepare_backup_resume(const std::filesystem::path& data_dir,
                                          std::string_view task_id) {
  std::string id(text::trim_unicode_whitespace(task_id));
  if (id.empty()) return fail("备份任务不存在");
  auto changed =
      change_backup_tasks(data_dir, [&](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
        BackupTask* task = find_backup_task(tasks, id);
        if (task == nullptr) return fail("备份任务不存在");
        if (task->taskStatus != "interrupted") return fail("当前备份任务不可续备");
        // The run in resume mode puts half-copied files back itself; the times
        // and counts stay as the repair left them.
        task->taskStatus = "resuming";
        task->message = "正在继续备份";
        return TaskSave::kNow;
      });
  if (!changed) return fail(changed.error());
  return id;
}

Result<std::string> prepare_migration_resume(const std::filesystem::path& data_dir,
                                             std::string_view task_id) {
  std::string id(text::trim_unicode_whitespace(task_id));
  if (id.empty()) return fail("迁移任务不存在");
  auto changed =
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        MigrationTask* task = find_migration_task(tasks, id);
        if (task == nullptr) return fail("迁移任务不存在");
        if (task->taskStatus != "failed" && task->taskStatus != "interrupted" &&
            task->taskStatus != "partial_success") {
          return fail("当前迁移任务不可继续");
        }
        task->taskStatus = "resuming";
        task->message = "正在继续迁移";
        task->finishedAt.reset();
        task->interruptedAt.reset();
        run_steps::requeue_files(
            *task, [](const std::string& s) { return s == "failed" || s == "copying"; });
        recount_migration_task(*task);
        return TaskSave::kNow;
      });
  if (!changed) return fail(changed.error());
  return id;
}

}  // namespace ruk
