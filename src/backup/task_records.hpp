#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"

// The backup and migration task records; the health answer reads the
// migrations today, the backup and migration runs and their commands will
// write them.

namespace ruk {

// One file of a backup or migration task.
struct BackupFileItem {
  std::string sourcePath;
  std::string targetPath;
  std::string tempPath;
  std::uint64_t fileSize = 0;
  std::string mtime;
  std::optional<std::string> md5;
  std::string status;
  std::optional<std::string> message;

  bool operator==(const BackupFileItem&) const = default;
};

struct BackupTask {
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
  std::vector<BackupFileItem> files;

  bool operator==(const BackupTask&) const = default;
};

struct MigrationTask {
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
  std::vector<BackupFileItem> files;

  bool operator==(const MigrationTask&) const = default;
};

// The task files in the folder "data". Readers: a file whose metadata cannot
// be read, or that holds only white space, counts as no tasks;
// "读取数据失败: {}" and "解析数据失败: {}" otherwise. They see a run's progress
// even before it has been written.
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

// One load, change and save of a task file, under the file's process-wide
// lock, so that no two writers lose each other's changes. The list is the
// file's, parsed once and read again only when the file changed on disk. A
// file that exists but cannot be read, or whose metadata fails for any reason
// but not existing, is never replaced: the change is refused with
// "读取数据失败: {}" (or "解析数据失败: {}") and the history stays as it is.
// A change that fails must leave the list as it found it.
template <class Task>
using TasksChange = std::function<Result<TaskSave>(std::vector<Task>& tasks)>;
VoidResult change_backup_tasks(const std::filesystem::path& data_dir,
                               const TasksChange<BackupTask>& change);
VoidResult change_migration_tasks(const std::filesystem::path& data_dir,
                                  const TasksChange<MigrationTask>& change);

// Writes progress that is still held back.
VoidResult flush_backup_tasks(const std::filesystem::path& data_dir);
VoidResult flush_migration_tasks(const std::filesystem::path& data_dir);

// Reads without copying the list; the readers' rules as load_*.
template <class Task>
using TasksReader = std::function<void(const std::vector<Task>& tasks)>;
VoidResult read_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksReader<BackupTask>& read);
VoidResult read_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksReader<MigrationTask>& read);

void recount_backup_task(BackupTask& task);
void recount_migration_task(MigrationTask& task);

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

template <>
struct RecordTraits<BackupFileItem> {
  static constexpr std::string_view name = "BackupFileItem";
  static constexpr auto fields = std::make_tuple(
      field("sourcePath", &BackupFileItem::sourcePath),
      field("targetPath", &BackupFileItem::targetPath),
      field("tempPath", &BackupFileItem::tempPath), field("fileSize", &BackupFileItem::fileSize),
      field("mtime", &BackupFileItem::mtime), field("md5", &BackupFileItem::md5),
      field("status", &BackupFileItem::status), field("message", &BackupFileItem::message));
};

template <>
struct RecordTraits<BackupTask> {
  static constexpr std::string_view name = "BackupTask";
  static constexpr auto fields = std::make_tuple(
      field("id", &BackupTask::id), field("taskType", &BackupTask::taskType),
      field("taskStatus", &BackupTask::taskStatus),
      field("backupTypes", &BackupTask::backupTypes),
      field("totalCount", &BackupTask::totalCount),
      field("successCount", &BackupTask::successCount),
      field("failCount", &BackupTask::failCount),
      field("skippedCount", &BackupTask::skippedCount),
      field("currentFileName", &BackupTask::currentFileName),
      field("startedAt", &BackupTask::startedAt), field("finishedAt", &BackupTask::finishedAt),
      field("interruptedAt", &BackupTask::interruptedAt), field("message", &BackupTask::message),
      field("files", &BackupTask::files));
};

template <>
struct RecordTraits<MigrationTask> {
  static constexpr std::string_view name = "MigrationTask";
  static constexpr auto fields = std::make_tuple(
      field("id", &MigrationTask::id), field("directoryId", &MigrationTask::directoryId),
      field("directoryKind", &MigrationTask::directoryKind),
      field("dirType", &MigrationTask::dirType), field("sourcePath", &MigrationTask::sourcePath),
      field("targetPath", &MigrationTask::targetPath),
      field("taskStatus", &MigrationTask::taskStatus),
      field("totalCount", &MigrationTask::totalCount),
      field("successCount", &MigrationTask::successCount),
      field("failCount", &MigrationTask::failCount),
      field("currentFileName", &MigrationTask::currentFileName),
      field("startedAt", &MigrationTask::startedAt),
      field("finishedAt", &MigrationTask::finishedAt),
      field("interruptedAt", &MigrationTask::interruptedAt),
      field("message", &MigrationTask::message), field("files", &MigrationTask::files));
};

}  // namespace ruk::json
