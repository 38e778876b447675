#include "http/access.hpp"
#include "http/answers.hpp"
#include "photos/handlers.hpp"

namespace ruk {

http::Response serve_concurrency_status(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = http::check_access_token(state, request.headers)) return std::move(*refused);
  std::uint64_t max =
      state.config->with([](const PhotoServerConfig& c) { return c.concurrency.maxUploadConcurrency; });
  std::uint64_t free = state.upload_permits->available();
  std::uint64_t used = max >= free ? max - free : 0;
  // Keys in byte order, as a key-value map writes them.
  json::Writer w;
  w.begin_object();
  w.key("idle");
  w.boolean(max <= free);
  w.key("max");
  w.unsigned_integer(max);
  w.key("used");
  w.unsigned_integer(used);
  w.end_object();
  return http::json_text_answer(w.take());
}

}  // namespace ruk
