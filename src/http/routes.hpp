#pragma once

#include <functional>
#include <memory>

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
      delete_photo, get_task, cancel_task, concurrency;
  // Registers the network routes (network/routes.hpp) in their place of the table.
  std::function<void(Router&, const PhotoServerState&)> network_routes;
  // Registers the update routes (update/routes.hpp) in their place of the table.
  std::function<void(Router&, const PhotoServerState&)> update_routes;
};

// The 25 API paths in their order of registration.
std::unique_ptr<Router> build_router(const PhotoServerState& state, Router::Spawner spawn_blocking,
                                     const ExternalHandlers& external);

}  // namespace ruk::http
