#include "app/routes.hpp"

#include "backup/migration_relist.hpp"
#include "backup/migration_watch.hpp"
#include "backup/status.hpp"
#include "network/routes.hpp"
#include "photos/routes.hpp"
#include "services/clients.hpp"
#include "services/routes.hpp"
#include "update/routes.hpp"

namespace ruk {

std::unique_ptr<http::Router> build_router(const PhotoServerState& state,
                                           http::Router::Spawner spawn_blocking) {
  auto router = std::make_unique<http::Router>(
      std::move(spawn_blocking),
      [state = state.clone()](const http::Request& request) { track_client(state, request); });
  // The health answer reads the migration tasks on every request; the watch
  // answers from memory while nothing has changed them.
  auto migrations = std::make_shared<MigrationStatusWatch>(state.data_dir);
  register_status_routes(*router, state,
                         [migrations](const std::filesystem::path&) { return migrations->running(); });
  register_photo_routes(
      *router, state,
      [data_dir = state.data_dir](const std::string& directory) {
        // A task file that cannot be read stops no upload, as before migrations
        // were asked: the health answer reports it.
        return is_photo_directory_moving(data_dir, directory).value_or(false);
      },
      [state = state.clone()](const std::string& path) {
        return migration_copies_of(state, path);
      });
  register_network_routes(*router, state);
  register_update_routes(*router, state);
  register_monitoring_routes(*router, state);
  return router;
}

}  // namespace ruk
