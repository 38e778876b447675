#pragma once

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

// The update routes: check, apply, settings (GET and POST) and the log.
void register_update_routes(http::Router& router, const PhotoServerState& state);

}  // namespace ruk
