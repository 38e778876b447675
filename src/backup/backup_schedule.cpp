/*
 * Decides when a backup starts and turns the configured directories into a stored task. The daily
 * pass, the backup on demand and the one after saved settings all end in create_backup_task, which
 * walks the photo directories and saves either a "running" task or a finished record. A new task's
 * id goes to start_thread, which hands it to the run on a detached thread. The stored task list is
 * the shared state: the tests for unfinished and same-minute tasks read it, and creation writes
 * it. Those tests, the creation and the thread start happen under one creation mutex.
 */
#include "backup/backup_schedule.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backup/backup_run.hpp"
#include "backup/file_copy.hpp"
#include "backup/task_records.hpp"
#include "backup/task_repair.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/logs.hpp"
#include "core/threads.hpp"
#include "photos/directories.hpp"

namespace ruk {

namespace {

// Held across the tests for an unfinished or same-minute task and the
// creation that follows them, by the scheduler and by every trigger, so that
// two clicks, or a click and the scheduler, never make two running tasks.
std::recursive_mutex& creation_mutex() {
  // Recursive because the holders nest: backup_after_config_save locks it, then calls
  // trigger_backup_now, which locks it again and calls create_backup_task, which locks it a third
  // time. A plain mutex would deadlock there.
  static std::recursive_mutex mutex;
  return mutex;
}

// A lone "+" fails, since nothing is left once the sign is removed; "++5" fails because only one
// sign is removed.
bool is_unsigned_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  return !part.empty() &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of digits already checked, saturating far above any valid bound.
unsigned number_value(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  unsigned value = 0;
  // The cap keeps a long digit string from wrapping round to a small, valid-looking number:
  // "99999" goes 9, 99, 999, 1000, 1000. Leading zeros do no harm, so "0002" gives 2.
  for (char c : part) value = std::min(1000u, value * 10 + static_cast<unsigned>(c - '0'));
  return value;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory passes; a path that cannot be read counts as no
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why a type's folders cannot be backed up as configured, or none.
std::optional<std::string> overlap_problem(const PhotoServerConfig& config,
                                           const DirectoryConfig& photo,
                                           const DirectoryConfig& backup, std::string_view label) {
  // A disk that is not mounted leaves its mount point behind: never write
  // the backup onto the system disk in its place.
  if (!is_directory(backup.path)) return fmt::format("{}备份目录不存在", label);
  // The walk passes over everything under the backup directory, so a photo
  // directory there would back up nothing and call it done.
  if (folder_at_or_inside(photo.path, backup.path)) {
    return fmt::format("{}照片目录位于备份目录内", label);
  }
  // Copies written into another photo directory would land among, and
  // could replace, its originals.
  for (const auto& other : config.photoDirectories) {
    // Each inside the other means both are the same folder, however its path is spelled. That
    // entry is the source itself and is passed over, because a backup directory inside its own
    // photo directory is allowed: the walk skips it.
    if (folder_at_or_inside(other.path, photo.path) &&
        folder_at_or_inside(photo.path, other.path)) {
      continue;
    }
    if (folder_at_or_inside(backup.path, other.path)) {
      return fmt::format("{}备份目录位于其他照片目录内", label);
    }
  }
  return std::nullopt;
}

VoidResult start_thread(void (*body)(PhotoServerState, std::string), const PhotoServerState& state,
                        const std::string& id) {
  // The thread outlives this call, so it takes its own clone of the state and its own copy of the
  // id rather than references.
  auto started = threads::start_detached([body, state = state.clone(), id] { body(state, id); });
  if (!started) {
    // Left "running", the task would hold off every backup and the update
    // apply until the next start; interrupted, it can be resumed at once.
    (void)mark_backup_task_interrupted(state.data_dir, id);
    return fail(fmt::format("启动备份线程失败: {}", started.error()));
  }
  return {};
}

std::string minute_key(TimePoint t) {
  return format_local_time(t, "%Y-%m-%d %H:%M");
}

}  // namespace

bool is_valid_backup_time(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hour = text.substr(0, colon);
  std::string_view minute = text.substr(colon + 1);
  // Only the first colon splits the text, so "2:05:00" leaves "05:00" as the minute and is refused
  // here.
  if (minute.find(':') != std::string_view::npos) return false;
  if (!is_unsigned_number(hour) || !is_unsigned_number(minute)) return false;
  return number_value(hour) < 24 && number_value(minute) < 60;
}

Result<bool> has_unfinished_backup(const std::filesystem::path& data_dir) {
  bool found = false;
  auto read = read_backup_tasks(data_dir, [&](const std::vector<StoredBackupTask>& tasks) {
    // The task type is not tested, so an unfinished task of another type in this list holds off a
    // backup too.
    found = std::any_of(tasks.begin(), tasks.end(), [](const StoredBackupTask& t) {
      return t.taskStatus == "interrupted" || t.taskStatus == "resuming" ||
             t.taskStatus == "running";
    });
  });
  // An unreadable list is an error, not a "no"; otherwise callers would go on to create a second
  // task beside one they could not see.
  if (!read) return fail(read.error());
  return found;
}

Result<bool> has_backup_task_in_minute(const std::filesystem::path& data_dir,
                                       std::string_view minute) {
  bool found = false;
  auto read = read_backup_tasks(data_dir, [&](const std::vector<StoredBackupTask>& tasks) {
    found = std::any_of(tasks.begin(), tasks.end(), [&](const StoredBackupTask& t) {
      // The minute is matched as a text prefix of the start time, whatever the task's status, so a
      // backup that already failed in this minute counts as well.
      return t.taskType == "backup" && std::string_view(t.startedAt).starts_with(minute);
    });
  });
  if (!read) return fail(read.error());
  return found;
}

VoidResult record_finished_backup_task(const PhotoServerState& state, const std::string& status,
                                       const std::vector<std::string>& types,
                                       const std::string& message) {
  StoredBackupTask task;
  task.id = new_uuid_v4();
  task.taskType = "backup";
  task.taskStatus = status;
  task.backupTypes = types;
  task.failCount = status == "failed" ? 1 : 0;
  task.startedAt = now_local_string();
  task.finishedAt = now_local_string();
  task.message = message;
  auto saved =
      edit_backup_tasks(state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
        list.tasks().push_back(std::move(task));
        // The stored element is passed, because the local task was moved from on the line above.
        give_up_older_backup_files(list, list.tasks().back());
        return TaskSave::kNow;
      });
  if (!saved) return saved;
  if (auto logged = append_log(state.data_dir, "backup", message); !logged) return logged;
  // Last on purpose: the record is saved and logged before the machine may begin to go down.
  if (status == "success") shutdown_after_backup(state);
  return {};
}

Result<std::optional<std::string>> create_backup_task(const PhotoServerState& state,
                                                      const PhotoServerConfig& config) {
  std::lock_guard lock(creation_mutex());
  const std::vector<std::string> types = normalize_backup_types(config.backup.types);
  // Success here means the outcome was stored, even a "failed" one, and yields no id, so callers
  // start no thread. An error means that the storing itself failed.
  auto recorded = [&](const std::string& status,
                      const std::string& message) -> Result<std::optional<std::string>> {
    if (auto r = record_finished_backup_task(state, status, types, message); !r) {
      return fail(r.error());
    }
    return std::nullopt;
  };
  if (types.empty()) return recorded("failed", "未选择备份类型");

  FileItems items;
  std::vector<std::string> problems;
  // Types are judged one by one and their files gathered in one list, so a type with a problem
  // does not keep the others from being backed up.
  for (const auto& type : types) {
    std::string_view label = directory_kind_label(type);
    const DirectoryConfig* photo = current_directory_of_kind(config.photoDirectories, type);
    const DirectoryConfig* backup = current_directory_of_kind(config.backupDirectories, type);
    struct stat st {};
    if (photo == nullptr) {
      problems.push_back(fmt::format("{}照片目录未配置", label));
    } else if (backup == nullptr) {
      // The order of this chain matters: both entries are known to exist before they are
      // dereferenced, and the photo path is tested before overlap_problem, whose folder comparison
      // just answers false for a missing path.
      problems.push_back(fmt::format("{}备份目录未配置", label));
    } else if (::stat(photo->path.c_str(), &st) != 0) {
      problems.push_back(fmt::format("{}照片目录不存在", label));
    } else if (auto problem = overlap_problem(config, *photo, *backup, label)) {
      problems.push_back(std::move(*problem));
    } else if (auto walked = collect_backup_files(photo->path, photo->path, backup->path,
                                                  {backup->path}, items);
               !walked) {
      // Unlike a configuration problem, a failed walk ends the whole creation, and no task is
      // stored from a partial listing.
      return fail(walked.error());
    }
  }

  // With no files, one problem is enough for "failed": an empty but usable type beside an
  // unconfigured one does not count as success. Two problems are joined as "A；B".
  if (items.empty()) {
    if (problems.empty()) return recorded("success", "没有需要备份的文件");
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "；") + p;
    return recorded("failed", joined);
  }

  StoredBackupTask task;
  task.id = new_uuid_v4();
  task.taskType = "backup";
  task.taskStatus = "running";
  task.backupTypes = types;
  task.totalCount = static_cast<std::uint32_t>(items.size());
  task.startedAt = now_local_string();
  // The task still runs for the usable types; its message carries only the first problem.
  if (!problems.empty()) task.message = problems.front();
  // The count and the id are copied out before the list and the task are moved away, as the log
  // line and the result still need them.
  const std::size_t count = items.size();
  task.files = TaskFiles(std::move(items));
  const std::string id = task.id;
  auto saved =
      edit_backup_tasks(state.data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
        list.tasks().push_back(std::move(task));
        return TaskSave::kNow;
      });
  if (!saved) return fail(saved.error());
  if (auto logged = append_log(state.data_dir, "backup",
                               fmt::format("创建备份任务: {}, 文件数: {}", id, count));
      !logged) {
    return fail(logged.error());
  }
  return std::optional<std::string>(id);
}

VoidResult trigger_backup_now(const PhotoServerState& state, const PhotoServerConfig& config) {
  std::lock_guard lock(creation_mutex());
  auto unfinished = has_unfinished_backup(state.data_dir);
  if (!unfinished) return fail(unfinished.error());
  if (*unfinished) return fail("已有备份任务未完成");
  auto id = create_backup_task(state, config);
  if (!id) return fail(id.error());
  // No id means a finished record was already stored, so there is nothing to run and the request
  // counts as handled.
  if (!*id) return {};
  if (auto logged = append_log(state.data_dir, "backup", "立即触发备份任务: " + **id); !logged) {
    return logged;
  }
  // Started with the mutex still held; a trigger waiting for it will then find the task in the
  // stored list.
  return start_thread(backup_now_thread, state, **id);
}

void backup_after_config_save(const PhotoServerState& state, const PhotoServerConfig& config) {
  if (!config.backup.enabled || !is_valid_backup_time(config.backup.time)) return;
  TimePoint now = clock_now();
  if (format_local_time(now, "%H:%M") != config.backup.time) return;
  std::lock_guard lock(creation_mutex());
  auto checked = [&]() -> VoidResult {
    // Tested here although trigger_backup_now tests again: here an unfinished task is an ordinary
    // skip with its own log line, there it would come back as a failure.
    auto unfinished = has_unfinished_backup(state.data_dir);
    if (!unfinished) return fail(unfinished.error());
    if (*unfinished) {
      return append_log(state.data_dir, "backup", "已有备份任务未完成，保存设置后不重复触发备份");
    }
    auto in_minute = has_backup_task_in_minute(state.data_dir, minute_key(now));
    if (!in_minute) return fail(in_minute.error());
    if (*in_minute) {
      return append_log(state.data_dir, "backup", "当前分钟已有备份任务，保存设置后不重复触发备份");
    }
    return trigger_backup_now(state, config);
  }();
  if (!checked) {
    (void)append_log(state.data_dir, "backup", "保存设置后触发备份失败: " + checked.error());
  }
}

void BackupScheduler::pass() {
  // A fresh snapshot each pass, so changed settings count from the next pass on, while one pass
  // works with a single consistent configuration.
  PhotoServerConfig config = state_.config->snapshot();
  if (!config.backup.enabled || !is_valid_backup_time(config.backup.time)) return;
  TimePoint now = clock_now();
  // Equal as texts: a valid time not written with two digits each never fires.
  if (format_local_time(now, "%H:%M") != config.backup.time) return;
  std::string key = minute_key(now);
  // Passes come 30 seconds apart, so a matching minute is usually met twice and the second meeting
  // stops here. The key holds the date, so the same time tomorrow differs. After a restart this
  // member is empty, and the test of the stored tasks below takes over.
  if (key == last_minute_) return;
  // Set before the tests, so that a skipped or failed minute is not tried again.
  last_minute_ = key;
  std::lock_guard lock(creation_mutex());
  auto checked = [&]() -> VoidResult {
    const auto& dir = state_.data_dir;
    if (auto logged = append_log(dir, "backup", "命中定时备份时间: " + config.backup.time);
        !logged) {
      return logged;
    }
    auto unfinished = has_unfinished_backup(dir);
    if (!unfinished) return fail(unfinished.error());
    if (*unfinished) return append_log(dir, "backup", "已有备份任务未完成，本次定时备份跳过");
    auto in_minute = has_backup_task_in_minute(dir, key);
    if (!in_minute) return fail(in_minute.error());
    if (*in_minute) return append_log(dir, "backup", "当前分钟已有备份任务，本次定时备份跳过");
    auto id = create_backup_task(state_, config);
    if (!id) return fail(id.error());
    if (!*id) return {};
    return start_thread(auto_backup_thread, state_, **id);
  }();
  if (!checked) {
    (void)append_log(state_.data_dir, "backup", "自动备份检查失败: " + checked.error());
  }
}

void run_backup_scheduler(PhotoServerState state) {
  // Made once, outside the loop, because it remembers the last minute handled between passes.
  BackupScheduler scheduler(std::move(state));
  while (true) {
    scheduler.pass();
    // Well under a minute, so that a matching minute is not slept through.
    sleep_on_clock(std::chrono::seconds(30));
  }
}

}  // namespace ruk
