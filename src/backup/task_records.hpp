#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/file_items.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

// The backup and migration task records and the two files that keep them.

namespace ruk {

// One declaration for each task record; `Files` is how its file items are
// held: as records (what a whole load gives) or as the task file's store
// holds them (TaskFiles).
template <class Files>
struct BasicBackupTask {
  std::string id;
  std::string taskType;
  std::string taskStatus;
  std::vector<std::string> backupTypes;
  std::uint32_t totalCount = 0;
  std::uint32_t successCount = 0;
  std::uint32_t failCount = 0;
  std::uint32_t skippedCount = 0;
  std::optional<std::string> currentFileName;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> interruptedAt;
  std::optional<std::string> message;
  Files files;

  bool operator==(const BasicBackupTask&) const = default;
};

template <class Files>
struct BasicMigrationTask {
  std::string id;
  std::string directoryId;
  std::string directoryKind;
  std::string dirType;
  std::string sourcePath;
  std::string targetPath;
  std::string taskStatus;
  std::uint32_t totalCount = 0;
  std::uint32_t successCount = 0;
  std::uint32_t failCount = 0;
  std::optional<std::string> currentFileName;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> interruptedAt;
  std::optional<std::string> message;
  Files files;

  bool operator==(const BasicMigrationTask&) const = default;
};

using BackupTask = BasicBackupTask<std::vector<BackupFileItem>>;
using MigrationTask = BasicMigrationTask<std::vector<BackupFileItem>>;

// The file items of one task as the store of its task file keeps them: in
// memory (FileItems) only while a change or a run needs them, otherwise as
// the place of the list in the file on disk. What the status readers need of
// them, the lines of the failed files, is kept either way.
class TaskFiles {
 public:
  TaskFiles() = default;
  // A list that is not in the file yet.
  explicit TaskFiles(FileItems items);
  TaskFiles(TaskFiles&&) noexcept = default;
  TaskFiles& operator=(TaskFiles&&) noexcept = default;

  // "文件：{}\n原因：{}" for each failed item in list order, joined by an empty
  // line, each naming the item as the status of its kind does; none when no
  // item failed. Worked out from held items when first asked for after a
  // change, under the store's lock.
  const std::optional<std::string>& failed_lines() const;

  // How the status of a task's kind names a failed item.
  using NameOf = const std::string& (*)(const BackupFileItem&);

 private:
  template <class>
  friend class TaskFile;
  template <class>
  friend class TaskList;
  friend struct json::Codec<TaskFiles>;

  std::unique_ptr<FileItems> items_;  // held
  // Where the list lies in the file as last read or written ("[...]").
  bool on_disk_ = false;
  std::uint64_t at_ = 0;
  std::uint64_t length_ = 0;
  // The text there is exactly what writing the list would give, so a
  // rewrite may copy it.
  bool canonical_ = false;
  NameOf name_of_ = nullptr;
  mutable std::optional<std::string> failed_lines_;
  mutable bool lines_stale_ = false;
};

using StoredBackupTask = BasicBackupTask<TaskFiles>;
using StoredMigrationTask = BasicMigrationTask<TaskFiles>;

// The task files in the folder "data". Readers: a file whose metadata cannot
// be read, or that holds only white space, counts as no tasks;
// "读取数据失败: {}" and "解析数据失败: {}" otherwise. They see a run's progress
// even before it has been written. A whole load holds every task's items;
// the server's own code reads and changes the tasks through the store below.
Result<std::vector<BackupTask>> load_backup_tasks(const std::filesystem::path& data_dir);
Result<std::vector<MigrationTask>> load_migration_tasks(const std::filesystem::path& data_dir);

// Replace the whole file with the list ("创建数据目录失败: {}",
// "写入数据失败: {}"), through a temporary file renamed over it.
VoidResult save_backup_tasks(const std::filesystem::path& data_dir,
                             const std::vector<BackupTask>& tasks);
VoidResult save_migration_tasks(const std::filesystem::path& data_dir,
                                const std::vector<MigrationTask>& tasks);

// How a change to a task file reaches the disk.
enum class TaskSave {
  kNone,  // nothing changed
  kNow,   // written before the change returns
  // A run's progress: kept in memory (readers see it) and written at most
  // about once a second; a flush writes it at once.
  kProgress,
};

// The tasks of a file as a change sees them. A task's items are read from the
// file when first asked for and stay in memory until the change is written,
// or while a run holds the task (TaskPin).
template <class Stored>
class TaskList {
 public:
  std::vector<Stored>& tasks() { return tasks_; }
  // The task with this id (exact text), or null.
  Stored* find(std::string_view id);
  Result<FileItems*> items(Stored& task);
  // The task keeps its counts and times and no longer lists its files.
  static void give_up_files(Stored& task);
  // Whether any of the task's items is "failed", without reading them.
  static bool any_failed(const Stored& task);

  // What reads a task's items from the file it was read from.
  struct Source {
    virtual Result<std::unique_ptr<FileItems>> read_items(const TaskFiles& files) = 0;

   protected:
    ~Source() = default;
  };
  TaskList(std::vector<Stored>& tasks, Source& source) : tasks_(tasks), source_(source) {}

 private:
  std::vector<Stored>& tasks_;
  Source& source_;
};

// One load, change and save of a task file, under the file's process-wide
// lock, so that no two writers lose each other's changes. The tasks are the
// file's, parsed once and read again only when the file changed on disk. A
// file that exists but cannot be read, or whose metadata fails for any reason
// but not existing, is never replaced: the change is refused with
// "读取数据失败: {}" (or "解析数据失败: {}") and the history stays as it is.
// A change that fails must leave the tasks as it found them.
template <class Stored>
using TasksEdit = std::function<Result<TaskSave>(TaskList<Stored>& list)>;
VoidResult edit_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksEdit<StoredBackupTask>& edit);
VoidResult edit_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksEdit<StoredMigrationTask>& edit);

// The same over whole records, every task's items included: for changes by
// hand that need them all (tests, tools); costly for a large history.
template <class Task>
using TasksChange = std::function<Result<TaskSave>(std::vector<Task>& tasks)>;
VoidResult change_backup_tasks(const std::filesystem::path& data_dir,
                               const TasksChange<BackupTask>& change);
VoidResult change_migration_tasks(const std::filesystem::path& data_dir,
                                  const TasksChange<MigrationTask>& change);

// Writes progress that is still held back.
VoidResult flush_backup_tasks(const std::filesystem::path& data_dir);
VoidResult flush_migration_tasks(const std::filesystem::path& data_dir);

// Reads without copying: every field of each task, and of its items only
// the lines of the failed ones; the readers' rules as load_*.
template <class Stored>
using TasksReader = std::function<void(const std::vector<Stored>& tasks)>;
VoidResult read_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksReader<StoredBackupTask>& read);
VoidResult read_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksReader<StoredMigrationTask>& read);

// Reads one task with its items under the file's lock, changing nothing: the
// items a run holds (TaskPin) as they are, else read from the file. `read`
// gets null for both when no task has this id.
using MigrationItemsReader =
    std::function<VoidResult(const StoredMigrationTask* task, const FileItems* items)>;
VoidResult read_migration_items(const std::filesystem::path& data_dir, std::string_view id,
                                const MigrationItemsReader& read);

// Keeps a task's items in memory from the first change that reads them until
// it is dropped, so that a run's steps never read them from the file again.
class TaskPin {
 public:
  TaskPin(TaskPin&& other) noexcept : release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  TaskPin& operator=(TaskPin&&) = delete;
  ~TaskPin() {
    if (release_) release_();
  }

 private:
  friend TaskPin pin_backup_task(const std::filesystem::path&, const std::string&);
  friend TaskPin pin_migration_task(const std::filesystem::path&, const std::string&);
  explicit TaskPin(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};
TaskPin pin_backup_task(const std::filesystem::path& data_dir, const std::string& id);
TaskPin pin_migration_task(const std::filesystem::path& data_dir, const std::string& id);

void recount_backup_task(BackupTask& task);
void recount_migration_task(MigrationTask& task);
void recount_backup_task(StoredBackupTask& task, const FileItems& files);
void recount_migration_task(StoredMigrationTask& task, const FileItems& files);

// When a task has ended, the ended tasks before it give up their items:
// nothing reads them again, and the nightly task lists every file of the
// photo directories, so the file would grow by the whole library each night.
// For migrations only tasks that moved everything ("success", no failed
// item): the others can be resumed, and each directory's newest task shows
// its failed files.
void give_up_older_backup_files(TaskList<StoredBackupTask>& list, const StoredBackupTask& ended);
void give_up_older_migration_files(TaskList<StoredMigrationTask>& list,
                                   const StoredMigrationTask& ended);

// Whether any migration task is "running" or "resuming" in the file as it is
// now (parsed again only when it has changed).
Result<bool> is_migration_running(const std::filesystem::path& data_dir);

// "migration-tasks.json" of the folder "data".
std::filesystem::path migration_tasks_path(const std::filesystem::path& data_dir);
// Counts every change of this process's list of the migration tasks, those
// not yet written included; lives as long as the process.
const std::atomic<std::uint64_t>& migration_tasks_changes(const std::filesystem::path& data_dir);

// The task of the list with this id (exact text), or null.
BackupTask* find_backup_task(std::vector<BackupTask>& tasks, std::string_view id);
MigrationTask* find_migration_task(std::vector<MigrationTask>& tasks, std::string_view id);

}  // namespace ruk

namespace ruk::json {

template <class Files>
struct RecordTraits<BasicBackupTask<Files>> {
  using T = BasicBackupTask<Files>;
  static constexpr std::string_view name = "BackupTask";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("taskType", &T::taskType), field("taskStatus", &T::taskStatus),
      field("backupTypes", &T::backupTypes), field("totalCount", &T::totalCount),
      field("successCount", &T::successCount), field("failCount", &T::failCount),
      field("skippedCount", &T::skippedCount), field("currentFileName", &T::currentFileName),
      field("startedAt", &T::startedAt), field("finishedAt", &T::finishedAt),
      field("interruptedAt", &T::interruptedAt), field("message", &T::message),
      field("files", &T::files));
};

template <class Files>
struct RecordTraits<BasicMigrationTask<Files>> {
  using T = BasicMigrationTask<Files>;
  static constexpr std::string_view name = "MigrationTask";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("directoryId", &T::directoryId),
      field("directoryKind", &T::directoryKind), field("dirType", &T::dirType),
      field("sourcePath", &T::sourcePath), field("targetPath", &T::targetPath),
      field("taskStatus", &T::taskStatus), field("totalCount", &T::totalCount),
      field("successCount", &T::successCount), field("failCount", &T::failCount),
      field("currentFileName", &T::currentFileName), field("startedAt", &T::startedAt),
      field("finishedAt", &T::finishedAt), field("interruptedAt", &T::interruptedAt),
      field("message", &T::message), field("files", &T::files));
};

}  // namespace ruk::json
