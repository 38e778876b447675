#include "app/services.hpp"

#include <thread>

#include "app/http_server.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/task_repair.hpp"
#include "core/atomic_file.hpp"
#include "network/discovery.hpp"
#include "update/checker.hpp"
#include "update/cleanup.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  // A save cut off by the end of the last process left its new text beside
  // the file it was to replace; nothing of this one writes there yet.
  fs::remove_abandoned_temp_files(state.data_dir);
  fs::remove_abandoned_temp_files(state.data_dir / "data");
  start_http_server_thread(state);
  // Before any run can start: tasks a previous process left running become
  // interrupted, and their half-written copies go.
  mark_interrupted_backup_tasks(state);
  mark_interrupted_migration_tasks(state);
  std::thread(run_backup_scheduler, state.clone()).detach();
  start_discovery_thread(state.data_dir, state.config, discovery_port_from_environment());
  update::start_update_checker(state);
  update::start_temp_cleanup(state);
}

}  // namespace ruk
