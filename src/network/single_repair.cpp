#include "network/single_repair.hpp"

#include <memory>
#include <utility>

#include "network/task.hpp"

namespace ruk {

// The repair as one job of a pool. Dropped without having run, it still
// answers the callers that wait for it, as a cancelled task.
class SingleRepair::Job {
 public:
  explicit Job(SingleRepair& owner) : owner_(owner) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!ran_) owner_.finish(fail(cancelled_task_description()));
  }
  void run() {
    ran_ = true;
    owner_.finish(run_as_task(owner_.repair_));
  }

 private:
  SingleRepair& owner_;
  bool ran_ = false;
};

SingleRepair::SingleRepair(std::function<NetworkFixResult()> repair) : repair_(std::move(repair)) {}

void SingleRepair::join(Done done, const Pool& pool) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
    if (running_) return;
    running_ = true;
  }
  auto job = std::make_shared<Job>(*this);
  pool([job] { job->run(); });
}

std::size_t SingleRepair::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void SingleRepair::finish(const Outcome& outcome) {
  std::vector<Done> callers;
  {
    std::lock_guard lock(mutex_);
    callers.swap(waiting_);
    running_ = false;
  }
  for (auto& done : callers) {
    try {
      done(outcome);
    } catch (...) {
      // One caller's failure to take its answer must not keep it from the others.
    }
  }
}

SingleRepair& network_repair() {
  // Never torn down: a repair may still run on a pool thread at exit.
  static SingleRepair* repair = new SingleRepair([] { return run_network_fix(); });
  return *repair;
}

}  // namespace ruk
