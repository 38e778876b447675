#include "update/backup_busy.hpp"

namespace ruk::update {

// Interim until the backup status lands: refuses, as an unreadable task
// file would, so that no apply runs while a backup might.
Result<bool> is_backup_running(const std::filesystem::path&) {
  return fail("备份状态不可用");
}

}  // namespace ruk::update
