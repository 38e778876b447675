#include "http/transport/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ruk::http {

bool BodyBudget::large_waits_locked() const {
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [](const auto& w) { return w->large_ && !w->done_; });
}

std::shared_ptr<BodyBudget::Waiter> BodyBudget::take_or_wait(std::size_t n, bool large,
                                                             Waiter::Granted granted) {
  std::lock_guard lock(mutex_);
  if (fits_locked(n, granted_limit(large)) && !(large && large_waits_locked())) {
    used_ += n;
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(n, large, std::move(granted));
  waiters_.push_back(waiter);
  return waiter;
}

bool BodyBudget::take_unasked(std::size_t n, bool large) {
  std::lock_guard lock(mutex_);
  if (!fits_locked(n, unasked_limit(large))) return false;
  used_ += n;
  return true;
}

BodyBudget::Ready BodyBudget::serve_locked() {
  Ready ready;
  // First come, first served; a small body may pass large ones that do not
  // fit yet, a large one never passes another.
  bool large_blocked = false;
  for (const auto& w : waiters_) {
    if (w->done_) continue;
    if (w->large_ && large_blocked) continue;
    if (fits_locked(w->want_, granted_limit(w->large_))) {
      used_ += w->want_;
      w->done_ = true;
      ready.emplace_back(std::move(w->granted_), w->want_);
    } else if (w->large_) {
      large_blocked = true;
    }
  }
  std::erase_if(waiters_, [](const auto& w) { return w->done_; });
  return ready;
}

void BodyBudget::give_back(std::size_t n) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, n);
    ready = serve_locked();
  }
  for (auto& [granted, bytes] : ready) granted(bytes);
}

bool BodyBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    if (waiter->done_) return false;
    waiter->done_ = true;
    waiter->granted_ = nullptr;
    std::erase(waiters_, waiter);
    // It may have held back the large bodies behind it.
    ready = serve_locked();
  }
  for (auto& [granted, bytes] : ready) granted(bytes);
  return true;
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace ruk::http
