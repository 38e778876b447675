#include "update/checker.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.hpp"
#include "core/json/writer.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"
#include "shell/app_shell.hpp"
#include "update/check.hpp"

namespace ruk::update {

namespace {

constexpr std::chrono::seconds kDisabledPause{30};
constexpr std::uint64_t kSecondsPerHour = 3600;

// A period too long for the clock's seconds is cut to the longest one; it
// can only come from a hand-edited "config.json", and sleeps that long never end.
std::chrono::seconds checker_period(std::uint64_t hours) {
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t effective = hours == 0 ? 24 : hours;
  std::uint64_t seconds =
      effective > kLongest / kSecondsPerHour ? kLongest : effective * kSecondsPerHour;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

void sleep_seconds(std::chrono::seconds duration) {
  // One day at a time, so no conversion inside the sleep can overflow.
  constexpr std::chrono::seconds kStep{86400};
  while (duration.count() > 0) {
    auto step = std::min(duration, kStep);
    sleep_on_clock(step);
    duration -= step;
  }
}

std::chrono::seconds update_checker_pass(const PhotoServerState& state) {
  auto [enabled, hours] = state.config->with([](const PhotoServerConfig& c) {
    return std::pair{c.update.enabled, c.update.checkIntervalHours};
  });
  if (!enabled) return kDisabledPause;
  auto period = checker_period(hours);
  if (auto checked = run_update_check(state); !checked) {
    (void)append_log(state.data_dir, "update", "更新检测失败: " + checked.error());
  }
  return period;
}

void run_update_checker(PhotoServerState state) {
  while (true) sleep_seconds(update_checker_pass(state));
}

VoidResult run_update_check(const PhotoServerState& state) {
  UpdateConfig update = state.config->with([](const PhotoServerConfig& c) { return c.update; });
  if (!update.enabled || text::trim_unicode_whitespace(update.updateUrl).empty()) return {};
  return check_for_update(state, update);
}

void update_check_thread(PhotoServerState state) { (void)run_update_check(state); }

void start_update_check_thread(const PhotoServerState& state) {
  // A request that comes while a check on demand runs is answered like a
  // check that finds the phase busy: with success, and nothing started. A
  // thread for each would let a caller pile up threads (and the sockets of
  // checks waiting on an update server that never answers) without bound.
  auto mark = [](const PhotoServerState& s, bool running) {
    return s.update_state->with([running](UpdateState& u) {
      return std::exchange(u.check_on_demand, running) != running;
    });
  };
  if (!mark(state, true)) return;
  try {
    std::thread([state = state.clone(), mark] {
      // Named, so that one can tell it from the pool thread that started it.
      ::pthread_setname_np(::pthread_self(), "ruk-check");
      update_check_thread(state.clone());
      mark(state, false);
    }).detach();
  } catch (const std::system_error&) {
    // A check on demand reports nothing, and neither does one that could not start.
    mark(state, false);
  }
}

void start_update_checker(const PhotoServerState& state) {
  std::thread(run_update_checker, state.clone()).detach();
}

std::string update_ready_payload(const std::string& version, const std::string& notes) {
  json::Writer w;
  w.begin_object();
  w.key("currentVersion");
  w.string(kServerVersion);
  w.key("notes");
  w.string(notes);
  w.key("version");
  w.string(version);
  w.end_object();
  return w.take();
}

void emit_update_ready(const PhotoServerState& state, const std::string& version,
                       const std::string& notes) {
  auto app = state.app_handle->get();
  if (!app) return;
  app->show_main_window();
  app->emit("photo-server-update-ready", update_ready_payload(version, notes));
}

}  // namespace ruk::update
