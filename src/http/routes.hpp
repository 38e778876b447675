#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk::http {

// A route whose subsystem fills in its handler.
struct RouteSlot {
  RouteHandler handler;
  Execution execution = Execution::kBlocking;
};

// Handlers that other subsystems provide for their routes of the table; a
// route without one answers 501 with an empty body.
struct ExternalHandlers {
  RouteSlot manifest, consistency, thumb, preview, original, upload_init, upload, export_selected,
      delete_photo, get_task, cancel_task, network_info, network_firewall, network_ping,
      network_fix, concurrency;
  // Features that add their own routes to the table.
  std::vector<std::function<void(Router&, const PhotoServerState&)>> feature_routes;
};

// The 25 API paths in their order of registration.
std::unique_ptr<Router> build_router(const PhotoServerState& state, Router::Spawner spawn_blocking,
                                     const ExternalHandlers& external);

}  // namespace ruk::http
