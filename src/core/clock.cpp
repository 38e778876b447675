#include "core/clock.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

namespace ruk {

namespace {
std::mutex clock_mutex;
std::function<TimePoint()> test_clock;
std::atomic<bool> has_test_clock{false};
}  // namespace

void testing::set_clock(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex);
  has_test_clock = static_cast<bool>(clock);
  test_clock = std::move(clock);
}

TimePoint clock_now() {
  if (has_test_clock.load(std::memory_order_relaxed)) {
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  return std::chrono::system_clock::now();
}

std::string format_local_time(TimePoint t, const char* pattern) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t rounds towards zero for times before the epoch; local times in
  // whole seconds are all the system writes.
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string now_local_string() { return format_local_time(clock_now(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace ruk
