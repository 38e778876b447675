#pragma once

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

// GET /api/network/info, GET /api/network/firewall, POST /api/network/ping and
// POST /api/network/fix. Each waits for its commands on the blocking pool
// (even `hostname` could stall an I/O thread); a ping or a repair that waits
// for its turn holds no thread.
void register_network_routes(http::Router& router, const PhotoServerState& state);

}  // namespace ruk
