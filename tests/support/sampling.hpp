#pragma once

// Looks taken again and again over a stretch of time while something else
// goes on (a flood, a copy, a repair that waits): the highest memory, the
// slowest answer. Nothing here waits for a state; the eventually helper
// does that.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "raw_connection.hpp"

namespace ruk::test {

// Under the address sanitizer the program's allocator holds freed memory
// back (its quarantine), so bounds on its resident size are looser there.
#if defined(__SANITIZE_ADDRESS__) || defined(RUK_SANITIZE)
inline constexpr bool kExactMemory = false;
#else
inline constexpr bool kExactMemory = true;
#endif

// Calls `look` at once and then every `pace` until `span` has passed; a look
// that takes longer than the pace is followed by the next at once.
template <class Look>
void sample_for(std::chrono::milliseconds span, std::chrono::milliseconds pace, Look&& look) {
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto next = std::chrono::steady_clock::now();;) {
    look();
    next = std::max(next + pace, std::chrono::steady_clock::now());
    if (next >= end) return;
    std::this_thread::sleep_until(next);
  }
}

// Calls `look` at once and then every `pace` on a thread of its own until
// stop(), which ends the pause between two looks at once.
class Sampler {
 public:
  Sampler(std::chrono::milliseconds pace, std::function<void()> look)
      : thread_([this, pace, look = std::move(look)] {
          std::unique_lock lock(mutex_);
          while (!stopped_) {
            lock.unlock();
            look();
            lock.lock();
            woken_.wait_for(lock, pace, [this] { return stopped_; });
          }
        }) {}
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() { stop(); }

  // Returns once the last look has ended.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopped_ = false;
  std::thread thread_;
};

// The highest resident size of a process from now until stop().
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid, std::chrono::milliseconds pace = std::chrono::milliseconds(2))
      : peak_kb_(usage_of(pid).rss_kb), sampler_(pace, [this, pid] {
          peak_kb_ = std::max(peak_kb_.load(), usage_of(pid).rss_kb);
        }) {}

  // The highest size seen, in kB.
  long stop() {
    sampler_.stop();
    return peak_kb_;
  }
  long peak_kb() const { return peak_kb_; }

 private:
  std::atomic<long> peak_kb_;
  Sampler sampler_;
};

}  // namespace ruk::test
