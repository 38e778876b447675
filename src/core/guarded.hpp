#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace ruk {

// A value behind its own mutex. Readers take a copy and let go of the lock
// before they use it; writers change it inside `with`.
//
// Every `with` may have changed the value, and counts as a change: a reader
// that keeps something worked out from the value (per thread, say) can tell
// by stamp() whether it still holds without taking the lock.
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
    // Counted before the lock is let go, also when `f` throws half-way.
    struct Count {
      std::atomic<std::uint64_t>& changes;
      ~Count() { changes.fetch_add(1); }
    } count{changes_};
    return std::forward<F>(f)(value_);
  }

  // Reads under the lock without counting a change; `f` gets the value and
  // the stamp it has while the lock is held.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_, stamp());
  }

  // Unique to this value and its state: different for every other Guarded
  // and after every `with`.
  struct Stamp {
    std::uint64_t owner = 0;
    std::uint64_t changes = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const { return Stamp{owner_, changes_.load()}; }

 private:
  static std::uint64_t next_owner() {
    static std::atomic<std::uint64_t> owners{0};
    return ++owners;
  }

  mutable std::mutex mutex_;
  T value_;
  const std::uint64_t owner_ = next_owner();
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace ruk
