// Starting, resuming and watching backups and directory migrations: each
// command turns the window's request into a task record, starts the run
// that works it off and answers the status documents read afresh.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/file_copy.hpp"
#include "backup/migration_run.hpp"
#include "backup/status.hpp"
#include "backup/task_records.hpp"
#include "backup/task_repair.hpp"
#include "commands/bodies.hpp"
#include "commands/migration_target.hpp"
#include "commands/runtime.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "core/threads.hpp"
#include "photos/upload_gate.hpp"

namespace ruk::commands {

namespace {

CommandResult migration_statuses(const PhotoServerState& state) {
  auto statuses = build_migration_statuses(state.data_dir);
  if (!statuses) return fail(statuses.error());
  return json::to_compact(*statuses);
}

CommandResult backup_status(const PhotoServerState& state) {
  auto status = build_backup_status(state.data_dir);
  if (!status) return fail(status.error());
  return json::to_compact(*status);
}

// "interrupted" counts as unfinished, so an interrupted migration has to be resumed rather than
// replaced by a new one. "failed" and "partial_success" do not count and leave room for a fresh
// start.
bool unfinished(const std::string& status) {
  return status == "running" || status == "resuming" || status == "interrupted";
}

// Both the id and the kind must match, so a task for a photo directory does not hold off one for a
// backup directory.
bool has_unfinished_migration(const std::vector<StoredMigrationTask>& tasks, const std::string& id,
                              const std::string& kind) {
  return std::any_of(tasks.begin(), tasks.end(), [&](const StoredMigrationTask& t) {
    return t.directoryId == id && t.directoryKind == kind && unfinished(t.taskStatus);
  });
}

// stat follows symbolic links, so a link to a directory passes. A path that is missing or cannot
// be examined gives false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts a run whose task is saved; a task whose thread could not be had is
// marked interrupted, so that it holds nothing off and can be resumed.
VoidResult start_migration_run(const PhotoServerState& state, const std::string& id,
                               void (*body)(PhotoServerState, std::string)) {
  // The thread is detached and can outlive this call, so the closure owns a clone of the state and
  // a copy of the id instead of references.
  auto started = threads::start_detached([body, state = state.clone(), id] { body(state, id); });
  if (started) return {};
  (void)mark_migration_task_interrupted(state.data_dir, id);
  // The caller hears why the thread failed; the outcome of the marking is dropped, as it would
  // only hide that reason.
  return fail("启动迁移线程失败: " + started.error());
}

}  // namespace

CommandResult start_directory_migration(const PhotoServerState& state, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto kind = args.text("directoryKind");
  if (!kind) return fail(kind.error());
  auto target_arg = args.text("targetPath");
  if (!target_arg) return fail(target_arg.error());

  // One snapshot serves all the checks below and the file listing, so they agree with each other
  // even if the configuration changes meanwhile.
  const PhotoServerConfig config = state.config->snapshot();
  bool unfinished_there = false;
  // An early refusal that spares the walk through the files. It does not settle the matter, since
  // another start can still save its task before this one does; the check inside the edit below
  // decides.
  auto read = read_migration_tasks(state.data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
    unfinished_there = has_unfinished_migration(tasks, *id, *kind);
  });
  if (!read) return fail(read.error());
  if (unfinished_there) return fail("已有迁移任务未完成");

  const std::string target(text::trim_unicode_whitespace(*target_arg));
  if (target.empty()) return fail("新文件夹路径不能为空");
  // Any kind other than "backup" is looked up among the photo directories, the same rule by which
  // uploads are closed further down.
  const auto& list = *kind == "backup" ? config.backupDirectories : config.photoDirectories;
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const DirectoryConfig& d) { return d.id == *id; });
  if (entry == list.end()) return fail("文件夹不存在");
  if (!is_directory(entry->path)) return fail("源文件夹不存在");
  // Here a value means refusal: the optional holds the message for the window, and an empty one
  // lets the migration go on.
  if (auto refused = migration_target_refusal(config, *entry, target)) return fail(*refused);

  StoredMigrationTask task;
  task.id = new_uuid_v4();
  task.directoryId = *id;
  task.directoryKind = *kind;
  task.dirType = entry->dirType;
  task.sourcePath = entry->path;
  task.targetPath = target;
  task.taskStatus = "running";
  task.startedAt = now_local_string();
  task.message = "正在迁移";
  FileItems items;
  // From before the listing until the task says the directory moves: an
  // upload that came in between would be neither listed nor refused.
  std::optional<ClosedToUploads> closed;
  // The optional is declared outside the condition so that the closure lasts beyond this line,
  // through the walk, the save and the start of the run. It ends when the function returns, on the
  // failing paths as well. Backup directories are walked without it.
  if (*kind != "backup") closed.emplace(entry->path);
  if (auto walked = collect_migration_files(config, *entry, target, items); !walked) {
    return fail(walked.error());
  }
  task.totalCount = static_cast<std::uint32_t>(items.size());
  task.files = TaskFiles(std::move(items));
  // The id and the count are copied out now because the edit below moves the whole task into the
  // list, after which `task` must not be read.
  const std::string task_id = task.id;
  const std::uint32_t total = task.totalCount;

  auto saved = edit_migration_tasks(
      state.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
        // Asked again where no other writer can come between: two starts for
        // one directory must not both pass while the first was walking.
        if (has_unfinished_migration(list.tasks(), *id, *kind)) return fail("已有迁移任务未完成");
        // The move comes after the last check, so a refused start adds nothing to the list.
        list.tasks().push_back(std::move(task));
        return TaskSave::kNow;
      });
  if (!saved) return fail(saved.error());
  if (auto logged = append_log(state.data_dir, "migration",
                               fmt::format("创建迁移任务: {}, 文件数: {}", task_id, total));
      !logged) {
    return fail(logged.error());
  }
  // The run is started only after the record is saved, since the thread is handed nothing but the
  // state and the task id.
  if (auto started = start_migration_run(state, task_id, migration_thread); !started) {
    return fail(started.error());
  }
  return migration_statuses(state);
}

CommandResult resume_directory_migration(const PhotoServerState& state, const CommandArgs& args) {
  auto task_id = args.text("taskId");
  if (!task_id) return fail(task_id.error());
  // From here the task is stored as "resuming". The trimmed id that comes back, not the raw
  // argument, is what the run is started with.
  auto id = prepare_migration_resume(state.data_dir, *task_id);
  if (!id) return fail(id.error());
  if (auto started = start_migration_run(state, *id, resume_migration_thread); !started) {
    return fail(started.error());
  }
  return migration_statuses(state);
}

CommandResult load_migration_statuses(const PhotoServerState& state, const CommandArgs&) {
  return migration_statuses(state);
}

CommandResult load_backup_status(const PhotoServerState& state, const CommandArgs&) {
  return backup_status(state);
}

CommandResult start_backup_now(const PhotoServerState& state, const CommandArgs&) {
  const PhotoServerConfig config = state.config->snapshot();
  // The trigger gets the snapshot taken just above, so it works with one fixed configuration.
  if (auto triggered = trigger_backup_now(state, config); !triggered) {
    return fail(triggered.error());
  }
  return backup_status(state);
}

CommandResult resume_backup_task(const PhotoServerState& state, const CommandArgs& args) {
  auto task_id = args.text("taskId");
  if (!task_id) return fail(task_id.error());
  auto id = prepare_backup_resume(state.data_dir, *task_id);
  if (!id) return fail(id.error());
  // Backups resume on the shared blocking pool, whereas migrations get a thread of their own. The
  // closure owns its state and id because this call answers without waiting for the worker.
  auto posted = command_runtime().blocking.post(
      [state = state.clone(), id = *id] { resume_backup_worker(state, id); });
  if (!posted) {
    (void)mark_backup_task_interrupted(state.data_dir, *id);
    // The task was set back to "interrupted" first, the one status prepare_backup_resume accepts,
    // so the operator can try again after this failure.
    return fail(posted.error());
  }
  return backup_status(state);
}

}  // namespace ruk::commands
