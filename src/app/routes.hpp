#pragma once

#include <memory>

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

// The router of the 25 API paths: every feature registers its own routes, in
// the order of the table, and the client-tracking layer is its hook.
std::unique_ptr<http::Router> build_router(const PhotoServerState& state,
                                           http::Router::Spawner spawn_blocking);

}  // namespace ruk
