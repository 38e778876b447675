#pragma once

// One network repair at a time for the whole program, whoever asks for it
// (the route or the window's command). A caller that comes while a repair
// runs takes part in it and gets its outcome: a burst of requests, which any
// web page can send, makes one set of firewall changes (each one a password
// prompt on a desktop) on one thread, not one of each per request.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "core/result.hpp"
#include "network/repair.hpp"

namespace ruk {

class SingleRepair {
 public:
  // The repair's result, or how its task failed, in the words of
  // run_as_task ("task 3 panicked ...", "task 3 was cancelled").
  using Outcome = Result<NetworkFixResult>;
  using Done = std::function<void(const Outcome&)>;
  // Hands a job to a blocking pool. A pool that drops the job unrun (one
  // that is stopping, or cannot start a thread) leaves its callers
  // answered as a cancelled task.
  using Pool = std::function<void(std::function<void()>)>;

  explicit SingleRepair(std::function<NetworkFixResult()> repair);
  SingleRepair(const SingleRepair&) = delete;
  SingleRepair& operator=(const SingleRepair&) = delete;

  // `done` runs once with the outcome of the repair that runs now or, when
  // none does, of one that starts on `pool`; it runs on the thread that ran
  // the repair (or on the one that dropped its job).
  void join(Done done, const Pool& pool);

  // The callers that wait for the repair that runs (0 when none runs).
  std::size_t waiting() const;

 private:
  class Job;
  void finish(const Outcome& outcome);

  std::function<NetworkFixResult()> repair_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<Done> waiting_;
};

// The program's one, over run_network_fix on the system's firewall.
SingleRepair& network_repair();

}  // namespace ruk
