#pragma once

#include <optional>

#include "core/state.hpp"
#include "http/message.hpp"

namespace ruk {

// The access check every handler makes first (only the framework's
// extraction of path, query and body comes before it): the configured token,
// read on every request, checked by http::check_bearer_token. Nothing when
// the request may pass, else the 401 answer to return as it stands.
std::optional<http::Response> check_access_token(const PhotoServerState& state,
                                                 const http::Headers& headers);

}  // namespace ruk
