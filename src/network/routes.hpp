#pragma once

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

// GET /api/network/info, GET /api/network/firewall, POST /api/network/ping and
// POST /api/network/fix. Each runs on the blocking pool, since each waits for
// commands (even `hostname` could stall an I/O thread).
void register_network_routes(http::Router& router, const PhotoServerState& state);

}  // namespace ruk
