#pragma once

// Work of one kind run a few at a time for the whole program, whoever asks
// for it: the jobs beyond the limit wait in a queue, in the order they came,
// holding no thread while they wait. For work that anyone on the network can
// ask for many times at once (a ping that waits seconds for a silent target,
// a read through a day's large log), so that a burst of it holds a handful of
// threads, not one of each per request.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ruk {

class JobGate {
 public:
  // Hands a job to a thread pool. A pool that drops the job unrun (one that
  // is stopping, or cannot start a thread) has its `dropped` called instead.
  using Pool = std::function<void(std::function<void()>)>;

  explicit JobGate(std::size_t at_once);
  JobGate(const JobGate&) = delete;
  JobGate& operator=(const JobGate&) = delete;

  // Runs `job` on `pool` as soon as fewer than `at_once` jobs of this gate
  // run, or calls `dropped` (on whichever thread drops it) when the pool
  // drops it. Either is called exactly once; what they throw is dropped.
  void run(std::function<void()> job, std::function<void()> dropped, Pool pool);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Entry {
    std::function<void()> job;
    std::function<void()> dropped;
    Pool pool;
  };
  class Ticket;
  // Starts waiting jobs while there is room; one caller at a time does so.
  void start_waiting(std::unique_lock<std::mutex>& lock);
  void finished();

  const std::size_t at_once_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  bool starting_ = false;
  std::deque<Entry> waiting_;
};

}  // namespace ruk
