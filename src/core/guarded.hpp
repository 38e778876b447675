#pragma once

#include <mutex>
#include <utility>

namespace ruk {

// A value behind its own mutex. Readers take a copy and let go of the lock
// before they use it; writers change it inside `with`.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace ruk
