/*
 * Narrows a freshly built backup status to its running flag, passing a failure on.
 */
#include "update/backup_busy.hpp"

#include "backup/status.hpp"

namespace ruk::update {

Result<bool> is_backup_running(const std::filesystem::path& data_dir) {
  auto status = build_backup_status(data_dir);
  if (!status) return fail(status.error());
  return status->running;
}

}  // namespace ruk::update
