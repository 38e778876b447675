#include "services/access.hpp"

#include "http/access.hpp"

namespace ruk {

namespace {

// The token as this thread last read it. Every request still sees the
// configuration as the last change left it (the stamp moves with every
// change), without all I/O threads meeting at the configuration's lock.
struct KeptToken {
  Guarded<PhotoServerConfig>::Stamp stamp;
  std::string token;
};

const std::string& configured_token(const PhotoServerState& state) {
  thread_local KeptToken kept;
  if (kept.stamp.owner == 0 || !(state.config->stamp() == kept.stamp)) {
    state.config->read([&](const PhotoServerConfig& c, Guarded<PhotoServerConfig>::Stamp stamp) {
      kept.token = c.accessToken;
      kept.stamp = stamp;
    });
  }
  return kept.token;
}

}  // namespace

std::optional<http::Response> check_access_token(const PhotoServerState& state,
                                                 const http::Headers& headers) {
  return http::check_bearer_token(configured_token(state), headers);
}

}  // namespace ruk
