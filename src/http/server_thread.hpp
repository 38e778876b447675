#pragma once

#include "core/state.hpp"
#include "http/routes.hpp"

namespace ruk::http {

// Starts the HTTP server on a thread of its own (nothing joins it): builds
// the runtime, binds the configured address, starts the client sweep and
// serves until the process ends. Every way it ends is logged.
void start_http_server_thread(const PhotoServerState& state, ExternalHandlers handlers);

// The thread body.
void http_server_thread(PhotoServerState state, ExternalHandlers handlers);

}  // namespace ruk::http
