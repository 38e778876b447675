#include "services/access.hpp"

#include "http/access.hpp"

namespace ruk {

std::optional<http::Response> check_access_token(const PhotoServerState& state,
                                                 const http::Headers& headers) {
  std::string token = state.config->with([](const PhotoServerConfig& c) { return c.accessToken; });
  return http::check_bearer_token(token, headers);
}

}  // namespace ruk
