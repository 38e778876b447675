// One repair at a time: callers that come while it runs get its outcome,
// and a pool that drops or a repair that throws still answers every caller.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/eventually.hpp"
#include "network/single_repair.hpp"

namespace ruk {
namespace {

// A repair that waits until the test lets it finish, counting its runs.
struct HeldRepair {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> runs{0};
  std::atomic<int> running{0};

  NetworkFixResult operator()() {
    ++runs;
    ++running;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
    --running;
    NetworkFixResult r;
    r.message = "run " + std::to_string(runs.load());
    return r;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

// A pool of one new thread per job, joined at the end of the test.
struct ThreadPool {
  std::mutex mutex;
  std::vector<std::thread> threads;
  SingleRepair::Pool pool() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(job));
    };
  }
  std::size_t jobs() {
    std::lock_guard lock(mutex);
    return threads.size();
  }
  ~ThreadPool() {
    for (auto& t : threads) t.join();
  }
};

struct Answers {
  std::mutex mutex;
  std::vector<std::string> texts;
  SingleRepair::Done collect() {
    return [this](const SingleRepair::Outcome& outcome) {
      std::lock_guard lock(mutex);
      texts.push_back(outcome ? outcome->message : "error: " + outcome.error());
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

TEST(SingleRepair, CallersWhileARepairRunsShareItsOutcomeAndALaterCallerStartsAnother) {
  HeldRepair held;
  ThreadPool threads;
  Answers answers;
  {
    SingleRepair repair([&] { return held(); });
    for (int i = 0; i < 50; ++i) repair.join(answers.collect(), threads.pool());
    ASSERT_TRUE(test::eventually([&] { return held.running == 1; }));
    EXPECT_EQ(threads.jobs(), 1u);
    EXPECT_EQ(repair.waiting(), 50u);
    EXPECT_TRUE(answers.taken().empty());
    held.release();
    ASSERT_TRUE(test::eventually([&] { return answers.taken().size() == 50; }));
    EXPECT_EQ(answers.taken(), std::vector<std::string>(50, "run 1"));
    EXPECT_EQ(repair.waiting(), 0u);

    repair.join(answers.collect(), threads.pool());
    ASSERT_TRUE(test::eventually([&] { return answers.taken().size() == 51; }));
    EXPECT_EQ(answers.taken().back(), "run 2");
    EXPECT_EQ(held.runs, 2);
    EXPECT_EQ(threads.jobs(), 2u);
  }
}

TEST(SingleRepair, ADroppedJobOrAThrowingRepairAnswersEveryCallerAndFreesTheNext) {
  std::atomic<int> runs{0};
  SingleRepair repair([&]() -> NetworkFixResult {
    if (++runs == 1) throw std::runtime_error("no firewall");
    NetworkFixResult r;
    r.message = "done";
    return r;
  });
  Answers answers;
  // A pool that is stopping drops what it is given.
  repair.join(answers.collect(), [](std::function<void()>) {});
  ASSERT_EQ(answers.taken().size(), 1u);
  EXPECT_TRUE(answers.taken()[0].starts_with("error: task ")) << answers.taken()[0];
  EXPECT_TRUE(answers.taken()[0].ends_with(" was cancelled")) << answers.taken()[0];
  EXPECT_EQ(runs, 0);

  // A pool that runs its job on the spot: the caller is answered in the call.
  auto at_once = [](std::function<void()> job) { job(); };
  repair.join(answers.collect(), at_once);
  ASSERT_EQ(answers.taken().size(), 2u);
  EXPECT_TRUE(answers.taken()[1].ends_with(R"( panicked with message "no firewall")")) << answers.taken()[1];
  repair.join(answers.collect(), at_once);
  ASSERT_EQ(answers.taken().size(), 3u);
  EXPECT_EQ(answers.taken()[2], "done");
}

}  // namespace
}  // namespace ruk
