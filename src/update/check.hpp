#pragma once

#include <chrono>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "update/update_state.hpp"

namespace ruk::update {

// Fetches the update document from `update.updateUrl`, and when it announces
// a version newer than the running one, downloads this system's package,
// verifies its SHA-256 digest, records it as the pending update (phase
// `ready`), logs it and announces it to the window. Success also covers
// "nothing newer" and "another check or an apply is under way". Failures are
// returned, never logged here.
VoidResult check_for_update(const PhotoServerState& state, const UpdateConfig& update);

namespace testing {
// Total time limits of the document's and the package's exchanges (30 and
// 60 seconds); zero restores them.
void set_exchange_timeouts(std::chrono::milliseconds document, std::chrono::milliseconds package);
}  // namespace testing

}  // namespace ruk::update
