#include "app/services.hpp"

#include <thread>

#include "app/http_server.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/task_repair.hpp"
#include "network/discovery.hpp"
#include "photos/upload_records.hpp"
#include "update/checker.hpp"
#include "update/cleanup.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  // Before the first request can read the index: uploads a killed process
  // left between their rename and the index save are written in.
  settle_upload_records(state);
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
