#pragma once

// The summaries of the task files that the window, the health answer and the
// update apply read; built on every call from what the task files' store
// keeps of each task (its fields and the lines of its failed items), which
// follows every change of the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"

namespace ruk {

struct BackupStatus {
  std::optional<std::string> lastTaskId;
  std::optional<std::string> lastFinishedAt;
  std::optional<std::string> lastStatus;
  std::optional<std::string> lastMessage;
  std::optional<std::string> lastErrorDetail;
  bool running = false;
  bool interrupted = false;
  std::optional<std::string> currentStatus;
  std::uint32_t progressPercent = 0;
  std::optional<std::string> taskId;
  std::optional<std::string> currentFileName;
  std::optional<std::string> message;

  bool operator==(const BackupStatus&) const = default;
};

struct MigrationStatus {
  std::string taskId;
  std::string directoryId;
  std::string directoryKind;
  std::string taskStatus;
  std::uint32_t progressPercent = 0;
  std::optional<std::string> message;
  std::optional<std::string> errorDetail;

  bool operator==(const MigrationStatus&) const = default;
};

// The last ended backup with the details of its failed files, and the
// current unfinished one with its progress.
Result<BackupStatus> build_backup_status(const std::filesystem::path& data_dir);

// One entry per directory (`directoryId` and `directoryKind`), from its
// newest task, newest first.
Result<std::vector<MigrationStatus>> build_migration_statuses(
    const std::filesystem::path& data_dir);

// Whether a migration of the photo directory with this configured path is
// running or resuming.
Result<bool> is_photo_directory_moving(const std::filesystem::path& data_dir,
                                       const std::string& directory);

// The progress of `done` of `total` files in whole percent, in saturating
// 32-bit arithmetic, at most 100.
std::uint32_t progress_percent(std::uint32_t total, std::initializer_list<std::uint32_t> done);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<BackupStatus> {
  static constexpr std::string_view name = "BackupStatus";
  static constexpr auto fields = std::make_tuple(
      field("lastTaskId", &BackupStatus::lastTaskId),
      field("lastFinishedAt", &BackupStatus::lastFinishedAt),
      field("lastStatus", &BackupStatus::lastStatus),
      field("lastMessage", &BackupStatus::lastMessage),
      field("lastErrorDetail", &BackupStatus::lastErrorDetail),
      field("running", &BackupStatus::running), field("interrupted", &BackupStatus::interrupted),
      field("currentStatus", &BackupStatus::currentStatus),
      field("progressPercent", &BackupStatus::progressPercent),
      field("taskId", &BackupStatus::taskId),
      field("currentFileName", &BackupStatus::currentFileName),
      field("message", &BackupStatus::message));
};

template <>
struct RecordTraits<MigrationStatus> {
  static constexpr std::string_view name = "MigrationStatus";
  static constexpr auto fields =
      std::make_tuple(field("taskId", &MigrationStatus::taskId),
                      field("directoryId", &MigrationStatus::directoryId),
                      field("directoryKind", &MigrationStatus::directoryKind),
                      field("taskStatus", &MigrationStatus::taskStatus),
                      field("progressPercent", &MigrationStatus::progressPercent),
                      field("message", &MigrationStatus::message),
                      field("errorDetail", &MigrationStatus::errorDetail));
};

}  // namespace ruk::json
