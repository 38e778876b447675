#pragma once

#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace ruk::http {

// The bearer-token check: nothing when the request may pass, else the 401
// answer "Invalid access token". A configured token that is empty after
// trimming admits everyone; otherwise the Authorization header must be
// "Bearer " followed by exactly the trimmed token.
std::optional<Response> check_bearer_token(std::string_view configured_token,
                                           const Headers& headers);

}  // namespace ruk::http
