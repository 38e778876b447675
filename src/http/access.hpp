#pragma once

#include <optional>

#include "core/state.hpp"
#include "http/message.hpp"

namespace ruk::http {

// The access check every handler makes first: nothing when the request may
// pass, else the 401 answer "Invalid access token".
std::optional<Response> check_access_token(const PhotoServerState& state, const Headers& headers);

}  // namespace ruk::http
