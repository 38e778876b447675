/*
 * Checks a counting semaphore through its permits: a permit gives its place back on release or
 * destruction, and blocked acquirers get it first come, first served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/semaphore.hpp"

namespace ruk {
namespace {

TEST(Semaphore, TakesWithoutWaitingAndReportsFreePermits) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(s.available(), 0u);
  EXPECT_FALSE(s.try_acquire());
  a.release();
  a.release();  // a second release gives nothing back
  EXPECT_EQ(s.available(), 1u);
  { auto c = s.try_acquire(); EXPECT_TRUE(c); }
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore s(1);
  auto held = s.acquire();
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      auto p = s.acquire();
      // Declared after the permit, the lock is dropped first; with a single permit, the pushes
      // follow the order of the grants.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Each waiter queues up before the next one starts.
    while (s.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The joined threads' permits are destroyed, so the one permit is free again.
  EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace ruk
