#include "app/services.hpp"

#include "app/http_server.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) { start_http_server_thread(state); }

}  // namespace ruk
