#include "shell/services.hpp"

#include <thread>

#include "backup/backup_schedule.hpp"
#include "backup/task_repair.hpp"
#include "http/server_thread.hpp"
#include "network/discovery.hpp"
#include "network/routes.hpp"
#include "photos/handlers.hpp"
#include "update/checker.hpp"
#include "update/cleanup.hpp"
#include "update/routes.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  http::ExternalHandlers handlers;
  register_photo_routes(handlers);
  handlers.network_routes = register_network_routes;
  handlers.update_routes = register_update_routes;
  http::start_http_server_thread(state, std::move(handlers));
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
