#include "backup/run_steps.hpp"

namespace ruk::run_steps {

bool is_done(std::string_view status) {
  return status == "success" || status == "skipped" || status == "failed";
}

std::uint32_t* counter_for(BackupTask& task, std::string_view status) {
  if (status == "success") return &task.successCount;
  if (status == "failed") return &task.failCount;
  if (status == "skipped") return &task.skippedCount;
  return nullptr;
}

std::uint32_t* counter_for(MigrationTask& task, std::string_view status) {
  if (status == "success" || status == "skipped") return &task.successCount;
  if (status == "failed") return &task.failCount;
  return nullptr;
}

}  // namespace ruk::run_steps
