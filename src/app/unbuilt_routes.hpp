#pragma once

#include "http/router.hpp"

namespace ruk {

// NOT BUILT YET: the routes of network diagnostics and self-update answer 501
// with an empty body until their features land. Each feature deletes its
// lines here and has build_router call its own register_<feature>_routes.
void register_unbuilt_feature_routes(http::Router& router);

}  // namespace ruk
