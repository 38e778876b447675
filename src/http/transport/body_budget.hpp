#pragma once

// The memory that request bodies read whole (JSON: the framework reads them
// before their handler and its access check run, so anyone may send them)
// may hold in the whole server. A large body is given room for all it has
// left before it may go on (an HTTP/2 window update, the next socket read of
// an HTTP/1.1 body); while there is none it waits, its sender held back by
// flow control, until bodies ahead of it are done. Small bodies, and bytes
// that arrive unasked (what a peer may send within the windows it already
// has), are counted as they come, up to limits past which a body is refused.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http/transport/limits.hpp"

namespace ruk::http {

class BodyBudget {
 public:
  struct Sizes {
    // What bodies above `small_body` bytes may be given room for.
    std::size_t large_bodies = limits::kBodyBudgetLarge;
    // How far bytes that arrive unasked may take large bodies past that
    // before one is refused.
    std::size_t unasked_slack = limits::kBodyBudgetUnaskedSlack;
    // Beyond both, for bodies of at most `small_body` bytes alone: the JSON
    // of a well-behaved client is a few hundred bytes, and large bodies
    // from elsewhere must never hold it up.
    std::size_t small_room = limits::kBodyBudgetSmallRoom;
    std::size_t small_body = limits::kSmallBody;
  };

  // One body's place in the queue of those waiting for room.
  class Waiter {
   public:
    // Runs once, on the thread that made the room, without the budget's
    // lock: `granted` bytes are now the body's to take in.
    using Granted = std::function<void(std::size_t granted)>;
    Waiter(std::size_t want, bool large, Granted granted)
        : want_(want), large_(large), granted_(std::move(granted)) {}

   private:
    friend class BodyBudget;
    std::size_t want_;
    bool large_;
    bool done_ = false;  // granted or withdrawn
    Granted granted_;
  };

  BodyBudget() : BodyBudget(Sizes{}) {}
  explicit BodyBudget(Sizes sizes) : sizes_(sizes) {}

  const Sizes& sizes() const { return sizes_; }

  // Room for `n` more bytes of a body: taken at once (null), or the body's
  // place in the queue, whose `granted` runs once there is room. A large
  // body also waits behind every large body that asked before it.
  std::shared_ptr<Waiter> take_or_wait(std::size_t n, bool large, Waiter::Granted granted);
  // Bytes that arrived without being asked for; false (nothing counted)
  // when they would pass the limit of their kind.
  bool take_unasked(std::size_t n, bool large);
  // These two may run other bodies' `granted`: never call them while
  // holding a lock that a `granted` takes.
  void give_back(std::size_t n);
  // Leaves the queue. False when the grant came first: its bytes are then
  // the caller's to use or give back.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);

  std::size_t in_use() const;

 private:
  using Ready = std::vector<std::pair<Waiter::Granted, std::size_t>>;
  std::size_t granted_limit(bool large) const {
    return large ? sizes_.large_bodies : unasked_limit(false);
  }
  std::size_t unasked_limit(bool large) const {
    return sizes_.large_bodies + sizes_.unasked_slack + (large ? 0 : sizes_.small_room);
  }
  bool fits_locked(std::size_t n, std::size_t limit) const { return used_ <= limit && n <= limit - used_; }
  bool large_waits_locked() const;
  Ready serve_locked();

  const Sizes sizes_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Bytes of the budget that stay taken while whoever holds this lives.
class BodyCharge {
 public:
  BodyCharge(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
};

}  // namespace ruk::http
