#include "shell/services.hpp"

#include "http/server_thread.hpp"
#include "network/discovery.hpp"
#include "network/routes.hpp"
#include "photos/handlers.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  http::ExternalHandlers handlers;
  register_photo_routes(handlers);
  handlers.network_routes = register_network_routes;
  http::start_http_server_thread(state, std::move(handlers));
  // After the backup scheduler once that exists; before the update checker.
  start_discovery_thread(state.data_dir, state.config, discovery_port_from_environment());
}

}  // namespace ruk
