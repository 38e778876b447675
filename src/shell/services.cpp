#include "shell/services.hpp"

namespace ruk {

void start_services(const PhotoServerState& /*state*/) {}

}  // namespace ruk
