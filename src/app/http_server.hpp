#pragma once

#include "core/state.hpp"

namespace ruk {

// Starts the HTTP server on a thread of its own (nothing joins it): builds
// the runtime, binds the configured address, starts the client sweep and
// serves the router of every feature until the process ends. Every way it
// ends is logged.
void start_http_server_thread(const PhotoServerState& state);

// The thread body.
void http_server_thread(PhotoServerState state);

}  // namespace ruk
