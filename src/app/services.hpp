#pragma once

#include "core/state.hpp"

namespace ruk {

// Starts the background services, in order: the removal of data-file saves
// that an earlier process left unfinished, the settling of interrupted
// uploads, the HTTP server thread, the repair
// of unfinished tasks and the service threads.
void start_services(const PhotoServerState& state);

}  // namespace ruk
