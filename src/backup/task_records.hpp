#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The task files in the folder "data". A file whose metadata cannot be read
// counts as no tasks; "读取数据失败: {}" and "解析数据失败: {}" otherwise.
Result<std::vector<BackupTask>> load_backup_tasks(const std::filesystem::path& data_dir);
VoidResult save_backup_tasks(const std::filesystem::path& data_dir,
                             const std::vector<BackupTask>& tasks);
Result<std::vector<MigrationTask>> load_migration_tasks(const std::filesystem::path& data_dir);
VoidResult save_migration_tasks(const std::filesystem::path& data_dir,
                                const std::vector<MigrationTask>& tasks);

void recount_backup_task(BackupTask& task);
void recount_migration_task(MigrationTask& task);

// Whether any migration task is "running" or "resuming" in the file as it is
// now (parsed again only when it has changed).
Result<bool> is_migration_running(const std::filesystem::path& data_dir);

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
