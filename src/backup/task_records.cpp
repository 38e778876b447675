#include "backup/task_records.hpp"

#include <algorithm>
#include <chrono>

#include "core/data_file.hpp"
#include "core/file_snapshot.hpp"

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

}  // namespace

Result<std::vector<BackupTask>> load_backup_tasks(const std::filesystem::path& data_dir) {
  return read_data_list<BackupTask>(backup_tasks_file(data_dir), Absence::kAnyMetadataFailure);
}

VoidResult save_backup_tasks(const std::filesystem::path& data_dir,
                             const std::vector<BackupTask>& tasks) {
  return write_data_list(backup_tasks_file(data_dir), tasks);
}

Result<std::vector<MigrationTask>> load_migration_tasks(const std::filesystem::path& data_dir) {
  return read_data_list<MigrationTask>(migration_tasks_file(data_dir),
                                       Absence::kAnyMetadataFailure);
}

VoidResult save_migration_tasks(const std::filesystem::path& data_dir,
                                const std::vector<MigrationTask>& tasks) {
  return write_data_list(migration_tasks_file(data_dir), tasks);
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

Result<bool> is_migration_running(const std::filesystem::path& data_dir) {
  // Asked on every health request: the file, which lists every file of every
  // migration, is parsed again only once it has changed. A file changed in
  // the last two seconds is parsed every time, as it may be rewritten in
  // place without a visible change of size or times.
  static FileSnapshots<bool> answers;
  return answers.get(
      migration_tasks_file(data_dir),
      [&]() -> Result<bool> {
        auto tasks = load_migration_tasks(data_dir);
        if (!tasks) return fail(tasks.error());
        return std::any_of(tasks->begin(), tasks->end(), [](const MigrationTask& t) {
          return t.taskStatus == "running" || t.taskStatus == "resuming";
        });
      },
      std::chrono::seconds(2));
}

}  // namespace ruk
