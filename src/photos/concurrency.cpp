/*
 * Reports how busy the uploads are, worked out afresh for each request from the configuration and
 * the upload semaphore.
 */
#include "photos/concurrency.hpp"

#include "http/answers.hpp"
#include "photos/handlers.hpp"
#include "services/access.hpp"

namespace ruk {

ConcurrencyStatus build_concurrency_status(const PhotoServerState& state) {
  std::uint64_t max =
      state.config->with([](const PhotoServerConfig& c) { return c.concurrency.maxUploadConcurrency; });
  std::uint64_t free = state.upload_permits->available();
  // Unsigned, so guarded against wrapping: a maximum of 3 with 5 permits free gives 0 used and
  // idle, 5 with 3 free gives 2.
  std::uint64_t used = max >= free ? max - free : 0;
  return ConcurrencyStatus{max <= free, max, used};
}

http::Response serve_concurrency_status(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(build_concurrency_status(state));
}

}  // namespace ruk
