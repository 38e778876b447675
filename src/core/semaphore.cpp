/*
 * Counts free permits under one mutex and queues the callers that find none. A returned permit
 * goes to the front waiter if there is one and raises the count only otherwise, so a newcomer
 * cannot slip in between. A permit holds a bare pointer, so the semaphore must outlive it.
 */
#include "core/semaphore.hpp"

#include <algorithm>

namespace ruk {

Semaphore::Semaphore(std::uint64_t permits) : available_(std::min(permits, kMaxPermits)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (owner_ != nullptr) {
    owner_->give_back();
    owner_ = nullptr;
  }
}

Semaphore::Permit Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return Permit();
  --available_;
  return Permit(this);
}

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return Permit(this);
  }
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  // The flag decides, not the wakeup: a spurious one finds it false and waits on.
  waiter->cv.wait(lock, [&] { return waiter->granted; });
  return Permit(this);
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    // The permit passes straight to the longest waiter.
    auto waiter = waiters_.front();
    waiters_.pop_front();
    // available_ stays as it is, since the waiter takes over this permit without counting it down.
    waiter->granted = true;
    waiter->cv.notify_one();
    return;
  }
  ++available_;
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace ruk
