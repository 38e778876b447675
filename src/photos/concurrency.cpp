#include "services/access.hpp"
#include "http/answers.hpp"
#include "photos/handlers.hpp"

namespace ruk {

namespace {

struct ConcurrencyStatus {
  bool idle = false;
  std::uint64_t max = 0;
  std::uint64_t used = 0;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::ConcurrencyStatus> {
  using T = ruk::ConcurrencyStatus;
  static constexpr std::string_view name = "ConcurrencyStatus";
  // Keys in byte order, as a key-value map writes them.
  static constexpr auto fields =
      std::make_tuple(field("idle", &T::idle), field("max", &T::max), field("used", &T::used));
};
}  // namespace ruk::json

namespace ruk {

http::Response serve_concurrency_status(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  std::uint64_t max =
      state.config->with([](const PhotoServerConfig& c) { return c.concurrency.maxUploadConcurrency; });
  std::uint64_t free = state.upload_permits->available();
  std::uint64_t used = max >= free ? max - free : 0;
  return http::json_answer(ConcurrencyStatus{max <= free, max, used});
}

}  // namespace ruk
