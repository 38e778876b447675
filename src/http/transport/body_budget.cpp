/*
 * Memory for request bodies is shared out under one lock, with a total for everybody and a count
 * for each peer. A body's tab takes bytes at once or leaves a waiter, and returned bytes are
 * offered to the waiters in order. Granted callbacks are gathered under the lock and run after it
 * is released, so they may call the budget again. When a body ends, `keep` can move its bytes to a
 * handle that returns them on destruction.
 */
#include "http/transport/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ruk::http {

// Bytes of an ended body kept by whoever uses them.
class BodyBudget::Kept {
 public:
  Kept(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Peer> peer, std::size_t bytes)
      : budget_(std::move(budget)), peer_(std::move(peer)), bytes_(bytes) {}
  // A copy would give the same bytes back twice.
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    Ready ready;
    {
      std::lock_guard lock(budget_->mutex_);
      budget_->give_back_locked(peer_.get(), bytes_);
      ready = budget_->serve_locked();
    }
    budget_->run(ready);
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<Peer> peer_;
  std::size_t bytes_;
};

std::shared_ptr<BodyBudget::Peer> BodyBudget::peer(const std::string& address) {
  return peers_.of(address, shared_from_this());
}

// With a limit of 100 and 4 parts the share is 25, so a peer holding 10 may take 15 more. `held`
// can exceed the share, as a lone body is exempt; checking it first keeps the unsigned subtraction
// from wrapping.
bool BodyBudget::within_share_locked(const Tab& tab, std::size_t n, std::size_t limit) const {
  if (alone(tab)) return true;
  const std::size_t share = limit / std::max<std::size_t>(sizes_.peer_parts, 1);
  return tab.peer_->held <= share && n <= share - tab.peer_->held;
}

// The share does not apply while no other body of the peer has been given room: the count must be
// 0, or 1 if that one is this tab.
bool BodyBudget::may_give_locked(const Tab& tab, std::size_t n, bool large) const {
  if (tab.peer_ && tab.peer_->given_room == (tab.given_room_ ? 1 : 0)) return true;
  return within_share_locked(tab, n, granted_limit(large));
}

void BodyBudget::give_locked(Tab& tab, std::size_t n) {
  take_locked(tab, n);
  // A tab is counted once, however many grants it gets.
  if (tab.peer_ && !tab.given_room_) {
    tab.given_room_ = true;
    ++tab.peer_->given_room;
  }
}

// Call this after lowering `held_`. An ended body loses its mark even if its bytes are kept.
void BodyBudget::settle_locked(Tab& tab, bool ended) {
  if ((ended || tab.held_ == 0) && tab.given_room_) {
    tab.given_room_ = false;
    --tab.peer_->given_room;
  }
}

void BodyBudget::take_locked(Tab& tab, std::size_t n) {
  used_ += n;
  tab.held_ += n;
  if (tab.peer_) tab.peer_->held += n;
}

// The tab's own count is left to the caller, since kept bytes no longer belong to a tab.
void BodyBudget::give_back_locked(Peer* peer, std::size_t n) {
  used_ -= std::min(used_, n);
  if (peer != nullptr) peer->held -= std::min(peer->held, n);
}

// Large bodies stopped only by their peer's share are not counted, so they do not hold up other
// peers.
bool BodyBudget::large_waits_locked() const {
  return std::any_of(waiters_.begin(), waiters_.end(), [this](const auto& w) {
    return w->large_ && !w->done_ && may_give_locked(*w->tab_, w->want_, true);
  });
}

// Null means the bytes were taken and `granted` will not be called. Otherwise the tab must stay in
// place until the waiter is granted or withdrawn, because the waiter refers to it.
std::shared_ptr<BodyBudget::Waiter> BodyBudget::take_or_wait(Tab& tab, std::size_t n, bool large,
                                                             Waiter::Granted granted) {
  std::lock_guard lock(mutex_);
  const std::size_t limit = granted_limit(large);
  if (may_give_locked(tab, n, large) && fits_locked(n, limit) && !(large && large_waits_locked())) {
    give_locked(tab, n);
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(tab, n, large, std::move(granted));
  waiters_.push_back(waiter);
  tab.waiting_ = waiter.get();
  return waiter;
}

bool BodyBudget::take_unasked(Tab& tab, std::size_t n, bool large) {
  std::lock_guard lock(mutex_);
  const std::size_t limit = unasked_limit(large);
  if (!large && tab.peer_ && alone(tab)) {
    // A peer's only body, and a small one: whatever others hold, it has a
    // room of its own, up to which such bodies of all peers together go.
    if (!fits_locked(n, limit + sizes_.lone_room)) return false;
  } else if (!within_share_locked(tab, n, limit) || !fits_locked(n, limit)) {
    return false;
  }
  take_locked(tab, n);
  // Bytes got this way come off the pending request: a waiter wanting 10 wants 6 after 4 were
  // taken.
  if (tab.waiting_ != nullptr) tab.waiting_->want_ -= std::min(tab.waiting_->want_, n);
  return true;
}

// True means that the total, not the peer's share, is what holds the waiter back.
bool BodyBudget::waits_for_others(const Waiter& waiter) const {
  std::lock_guard lock(mutex_);
  return !waiter.done_ && may_give_locked(*waiter.tab_, waiter.want_, waiter.large_);
}

void BodyBudget::retry() {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    ready = serve_locked();
  }
  run(ready);
}

// The caller must pass the result to `run` after unlocking; the bytes are already booked to the
// tabs by then.
BodyBudget::Ready BodyBudget::serve_locked() {
  Ready ready;
  // First come, first served; a small body may pass large ones that do not
  // fit yet, a large one never passes another, and one held back by its
  // peer's share holds back nobody.
  bool large_blocked = false;
  for (const auto& w : waiters_) {
    if (w->done_) continue;
    if (w->large_ && large_blocked) continue;
    const std::size_t limit = granted_limit(w->large_);
    if (!may_give_locked(*w->tab_, w->want_, w->large_)) continue;
    if (fits_locked(w->want_, limit)) {
      give_locked(*w->tab_, w->want_);
      w->tab_->waiting_ = nullptr;
      w->done_ = true;
      ready.emplace_back(std::move(w->granted_), w->want_);
    } else if (w->large_) {
      large_blocked = true;
    }
  }
  std::erase_if(waiters_, [](const auto& w) { return w->done_; });
  return ready;
}

void BodyBudget::run(Ready& ready) {
  for (auto& [granted, bytes] : ready) {
    if (granted) granted(bytes);
  }
}

void BodyBudget::give_back(Tab& tab, std::size_t n) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    n = std::min(n, tab.held_);
    tab.held_ -= n;
    give_back_locked(tab.peer_.get(), n);
    settle_locked(tab, false);
    ready = serve_locked();
  }
  run(ready);
}

void BodyBudget::release(Tab& tab) {
  // The largest value is cut down to what the tab holds, so everything goes back.
  give_back(tab, static_cast<std::size_t>(-1));
}

// False means the grant has already been booked, though its callback may still be about to run;
// the tab then holds the bytes.
bool BodyBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    if (waiter->done_) return false;
    waiter->done_ = true;
    waiter->granted_ = nullptr;
    if (waiter->tab_->waiting_ == waiter.get()) waiter->tab_->waiting_ = nullptr;
    std::erase(waiters_, waiter);
    // It may have held back the large bodies behind it.
    ready = serve_locked();
  }
  run(ready);
  return true;
}

// The bytes leave the tab but stay in the total and in the peer's count until the handle is
// destroyed. Anything above `n` remains on the tab.
std::shared_ptr<void> BodyBudget::keep(Tab& tab, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    n = std::min(n, tab.held_);
    tab.held_ -= n;
    settle_locked(tab, true);
  }
  if (n == 0) return nullptr;
  return std::make_shared<Kept>(shared_from_this(), tab.peer_, n);
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace ruk::http
