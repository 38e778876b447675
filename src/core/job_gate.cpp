#include "core/job_gate.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace ruk {

// One job handed to its pool. Dropped without having run, it calls the
// job's `dropped`; either way its place is then free for the next.
class JobGate::Ticket {
 public:
  Ticket(JobGate& gate, Entry entry) : gate_(gate), entry_(std::move(entry)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (!ran_) call(entry_.dropped);
    entry_ = {};
    gate_.finished();
  }
  void run() {
    ran_ = true;
    call(entry_.job);
    // What the job holds (an answer's responder, a request) goes now, not
    // when the pool gets round to dropping the ticket.
    entry_ = {};
  }

 private:
  static void call(const std::function<void()>& f) {
    if (!f) return;
    try {
      f();
    } catch (...) {
      // One job's failure must not keep the gate's place taken.
    }
  }
  JobGate& gate_;
  Entry entry_;
  bool ran_ = false;
};

JobGate::JobGate(std::size_t at_once) : at_once_(std::max<std::size_t>(at_once, 1)) {}

void JobGate::run(std::function<void()> job, std::function<void()> dropped, Pool pool) {
  std::unique_lock lock(mutex_);
  waiting_.push_back({std::move(job), std::move(dropped), std::move(pool)});
  start_waiting(lock);
}

void JobGate::finished() {
  std::unique_lock lock(mutex_);
  --running_;
  start_waiting(lock);
}

void JobGate::start_waiting(std::unique_lock<std::mutex>& lock) {
  // A pool may run a job, or drop it, within the hand-over; the job's end
  // then comes back here. The caller already starting sees the room it left
  // and goes on, so a queue of dropped jobs unwinds in a loop, not as deep
  // recursion.
  if (starting_) return;
  starting_ = true;
  while (running_ < at_once_ && !waiting_.empty()) {
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    Pool pool = std::move(entry.pool);
    auto ticket = std::make_shared<Ticket>(*this, std::move(entry));
    try {
      pool([ticket] { ticket->run(); });
    } catch (...) {
      // A pool that throws has dropped the job; the ticket answers for it.
    }
    ticket.reset();
    lock.lock();
  }
  starting_ = false;
}

std::size_t JobGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t JobGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace ruk
