/*
 * Repairs and re-arms stored backup and migration tasks by editing the task records under the data
 * directory. One template does the repair for both record types. It receives the matching recount
 * and edit functions, so the start-up passes and the single-task variants differ only in message,
 * types and the optional id. The prepare functions work in the other direction: they move a
 * stopped task to "resuming" and return its id for the caller to start a run with. If that run
 * cannot start, the single-task repair makes the task resumable again.
 */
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
template <class Stored>
VoidResult mark_interrupted(const std::filesystem::path& data_dir, const char* message,
                            void (*recount)(Stored&, const FileItems&),
                            VoidResult (*edit)(const std::filesystem::path&,
                                               const TasksEdit<Stored>&),
                            std::optional<std::string_view> only_id = std::nullopt) {
  // The return value of this callback is what tells the edit function whether there is something
  // to save, so each path must end in a TaskSave or a failure.
  return edit(data_dir, [&](TaskList<Stored>& list) -> Result<TaskSave> {
    const std::string now = now_local_string();
    bool marked = false;
    for (auto& task : list.tasks()) {
      // A task that already carries `finishedAt` is passed over even if its status still says
      // "running", and so is a task named by `only_id`.
      if ((task.taskStatus != "running" && task.taskStatus != "resuming") || task.finishedAt) {
        continue;
      }
      if (only_id && task.id != *only_id) continue;
      // The file items are fetched before any field of this task changes, so a failure here leaves
      // the task's own status and message as they were.
      auto files = list.items(task);
      if (!files) return fail(files.error());
      task.taskStatus = "interrupted";
      task.interruptedAt = now;
      task.message = message;
      run_steps::requeue_files(**files, [](FileStatus s) { return s == FileStatus::kCopying; });
      // The recount has to follow the requeue, because it works from the file statuses that the
      // requeue has just changed.
      recount(task, **files);
      marked = true;
    }
    // With no matching task, for example an empty list or an unknown `only_id`, the result is
    // kNone and still a success.
    return marked ? TaskSave::kNow : TaskSave::kNone;
  });
}

}  // namespace

void mark_interrupted_backup_tasks(const PhotoServerState& state) {
  auto marked = mark_interrupted<StoredBackupTask>(state.data_dir, kBackupInterrupted,
                                                   recount_backup_task, edit_backup_tasks);
  if (!marked) (void)append_log(state.data_dir, "backup", "标记中断备份失败: " + marked.error());
}

void mark_interrupted_migration_tasks(const PhotoServerState& state) {
  auto marked = mark_interrupted<StoredMigrationTask>(
      state.data_dir, kMigrationInterrupted, recount_migration_task, edit_migration_tasks);
  if (!marked) {
    (void)append_log(state.data_dir, "migration", "标记中断迁移失败: " + marked.error());
  }
}

VoidResult mark_backup_task_interrupted(const std::filesystem::path& data_dir,
                                        std::string_view task_id) {
  return mark_interrupted<StoredBackupTask>(data_dir, kBackupInterrupted, recount_backup_task,
                                            edit_backup_tasks, task_id);
}

VoidResult mark_migration_task_interrupted(const std::filesystem::path& data_dir,
                                           std::string_view task_id) {
  return mark_interrupted<StoredMigrationTask>(data_dir, kMigrationInterrupted,
                                               recount_migration_task, edit_migration_tasks,
                                               task_id);
}

Result<std::string> prepare_backup_resume(const std::filesystem::path& data_dir,
                                          std::string_view task_id) {
  std::string id(text::trim_unicode_whitespace(task_id));
  // An id of nothing but whitespace gets the same answer as an unknown one, without opening the
  // task records.
  if (id.empty()) return fail("备份任务不存在");
  auto changed =
      edit_backup_tasks(data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
        StoredBackupTask* task = list.find(id);
        if (task == nullptr) return fail("备份任务不存在");
        // Narrower than for migrations: a backup that ended as "failed" or "partial_success" is
        // refused here. So is one already "resuming", which keeps a second click from starting a
        // second run.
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
      edit_migration_tasks(data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
        StoredMigrationTask* task = list.find(id);
        if (task == nullptr) return fail("迁移任务不存在");
        // "running" and "resuming" are refused, so one task cannot be given two runs.
        if (task->taskStatus != "failed" && task->taskStatus != "interrupted" &&
            task->taskStatus != "partial_success") {
          return fail("当前迁移任务不可继续");
        }
        auto files = list.items(*task);
        if (!files) return fail(files.error());
        task->taskStatus = "resuming";
        task->message = "正在继续迁移";
        // Needed for later repairs: mark_interrupted skips a task with `finishedAt`, so an old end
        // time left here would keep this run from being marked if it broke off.
        task->finishedAt.reset();
        task->interruptedAt.reset();
        // Files with other statuses are left alone, so of 10 files with 7 done, 2 failed and 1
        // half copied, 3 go back to waiting.
        run_steps::requeue_files(**files, [](FileStatus s) {
          return s == FileStatus::kFailed || s == FileStatus::kCopying;
        });
        recount_migration_task(*task, **files);
        return TaskSave::kNow;
      });
  if (!changed) return fail(changed.error());
  return id;
}

}  // namespace ruk
