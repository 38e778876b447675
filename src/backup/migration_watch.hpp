#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/path_watch.hpp"
#include "core/result.hpp"

namespace ruk {

// Whether a migration runs, as is_migration_running() answers it, kept in
// memory until something could have changed the answer: a change of this
// process's list of migration tasks (which readers see before it is written)
// or any change of the task file and its folder on disk. A request then
// costs no file-system lookup and still sees every change made before it.
// Errors are never kept: a file that cannot be read is read again.
class MigrationStatusWatch {
 public:
  explicit MigrationStatusWatch(const std::filesystem::path& data_dir);

  Result<bool> running();

 private:
  const std::filesystem::path data_dir_;
  const std::atomic<std::uint64_t>& list_changes_;
  PathWatch file_;
  // The answer (bit 0) and the sum of both counts it was worked out at (the
  // rest): both counts only grow, so the sum moves whenever either does.
  // 0: nothing kept.
  std::atomic<std::uint64_t> kept_{0};
};

}  // namespace ruk
