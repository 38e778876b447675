#pragma once

#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

// The photo library's routes: manifests, consistency checks, the three file
// routes, upload initialisation and upload, export, deletion, export tasks
// and the upload concurrency status.
void register_photo_routes(http::Router& router, const PhotoServerState& state);

}  // namespace ruk
