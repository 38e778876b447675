/*
 * Carries out one stored backup task, from the thread bodies through run_backup_task. start_run
 * marks the task as running, copy_files takes its files one by one, and finish_run sets the final
 * status. The task list is the state they share: each step changes it through edit_backup_tasks,
 * and the copying itself happens between those edits. A file that cannot be copied is recorded and
 * the run goes on, while a failed edit or a vanished task stops it. A run without failed files may
 * end by shutting the machine down.
 */
#include "backup/backup_run.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "backup/file_copy.hpp"
#include "backup/power.hpp"
#include "backup/run_steps.hpp"
#include "backup/task_records.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "core/process.hpp"

namespace ruk {

namespace {

// Where the run may make folders for an item: below the backup directory its
// target lies in. The task does not store its roots, so they are the
// configured backup directories; a target outside all of them (the setting
// changed since the task was made) falls back to the part of the target that
// its source does not share. Either root must already exist.
class BackupRoots {
 public:
  explicit BackupRoots(std::vector<DirectoryConfig> directories)
      : directories_(std::move(directories)) {}

  // With nested backup directories the longest matching path wins: for /b and /b/photos, the
  // target /b/photos/x.jpg gets /b/photos (9 characters against 2). On a tie the first one
  // configured is kept.
  FolderRule rule_for(const BackupFileItem& item) const {
    const DirectoryConfig* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& d : directories_) {
      if (!path_at_or_under(item.targetPath, d.path)) continue;
      std::size_t depth = std::filesystem::path(d.path).lexically_normal().string().size();
      if (best == nullptr || depth > best_depth) {
        best = &d;
        best_depth = depth;
      }
    }
    if (best != nullptr) return FolderRule{best->path, false};
    return FolderRule{unshared_root(item), false};
  }

 private:
  // Strips the trailing components that source and target have in common. For the source
  // /data/photos/2024/a.jpg and the target /mnt/b/2024/a.jpg these are a.jpg and 2024, which
  // leaves /mnt/b. The `shared + 1` bound holds back one target component, so a target that has
  // any never yields an empty root.
  static std::filesystem::path unshared_root(const BackupFileItem& item) {
    std::filesystem::path source = std::filesystem::path(item.sourcePath).lexically_normal();
    std::filesystem::path target = std::filesystem::path(item.targetPath).lexically_normal();
    std::vector<std::filesystem::path> s(source.begin(), source.end());
    std::vector<std::filesystem::path> t(target.begin(), target.end());
    std::size_t shared = 0;
    while (shared + 1 < t.size() && shared < s.size() &&
           s[s.size() - 1 - shared] == t[t.size() - 1 - shared]) {
      ++shared;
    }
    std::filesystem::path root;
    for (std::size_t i = 0; i + shared < t.size(); ++i) root /= t[i];
    return root;
  }

  std::vector<DirectoryConfig> directories_;
};

// What became of one file, carried from the copying to the edit that records it.
struct Outcome {
  std::string status;  // "success" or "skipped"; empty when `error` is set
  std::string md5;
  std::optional<std::string> error;
};

Outcome failed(std::string message) {
  return Outcome{"", "", std::move(message)};
}

Outcome back_up_file(const BackupFileItem& item, const BackupRoots& roots) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
  // dangling link fails here.
  if (::stat(item.sourcePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failed("源文件不存在");
  }
  // Verifying a target that is the source itself would call any file backed up.
  if (fs::same_file(item.sourcePath, item.targetPath)) {
    return failed(fmt::format("备份目标与源文件是同一文件: {}", item.sourcePath));
  }
  std::string md5;
  // A digest stored with the item is taken as it is, without reading the source; a missing or
  // empty one is computed from the source first.
  if (item.md5 && !item.md5->empty()) {
    md5 = *item.md5;
  } else {
    auto digest = file_md5_hex(item.sourcePath);
    if (!digest) return failed(digest.error());
    md5 = std::move(*digest);
  }
  // Three ways on: an error fails the file, a target that already matches is skipped, and anything
  // else is copied. This lets a repeated run pass over files that are already in place.
  auto present = verify_file(item.targetPath, item.fileSize, md5);
  if (!present) return failed(present.error());
  if (*present) return Outcome{"skipped", md5, std::nullopt};
  auto copied =
      copy_through_temp(item.sourcePath, item.targetPath, backup_temp_path(item.targetPath),
                        item.fileSize, md5, kBackupWording, roots.rule_for(item));
  if (!copied) return failed(copied.error());
  return Outcome{"success", md5, std::nullopt};
}

// Each edit of a run looks the task up anew by its id, since the list may have changed since the
// edit before.
Result<run_steps::Found<StoredBackupTask>> find_or_fail(TaskList<StoredBackupTask>& list,
                                                       const std::string& id) {
  return run_steps::find_with_items(list, id, "备份任务不存在");
}

VoidResult start_run(const PhotoServerState& state, const std::string& id, BackupRunMode mode) {
  return edit_backup_tasks(
      state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
        auto found = find_or_fail(list, id);
        if (!found) return fail(found.error());
        StoredBackupTask& t = *found->task;
        bool resume = mode == BackupRunMode::kResume;
        t.taskStatus = resume ? "resuming" : "running";
        t.message = resume ? "正在继续备份" : "正在备份";
        t.finishedAt.reset();
        t.interruptedAt.reset();
        // Files still marked as copying were begun by a run that never recorded their result, so
        // they are queued again. The condition does not pick failed files.
        if (resume) {
          run_steps::requeue_files(*found->files,
                                   [](FileStatus s) { return s == FileStatus::kCopying; });
        }
        recount_backup_task(t, *found->files);
        return TaskSave::kNow;
      });
}

// Works the files off; gives the first message that stops the run.
VoidResult copy_files(const PhotoServerState& state, const std::string& id) {
  // Read once per run, so all its files are judged by the same directories even if the setting
  // changes meanwhile.
  BackupRoots roots(
      state.config->with([](const PhotoServerConfig& c) { return c.backupDirectories; }));
  // Where the search for the next file starts. It moves past each recorded file: after position 4
  // the next search is given 5.
  std::size_t from = 0;
  while (true) {
    std::optional<run_steps::Begun> begun;
    auto began = edit_backup_tasks(
        state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
          auto found = find_or_fail(list, id);
          if (!found) return fail(found.error());
          begun = run_steps::begin_next_file(*found->task, *found->files, from);
          if (!begun) return TaskSave::kNone;
          found->task->message = "正在备份";
          return TaskSave::kProgress;
        });
    if (!began) return began;
    // The edit went through but found no file to begin: the list is worked off, which is the
    // normal end of the loop.
    if (!begun) return {};

    // The slow part stays outside both edits, so a large file does not keep an edit of the task
    // list open while it is copied.
    Outcome outcome = back_up_file(begun->item, roots);

    auto recorded = edit_backup_tasks(
        state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
          auto found = find_or_fail(list, id);
          if (!found) return fail(found.error());
          StoredBackupTask& t = *found->task;
          FileItems& files = *found->files;
          std::size_t at = begun->position;
          // The position dates from the earlier edit, so it is checked against the list as it is
          // now before it is used as an index.
          if (at >= files.size()) return fail("备份文件不存在");
          // A failed file does not end the run. Its message goes to the file and also to the task,
          // where it stands until the next file begins.
          if (outcome.error) {
            run_steps::set_file_status(t, files, at, FileStatus::kFailed);
            files.set_message(at, outcome.error);
            t.message = outcome.error;
          } else {
            run_steps::set_file_status(t, files, at, file_status_of(outcome.status));
            files.set_md5(at, outcome.md5);
            // Clears what an earlier failed attempt may have left on this file.
            files.set_message(at, std::nullopt);
          }
          return TaskSave::kProgress;
        });
    if (!recorded) return recorded;
    from = begun->position + 1;
  }
}

// Gives true when no file failed. False is no error: the run reached its end with at least one
// failed file and is stored as "partial_success", even if every file failed.
Result<bool> finish_run(const PhotoServerState& state, const std::string& id) {
  bool success = false;
  auto finished = edit_backup_tasks(
      state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
        auto found = find_or_fail(list, id);
        if (!found) return fail(found.error());
        StoredBackupTask& t = *found->task;
        recount_backup_task(t, *found->files);
        success = t.failCount == 0;
        t.taskStatus = success ? "success" : "partial_success";
        t.message = success ? "备份完成" : "备份完成，部分文件失败";
        t.currentFileName.reset();
        t.finishedAt = now_local_string();
        give_up_older_backup_files(list, t);
        return TaskSave::kNow;
      });
  if (!finished) return fail(finished.error());
  return success;
}

void log_backup(const PhotoServerState& state, const std::string& line) {
  (void)append_log(state.data_dir, "backup", line);
}

// A wait status packs its cause, so the macros have to take it apart: exit code 1 gives "exit
// status: 1", death by signal 9 gives "signal: 9".
std::string exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("wait status: {}", wait_status);
}

}  // namespace

VoidResult run_backup_task(const PhotoServerState& state, const std::string& task_id,
                           BackupRunMode mode) {
  // A second run is refused at once instead of waiting. Declared first, the lock is released last:
  // on return the held-back progress is flushed, then the pin goes, and after that another run can
  // start.
  std::unique_lock run_lock(*state.backup_run_lock, std::try_to_lock);
  if (!run_lock.owns_lock()) return fail("已有备份任务正在执行");
  // The items stay in memory for the run's steps, and go once it has ended.
  TaskPin pin = pin_backup_task(state.data_dir, task_id);
  // Progress held back is written however the run ends.
  struct FlushAtEnd {
    const std::filesystem::path& data_dir;
    ~FlushAtEnd() { (void)flush_backup_tasks(data_dir); }
  } flush_at_end{state.data_dir};

  if (auto started = start_run(state, task_id, mode); !started) return started;
  if (auto logged = append_log(state.data_dir, "backup", "开始备份任务: " + task_id); !logged) {
    return logged;
  }
  if (auto copied = copy_files(state, task_id); !copied) return copied;
  auto success = finish_run(state, task_id);
  if (!success) return fail(success.error());
  if (auto logged = append_log(state.data_dir, "backup", "备份任务完成: " + task_id); !logged) {
    return logged;
  }
  // Reached only after finish_run has saved the final status, and skipped when a file failed, so
  // the machine stays on for the user to see it.
  if (*success) shutdown_after_backup(state);
  return {};
}

// This and the two thread bodies below take state and id by value, because the caller may be gone
// before they finish. Nobody receives their result, so an error goes to the backup log.
void auto_backup_thread(PhotoServerState state, std::string task_id) {
  if (auto ran = run_backup_task(state, task_id, BackupRunMode::kFresh); !ran) {
    log_backup(state, "自动备份失败: " + ran.error());
  }
}

void backup_now_thread(PhotoServerState state, std::string task_id) {
  if (auto ran = run_backup_task(state, task_id, BackupRunMode::kFresh); !ran) {
    log_backup(state, "立即备份失败: " + ran.error());
  }
}

void resume_backup_worker(PhotoServerState state, std::string task_id) {
  if (auto ran = run_backup_task(state, task_id, BackupRunMode::kResume); !ran) {
    log_backup(state, "继续备份失败: " + ran.error());
  }
}

void shutdown_after_backup(const PhotoServerState& state) {
  // The setting is read when the run has ended, so a change made during the copying still counts.
  // It applies to manual and resumed runs as well.
  bool wanted =
      state.config->with([](const PhotoServerConfig& c) { return c.backup.shutdownAfterFinished; });
  if (!wanted) return;
  // A log line that cannot be written goes to stderr and does not hold up the shutdown.
  if (auto logged = append_log(state.data_dir, "backup", "自动备份完成，准备自动关机"); !logged) {
    std::fprintf(stderr, "写入自动关机日志失败: %s\n", logged.error().c_str());
  }
  process::DetachOptions options;
  // Reaped off the run's thread; a shutdown the system refused must not
  // pass unnoticed.
  options.on_exit = [data_dir = state.data_dir](int wait_status) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return;
    (void)append_log(data_dir, "backup",
                     "自动关机失败: 执行关机命令失败: " + exit_text(wait_status));
  };
  if (auto started = process::spawn_detached(power::shutdown_command(), options); !started) {
    log_backup(state, "自动关机失败: 执行关机命令失败: " + started.error());
  }
}

}  // namespace ruk
