/*
 * Keeps count, under one mutex, of the builds running and the bytes held, in total and per peer.
 * enter() starts a build at once or queues it. The end of a build or of a Hold changes the counts,
 * takes the waiting requests that now fit and starts them once the lock is released. Build and
 * Hold keep the budget alive through shared_from_this, so a shared_ptr must own it.
 */
#include "http/answer_budget.hpp"

#include <algorithm>
#include <utility>

namespace ruk::http {

// What a built answer's bytes cost while the transport holds them.
struct AnswerBudget::Hold {
  Hold(std::shared_ptr<AnswerBudget> budget_, std::string peer_, std::size_t bytes_)
      : budget(std::move(budget_)), peer(std::move(peer_)), bytes(bytes_) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { budget->give_back(peer, bytes); }

  std::shared_ptr<AnswerBudget> budget;
  std::string peer;
  std::size_t bytes;
};

AnswerBudget::Build::~Build() {
  if (!ended_) budget_->end_build(peer_, 0);
}

std::shared_ptr<void> AnswerBudget::Build::hold(std::size_t bytes) {
  if (ended_) return nullptr;
  ended_ = true;
  budget_->end_build(peer_, bytes);
  return std::make_shared<Hold>(budget_, peer_, bytes);
}

void AnswerBudget::enter(const std::string& peer, Start start) {
  {
    std::lock_guard lock(mutex_);
    Peer& p = peers_[peer];
    if (!p.waiting.empty() || !may_build_locked(p)) {
      // A peer stands in turns_ once, however many requests it has waiting.
      if (p.waiting.empty()) turns_.push_back(peer);
      p.waiting.push_back(std::move(start));
      return;
    }
    // Counted before the lock is released, so no other thread can take the same place.
    ++p.builds;
    ++building_;
  }
  start(std::make_shared<Build>(shared_from_this(), peer));
}

std::size_t AnswerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool AnswerBudget::may_build_locked(const Peer& peer) const {
  if (building_ >= sizes_.builds) return false;
  // A peer with nothing held or being built passes whatever the others hold, so it waits for a
  // build place at most. The size of an answer is unknown until it is built, so the byte limits
  // stop further builds but can be overshot by those already running.
  if (peer.held == 0 && peer.builds == 0) return true;
  return held_ < sizes_.total && peer.held < sizes_.per_peer;
}

AnswerBudget::Ready AnswerBudget::serve_locked() {
  Ready ready;
  // A round that started nothing ends the loop; otherwise peers over their limit would be passed
  // over forever.
  for (bool progress = true; progress && building_ < sizes_.builds && !turns_.empty();) {
    progress = false;
    // One round: each peer in turn, those that may not build yet passed over.
    for (std::size_t n = turns_.size(); n > 0 && building_ < sizes_.builds; --n) {
      std::string peer = std::move(turns_.front());
      turns_.pop_front();
      Peer& p = peers_.at(peer);
      if (may_build_locked(p)) {
        ++p.builds;
        ++building_;
        ready.emplace_back(std::move(p.waiting.front()), peer);
        p.waiting.pop_front();
        progress = true;
      }
      if (!p.waiting.empty()) turns_.push_back(std::move(peer));
    }
  }
  return ready;
}

void AnswerBudget::run(Ready ready) {
  // Runs without the lock, because a start may end its build at once and so enter end_build, which
  // locks again.
  for (auto& [start, peer] : ready) start(std::make_shared<Build>(shared_from_this(), peer));
}

void AnswerBudget::end_build(const std::string& peer, std::size_t bytes) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    --it->second.builds;
    --building_;
    // Added before serving, so the requests considered next are measured against this answer too.
    it->second.held += bytes;
    held_ += bytes;
    ready = serve_locked();
    // Comes after serving, which may just have given this peer a new build; its entry must then
    // stay.
    forget_if_idle_locked(it);
  }
  run(std::move(ready));
}

void AnswerBudget::give_back(const std::string& peer, std::size_t bytes) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    it->second.held -= std::min(it->second.held, bytes);
    held_ -= std::min(held_, bytes);
    ready = serve_locked();
    forget_if_idle_locked(it);
  }
  run(std::move(ready));
}

void AnswerBudget::forget_if_idle_locked(std::unordered_map<std::string, Peer>::iterator it) {
  const Peer& p = it->second;
  if (p.held == 0 && p.builds == 0 && p.waiting.empty()) peers_.erase(it);
}

}  // namespace ruk::http
