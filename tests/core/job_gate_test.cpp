#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/job_gate.hpp"

namespace ruk {
namespace {

// A pool that holds what it is given until the test runs or drops it.
struct HeldPool {
  std::vector<std::function<void()>> jobs;
  JobGate::Pool pool() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run(std::size_t i) {
    auto job = std::move(jobs.at(i));
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
    job();
  }
};

TEST(JobGate, RunsAFewAtATimeAndTheRestInTheOrderTheyCame) {
  JobGate gate(2);
  HeldPool held;
  std::vector<std::string> ran;
  for (const char* name : {"a", "b", "c", "d"}) {
    gate.run([&ran, name] { ran.push_back(name); }, [] { FAIL() << "dropped"; }, held.pool());
  }
  // Two handed to the pool; the others wait without being handed to anyone.
  EXPECT_EQ(held.jobs.size(), 2u);
  EXPECT_EQ(gate.running(), 2u);
  EXPECT_EQ(gate.waiting(), 2u);
  held.run(1);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  ASSERT_EQ(held.jobs.size(), 2u) << "the place b left went to c";
  held.run(1);
  held.run(0);
  held.run(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// A job that throws, or that its pool drops unrun (a pool that is stopping),
// leaves its place free; a dropped job hears of it through `dropped`, and a
// long queue of dropped jobs unwinds without growing the stack.
TEST(JobGate, AJobThatThrowsOrIsDroppedFreesItsPlace) {
  JobGate gate(1);
  HeldPool held;
  gate.run([] { throw std::runtime_error("no"); }, {}, held.pool());
  int ran = 0;
  gate.run([&ran] { ++ran; }, {}, held.pool());
  held.run(0);
  held.run(0);
  EXPECT_EQ(ran, 1);

  // Waiting behind a job that runs, then dropped one after the other.
  gate.run([] {}, {}, held.pool());
  int dropped = 0;
  JobGate::Pool stopping = [](std::function<void()>) {};
  for (int i = 0; i < 100000; ++i)
    gate.run([] { FAIL() << "ran"; }, [&dropped] { ++dropped; }, stopping);
  EXPECT_EQ(gate.waiting(), 100000u);
  held.run(0);
  EXPECT_EQ(dropped, 100000);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);

  // A pool that runs what it is given at once, from within the hand-over.
  std::vector<int> order;
  JobGate::Pool inline_pool = [](std::function<void()> job) { job(); };
  for (int i = 0; i < 3; ++i) gate.run([&order, i] { order.push_back(i); }, {}, inline_pool);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace ruk
