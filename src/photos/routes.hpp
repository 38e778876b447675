#pragma once

#include "core/state.hpp"
#include "http/router.hpp"
#include "photos/upload_gate.hpp"

namespace ruk {

// The photo library's routes: manifests, consistency checks, the three file
// routes, upload initialisation and upload, export, deletion, export tasks
// and the upload concurrency status. Uploads ask `moving` whether a
// migration moves their photo directory.
void register_photo_routes(http::Router& router, const PhotoServerState& state,
                           DirectoryMoveCheck moving);

}  // namespace ruk
