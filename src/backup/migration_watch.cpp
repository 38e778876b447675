#include "backup/migration_watch.hpp"

#include "backup/task_records.hpp"

namespace ruk {

MigrationStatusWatch::MigrationStatusWatch(const std::filesystem::path& data_dir)
    : data_dir_(data_dir),
      list_changes_(migration_tasks_changes(data_dir)),
      file_(migration_tasks_path(data_dir)) {}

Result<bool> MigrationStatusWatch::running() {
  // Both counts before the list is read: a change after them makes the
  // answer kept below stale at once.
  std::uint64_t generation = file_.generation();
  std::uint64_t list_changes = list_changes_.load();
  std::uint64_t stamp = (generation + list_changes) << 1;
  std::uint64_t kept = kept_.load();
  if (generation != 0 && kept != 0 && (kept & ~std::uint64_t{1}) == stamp) return (kept & 1) != 0;
  auto running = is_migration_running(data_dir_);
  if (running && generation != 0) kept_.store(stamp | (*running ? 1 : 0));
  return running;
}

}  // namespace ruk
