#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace ruk {

// A counting semaphore whose free permits can be read, that can be taken with
// or without waiting, and that hands permits to waiters in the order they came.
class Semaphore {
 public:
  // The largest number of permits one semaphore holds.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  explicit Semaphore(std::uint64_t permits);

  // A held permit; gives it back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    Semaphore* owner_ = nullptr;
  };

  // A permit at once, or an empty one when none is free (or others wait).
  Permit try_acquire();
  // Waits for a permit behind every earlier waiter.
  Permit acquire();
  std::uint64_t available() const;
  // How many callers wait in `acquire`.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  void give_back();

  mutable std::mutex mutex_;
  std::uint64_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ruk
