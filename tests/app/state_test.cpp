/*
 * Builds states from hand-made configurations and checks the semaphores' free permits, then that a
 * clone shares its parts with the state it came from.
 */
#include <gtest/gtest.h>

#include "app/state.hpp"

namespace ruk {
namespace {

TEST(SharedState, PermitCountsComeFromTheStartConfiguration) {
  // Zero is raised to one permit, 3 stays 3, and the largest 64-bit value is capped at
  // kMaxPermits.
  const std::pair<std::uint64_t, std::uint64_t> uploads[] = {
      {0, 1}, {3, 3}, {~std::uint64_t{0}, Semaphore::kMaxPermits}};
  for (auto [configured, permits] : uploads) {
    PhotoServerConfig config;
    config.concurrency.maxUploadConcurrency = configured;
    auto state = build_state("/d", config, {});
    EXPECT_EQ(state.upload_permits->available(), permits);
  }
  // 255 is the most a uint8_t carries, so only zero is adjusted here.
  for (auto [configured, permits] : {std::pair{0, 1}, {255, 255}}) {
    PhotoServerConfig config;
    config.limits.imageWorkerConcurrency = static_cast<std::uint8_t>(configured);
    EXPECT_EQ(build_state("/d", config, {}).variant_permits->available(),
              static_cast<std::uint64_t>(permits));
  }
  auto state = build_state("/d", PhotoServerConfig{}, {});
  auto copy = state.clone();
  // Compares addresses, since a deep copy could hold equal contents yet miss later changes.
  EXPECT_EQ(copy.config.get(), state.config.get());
  EXPECT_EQ(copy.clients.get(), state.clients.get());
}

}  // namespace
}  // namespace ruk
