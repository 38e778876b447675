#include "backup/task_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/data_file.hpp"
#include "core/fs.hpp"

namespace ruk {

namespace {

std::filesystem::path backup_tasks_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "backup-tasks.json";
}
std::filesystem::path migration_tasks_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "migration-tasks.json";
}

template <class Item>
std::uint32_t count_status(const std::vector<Item>& files, std::string_view status) {
  return static_cast<std::uint32_t>(std::count_if(
      files.begin(), files.end(), [&](const Item& f) { return f.status == status; }));
}

using fs::FileIdentity;
using fs::identity_of;

enum class Strictness {
  kReader,  // any metadata failure is an empty list
  kWriter,  // only a file that does not exist is an empty list
};

// One task file as this process knows it. Runs change one file item at a
// time; parsing and rewriting the whole file for each would make a run's cost
// grow with the square of its files, so the parsed list stays here, is read
// again only when the file changed on disk, and a run's progress is written
// at most about once a second.
template <class Task>
class TaskFile {
 public:
  explicit TaskFile(std::filesystem::path path) : path_(std::move(path)) {}

  VoidResult read(const TasksReader<Task>& use) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kReader);
    if (!fresh) return fail(fresh.error());
    use(*fresh ? tasks_ : empty_);
    return {};
  }

  VoidResult change(const TasksChange<Task>& change) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    // Counted whatever the change does; counting one too many costs a reader
    // one more look at the file.
    struct Count {
      std::atomic<std::uint64_t>& changes;
      ~Count() { changes.fetch_add(1); }
    } count{changes_};
    auto save = change(tasks_);
    if (!save) return fail(save.error());
    switch (*save) {
      case TaskSave::kNone:
        return {};
      case TaskSave::kNow:
        return write();
      case TaskSave::kProgress:
        dirty_ = true;
        if (std::chrono::steady_clock::now() - last_write_ >= progress_interval()) return write();
        return {};
    }
    return {};
  }

  const std::atomic<std::uint64_t>& changes() const { return changes_; }

  VoidResult flush() {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    return dirty_ ? write() : VoidResult{};
  }

  VoidResult replace(const std::vector<Task>& tasks) {
    std::lock_guard lock(mutex_);
    changes_.fetch_add(1);
    tasks_ = tasks;
    loaded_ = true;
    return write();
  }

 private:
  // Makes tasks_ what the file holds (with this process's unwritten progress).
  // Gives false when a reader is to see no tasks without the list changing.
  Result<bool> refresh(Strictness strictness) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        if (!(loaded_ && !identity_)) {
          // Gone since it was read (or never read): no tasks.
          tasks_.clear();
          changes_.fetch_add(1);
          identity_.reset();
          loaded_ = true;
          dirty_ = false;
        }
        return true;
      }
      if (strictness == Strictness::kReader) return false;
      return fail("读取数据失败: " + fs::os_error_text(err));
    }
    FileIdentity identity = identity_of(st);
    if (loaded_ && identity_ == identity) return true;
    // Read for the first time, or changed by another hand: the file wins and
    // progress held back is dropped, as a restart would drop it.
    loaded_ = false;
    dirty_ = false;
    auto list = read_data_list<Task>(path_);
    if (!list) return fail(list.error());
    tasks_ = std::move(*list);
    changes_.fetch_add(1);
    identity_ = identity;
    loaded_ = true;
    return true;
  }

  VoidResult write() {
    auto started = std::chrono::steady_clock::now();
    auto written = write_data_list(path_, tasks_);
    if (!written) {
      // Nothing of a failed save is kept: the next step reads the file again.
      loaded_ = false;
      dirty_ = false;
      return written;
    }
    last_write_ = std::chrono::steady_clock::now();
    write_cost_ = last_write_ - started;
    dirty_ = false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      identity_ = identity_of(st);
    } else {
      loaded_ = false;
    }
    return {};
  }

  // Once a second, but never more than a fifth of the time on rewriting a
  // very large file.
  std::chrono::steady_clock::duration progress_interval() const {
    return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 4 * write_cost_);
  }

  std::mutex mutex_;
  const std::filesystem::path path_;
  const std::vector<Task> empty_;
  std::vector<Task> tasks_;
  bool loaded_ = false;
  std::optional<FileIdentity> identity_;  // none: the file does not exist
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  std::chrono::steady_clock::duration write_cost_{};
  std::atomic<std::uint64_t> changes_{0};
};

// One TaskFile per file path for the life of the process, so that every
// thread that touches a file shares its lock.
template <class Task>
TaskFile<Task>& task_file(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<TaskFile<Task>>> registry;
  std::string key = path.lexically_normal().native();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<TaskFile<Task>>(path);
  return *slot;
}

TaskFile<BackupTask>& backup_file(const std::filesystem::path& data_dir) {
  return task_file<BackupTask>(backup_tasks_file(data_dir));
}
TaskFile<MigrationTask>& migration_file(const std::filesystem::path& data_dir) {
  return task_file<MigrationTask>(migration_tasks_file(data_dir));
}

template <class Task>
Result<std::vector<Task>> copy_of(TaskFile<Task>& file) {
  std::vector<Task> out;
  auto read = file.read([&](const std::vector<Task>& tasks) { out = tasks; });
  if (!read) return fail(read.error());
  return out;
}

template <class Task>
Task* find_task(std::vector<Task>& tasks, std::string_view id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  return it == tasks.end() ? nullptr : &*it;
}

}  // namespace

Result<std::vector<BackupTask>> load_backup_tasks(const std::filesystem::path& data_dir) {
  return copy_of(backup_file(data_dir));
}

Result<std::vector<MigrationTask>> load_migration_tasks(const std::filesystem::path& data_dir) {
  return copy_of(migration_file(data_dir));
}

VoidResult save_backup_tasks(const std::filesystem::path& data_dir,
                             const std::vector<BackupTask>& tasks) {
  return backup_file(data_dir).replace(tasks);
}

VoidResult save_migration_tasks(const std::filesystem::path& data_dir,
                                const std::vector<MigrationTask>& tasks) {
  return migration_file(data_dir).replace(tasks);
}

VoidResult change_backup_tasks(const std::filesystem::path& data_dir,
                               const TasksChange<BackupTask>& change) {
  return backup_file(data_dir).change(change);
}

VoidResult change_migration_tasks(const std::filesystem::path& data_dir,
                                  const TasksChange<MigrationTask>& change) {
  return migration_file(data_dir).change(change);
}

VoidResult flush_backup_tasks(const std::filesystem::path& data_dir) {
  return backup_file(data_dir).flush();
}

VoidResult flush_migration_tasks(const std::filesystem::path& data_dir) {
  return migration_file(data_dir).flush();
}

VoidResult read_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksReader<BackupTask>& read) {
  return backup_file(data_dir).read(read);
}

VoidResult read_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksReader<MigrationTask>& read) {
  return migration_file(data_dir).read(read);
}

void recount_backup_task(BackupTask& task) {
  task.totalCount = static_cast<std::uint32_t>(task.files.size());
  task.successCount = count_status(task.files, "success");
  task.failCount = count_status(task.files, "failed");
  task.skippedCount = count_status(task.files, "skipped");
}

void recount_migration_task(MigrationTask& task) {
  task.totalCount = static_cast<std::uint32_t>(task.files.size());
  task.successCount = count_status(task.files, "success") + count_status(task.files, "skipped");
  task.failCount = count_status(task.files, "failed");
}

std::filesystem::path migration_tasks_path(const std::filesystem::path& data_dir) {
  return migration_tasks_file(data_dir);
}

const std::atomic<std::uint64_t>& migration_tasks_changes(const std::filesystem::path& data_dir) {
  return migration_file(data_dir).changes();
}

Result<bool> is_migration_running(const std::filesystem::path& data_dir) {
  bool running = false;
  auto read = read_migration_tasks(data_dir, [&](const std::vector<MigrationTask>& tasks) {
    running = std::any_of(tasks.begin(), tasks.end(), [](const MigrationTask& t) {
      return t.taskStatus == "running" || t.taskStatus == "resuming";
    });
  });
  if (!read) return fail(read.error());
  return running;
}

BackupTask* find_backup_task(std::vector<BackupTask>& tasks, std::string_view id) {
  return find_task(tasks, id);
}

MigrationTask* find_migration_task(std::vector<MigrationTask>& tasks, std::string_view id) {
  return find_task(tasks, id);
}

}  // namespace ruk
