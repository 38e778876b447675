#pragma once

#include "core/state.hpp"
#include "http/router.hpp"
#include "services/health.hpp"

namespace ruk {

// The shared services' routes, in two groups because the route table lists
// them at its two ends: GET /api/health and GET /api/config/public first...
void register_status_routes(http::Router& router, const PhotoServerState& state,
                            MigrationCheck migration_running);

// ...and GET /api/clients, /api/logs and /api/transfers last.
void register_monitoring_routes(http::Router& router, const PhotoServerState& state);

}  // namespace ruk
