/*
 * Time reads go to a test clock if one is set and to the system clock otherwise; pauses are
 * divided by a separate rate. An atomic flag lets reads skip the mutex while no test clock is set.
 * Clock and rate are independent, so a test that speeds up time sets both.
 */
#include "core/clock.hpp"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace ruk {

namespace {
std::mutex clock_mutex;
std::function<TimePoint()> test_clock;
std::atomic<bool> has_test_clock{false};
std::atomic<double> clock_rate{1.0};
}  // namespace

void testing::set_clock_rate(double rate) { clock_rate = rate > 0 ? rate : 1.0; }

void sleep_on_clock(std::chrono::nanoseconds span) {
  double rate = clock_rate.load(std::memory_order_relaxed);
  if (rate != 1.0) {
    double shortened = static_cast<double>(span.count()) / rate;
    // At rate 60, a 60 s span becomes 1 s.
    span = std::chrono::nanoseconds(static_cast<std::int64_t>(shortened));
  }
  std::this_thread::sleep_for(span);
}

void testing::set_clock(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex);
  has_test_clock = static_cast<bool>(clock);
  test_clock = std::move(clock);
}

TimePoint clock_now() {
  if (has_test_clock.load(std::memory_order_relaxed)) {
    std::lock_guard lock(clock_mutex);
    // Checked again because the clock may have been removed since the flag was read. It runs under
    // the lock, so it must not call clock_now or set_clock itself.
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
  // A result too long for the buffer gives 0, hence an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string now_local_string() { return format_local_time(clock_now(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace ruk
