#pragma once

#include "core/state.hpp"
#include "http/router.hpp"
#include "photos/handlers.hpp"
#include "photos/upload_gate.hpp"

namespace ruk {

// The photo library's routes: manifests, consistency checks, the three file
// routes, upload initialisation and upload, export, deletion, export tasks
// and the upload concurrency status. Uploads ask `moving` whether a
// migration moves their photo directory; a deletion asks `copies_of` where
// a migration may have copied the photo's original.
void register_photo_routes(http::Router& router, const PhotoServerState& state,
                           DirectoryMoveCheck moving, OriginalCopies copies_of = {});

}  // namespace ruk
