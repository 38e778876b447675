#include "shell/services.hpp"

#include "http/server_thread.hpp"
#include "photos/handlers.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  http::ExternalHandlers handlers;
  register_photo_routes(handlers);
  http::start_http_server_thread(state, std::move(handlers));
}

}  // namespace ruk
