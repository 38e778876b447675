#pragma once

#include <cstdint>

#include "core/json/record.hpp"
#include "core/state.hpp"

namespace ruk {

// How many uploads hold a permit, against the configured maximum.
struct ConcurrencyStatus {
  bool idle = false;
  std::uint64_t max = 0;
  std::uint64_t used = 0;
};

// The configured maximum now, against the permits free now: the semaphore
// keeps the size it got at start-up, so the two may differ after a change.
ConcurrencyStatus build_concurrency_status(const PhotoServerState& state);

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
