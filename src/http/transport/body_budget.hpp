#pragma once

// The memory that request bodies read whole (JSON: the framework reads them
// before their handler and its access check run, so anyone may send them)
// may hold in the whole server. A large body is given room for all it has
// left before it may go on (an HTTP/2 window update, the next socket read of
// an HTTP/1.1 body); while there is none it waits, its sender held back by
// flow control, until bodies ahead of it are done. Small bodies, and bytes
// that arrive unasked (what a peer may send within the windows it already
// has), are counted as they come, up to limits past which a body is refused.
// Beside another body of its own, a peer address holds at most a share of
// each limit, so that a few peers cannot hold it all; a small body of a peer
// that holds no other body has a room of its own past all that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/transport/limits.hpp"
#include "http/transport/peer_registry.hpp"

namespace ruk::http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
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
    // What the bodies of one peer address may hold of each of those limits
    // beside another body of that peer: 1/peer_parts of it. A peer's only
    // body, and the one of its bodies given room at a time, are held to the
    // limits of all bodies alone.
    std::size_t peer_parts = limits::kBodyBudgetPeerParts;
    // Past every limit, for a small body of a peer that holds no other.
    std::size_t lone_room = limits::kBodyBudgetLoneRoom;
  };

  // What the bodies of one peer address hold; its connections keep it.
  // Under the budget's lock.
  struct Peer {
    std::size_t held = 0;
    // Its bodies that were given room and have not ended.
    std::size_t given_room = 0;
  };

  class Waiter;

  // What one body holds, and whose body it is. Under the budget's lock.
  class Tab {
   public:
    Tab() = default;
    explicit Tab(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

   private:
    friend class BodyBudget;
    std::shared_ptr<Peer> peer_;
    std::size_t held_ = 0;
    // Given room, and not ended.
    bool given_room_ = false;
    // Its place in the queue while it waits for room.
    Waiter* waiting_ = nullptr;
  };

  // One body's place in the queue of those waiting for room.
  class Waiter {
   public:
    // Runs once, on the thread that made the room, without the budget's
    // lock: `granted` bytes are now the body's to take in, counted in its
    // tab (which gives them back should the body be gone).
    using Granted = std::function<void(std::size_t granted)>;
    Waiter(Tab& tab, std::size_t want, bool large, Granted granted)
        : tab_(&tab), want_(want), large_(large), granted_(std::move(granted)) {}

   private:
    friend class BodyBudget;
    Tab* tab_;
    std::size_t want_;
    bool large_;
    bool done_ = false;  // granted or withdrawn
    Granted granted_;
  };

  BodyBudget() : BodyBudget(Sizes{}) {}
  explicit BodyBudget(Sizes sizes) : sizes_(sizes) {}

  const Sizes& sizes() const { return sizes_; }

  // The record of a peer address, for each of its connections to hold
  // (a budget made by make_shared).
  std::shared_ptr<Peer> peer(const std::string& address);

  // Room for `n` more bytes of the body of `tab`: taken at once (null), or
  // the body's place in the queue, whose `granted` runs once there is room.
  // A large body also waits behind every large body that asked before it
  // and waits for room in all, not for its peer's share. The tab must
  // outlive the place, or withdraw it first.
  std::shared_ptr<Waiter> take_or_wait(Tab& tab, std::size_t n, bool large,
                                       Waiter::Granted granted);
  // Bytes that arrived without being asked for; false (nothing counted)
  // when they would pass the limit of their kind. Those of a body waiting
  // for room are part of what it waits for, which shrinks by them.
  bool take_unasked(Tab& tab, std::size_t n, bool large);
  // Serves the queue again: a body waiting for less may fit now.
  void retry();
  // Whether a place in the queue waits for room in all, which other
  // peers' bodies hold, rather than for its peer's share.
  bool waits_for_others(const Waiter& waiter) const;
  // These three may run other bodies' `granted`: never call them while
  // holding a lock that a `granted` takes.
  void give_back(Tab& tab, std::size_t n);
  // Everything the tab holds.
  void release(Tab& tab);
  // Leaves the queue. False when the grant came first: its bytes are then
  // in the tab.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);
  // `n` bytes of the tab's ended body, which stay counted (for its peer
  // too) while whoever holds what this returns lives.
  std::shared_ptr<void> keep(Tab& tab, std::size_t n);

  // The same for bodies of no known peer, which no share holds back.
  std::shared_ptr<Waiter> take_or_wait(std::size_t n, bool large, Waiter::Granted granted) {
    return take_or_wait(unknown_, n, large, std::move(granted));
  }
  bool take_unasked(std::size_t n, bool large) { return take_unasked(unknown_, n, large); }
  void give_back(std::size_t n) { give_back(unknown_, n); }

  std::size_t in_use() const;

 private:
  using Ready = std::vector<std::pair<Waiter::Granted, std::size_t>>;
  class Kept;

  std::size_t granted_limit(bool large) const {
    return large ? sizes_.large_bodies : unasked_limit(false);
  }
  std::size_t unasked_limit(bool large) const {
    return sizes_.large_bodies + sizes_.unasked_slack + (large ? 0 : sizes_.small_room);
  }
  bool fits_locked(std::size_t n, std::size_t limit) const {
    return used_ <= limit && n <= limit - used_;
  }
  // The peer of `tab` holds no body but this one.
  static bool alone(const Tab& tab) { return !tab.peer_ || tab.peer_->held == tab.held_; }
  bool within_share_locked(const Tab& tab, std::size_t n, std::size_t limit) const;
  // Room may be given to `n` more bytes of the body of `tab`, as far as its
  // peer's share goes: always to the one body of a peer given room at a
  // time, however large (up to the largest body there is), and within the
  // share to others.
  bool may_give_locked(const Tab& tab, std::size_t n, bool large) const;
  void give_locked(Tab& tab, std::size_t n);
  // The body holds nothing now, or has ended.
  static void settle_locked(Tab& tab, bool ended);
  void take_locked(Tab& tab, std::size_t n);
  void give_back_locked(Peer* peer, std::size_t n);
  bool large_waits_locked() const;
  Ready serve_locked();
  void run(Ready& ready);

  const Sizes sizes_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  Tab unknown_;
  PeerRegistry<Peer> peers_;
};

}  // namespace ruk::http
