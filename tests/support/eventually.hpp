#pragma once

// Waiting for a state a test can observe (a port, a file, a log line, a
// count) instead of sleeping and hoping: a fixed sleep passes on a fast
// machine and fails on a slower one.

#include <algorithm>
#include <chrono>
#include <thread>

namespace ruk::test {

// How many times longer everything takes in a sanitizer build, where start-up
// alone is several times slower and eight test programs share the cores.
#if defined(RUK_SANITIZE)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

inline std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  return deadline * kSlowdown;
}

// Asks `predicate` until it holds or the deadline (scaled for sanitizer
// builds) has passed, pausing at most `longest_pause` between two questions.
// Gives the last answer, so a caller can assert on it.
template <class Predicate>
bool eventually(Predicate&& predicate,
                std::chrono::milliseconds deadline = std::chrono::seconds(10),
                std::chrono::milliseconds longest_pause = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + scaled(deadline);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longest_pause);
  }
}

}  // namespace ruk::test
