#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"
#include "core/state.hpp"
#include "update/update_state.hpp"

namespace ruk::update {

// The update checker thread's body: a check at once, then one per
// `checkIntervalHours` while updates are on; while they are off it looks at
// the settings again every 30 seconds. Never returns.
void run_update_checker(PhotoServerState state);

// One pass of the checker: checks when updates are on (a failure goes to the
// "update" log) and gives how long to sleep before the next pass.
std::chrono::seconds update_checker_pass(const PhotoServerState& state);

// One check with the current settings, on the calling thread; nothing is
// checked while updates are off or the update URL is blank.
VoidResult run_update_check(const PhotoServerState& state);

// A check on demand: its failure is dropped.
void update_check_thread(PhotoServerState state);
// Starts `update_check_thread` on a thread of its own and returns at once.
void start_update_check_thread(const PhotoServerState& state);

// Starts the checker thread (set-up).
void start_update_checker(const PhotoServerState& state);

// Shows the window and sends it "photo-server-update-ready"; nothing before
// the shell has stored its handle.
void emit_update_ready(const PhotoServerState& state, const std::string& version,
                       const std::string& notes);

// The event's payload: `currentVersion`, `notes`, `version`, keys in byte order.
std::string update_ready_payload(const std::string& version, const std::string& notes);

// Sleeps that long, also beyond what one sleep call can take.
void sleep_seconds(std::chrono::seconds duration);

}  // namespace ruk::update
