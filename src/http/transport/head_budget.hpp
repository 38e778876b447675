#pragma once

// The memory that request heads may hold in the whole server. A head lives
// as long as its request: while its body is awaited, while it waits its turn
// behind the requests of its connection in flight, while its handler works.
// Anyone may send heads (the framework's refusals and the access check come
// after them), so their memory is counted here from the head's end (HTTP/2)
// or from its first byte (HTTP/1.1) until the request is gone. Past the
// budget a new HTTP/2 request is refused with REFUSED_STREAM, which clients
// retry, and an HTTP/1.1 connection reads no further head until there is
// room. One peer address holds at most a share of it beyond its first head,
// and a peer that holds no head is let in a little past it, so that a peer
// flooding heads keeps no one else out.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http/message.hpp"
#include "http/transport/limits.hpp"
#include "http/transport/peer_registry.hpp"

namespace ruk::http {

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  struct Sizes {
    std::size_t total = limits::kHeadBudget;
    // One peer's heads beyond its first: at most total / peer_parts.
    std::size_t peer_parts = limits::kHeadBudgetPeerParts;
    // Past the total, for the head of a peer that holds none.
    std::size_t lone_room = limits::kHeadBudgetLoneRoom;
  };

  // What one peer address holds; its connections keep it.
  struct Peer {
    explicit Peer(HeadBudget* budget_) : budget(budget_) {}
    HeadBudget* const budget;
    // Apart from `budget`, which every connection of the peer reads often.
    alignas(64) std::atomic<std::size_t> held{0};
  };

  // An HTTP/1.1 head's place in the queue of those waiting for room.
  class Waiter {
   public:
    // Runs once, on the thread that made the room, without the budget's
    // lock: the room asked for is now taken for the head.
    using Granted = std::function<void()>;
    Waiter(std::shared_ptr<Peer> peer, std::size_t want, Granted granted)
        : peer_(std::move(peer)), want_(want), granted_(std::move(granted)) {}

   private:
    friend class HeadBudget;
    std::shared_ptr<Peer> peer_;
    std::size_t want_;
    bool done_ = false;  // granted or withdrawn
    Granted granted_;
  };

  HeadBudget() : HeadBudget(Sizes{}) {}
  explicit HeadBudget(Sizes sizes) : sizes_(sizes) {}

  // The record of a peer address, for each of its connections to hold.
  std::shared_ptr<Peer> peer(const std::string& address);

  // Room for `n` bytes of a head of `peer`; false (nothing taken) when
  // there is none.
  bool try_take(Peer& peer, std::size_t n);
  // Whether there is room for `n` bytes of `peer` now (nothing taken).
  bool has_room(const Peer& peer, std::size_t n) const;
  // The same, or else the head's place in the queue, whose `granted` runs
  // once room was taken for it (null: taken at once).
  std::shared_ptr<Waiter> take_or_wait(const std::shared_ptr<Peer>& peer, std::size_t n,
                                       Waiter::Granted granted);
  // Leaves the queue. False when the grant came first: the room is then the
  // caller's to use or give back.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);
  // May run waiters' `granted`: never call it holding a lock they take.
  void give_back(Peer& peer, std::size_t n);
  // Counts bytes that are held already, whatever room there is.
  void take_anyway(Peer& peer, std::size_t n);

  std::size_t in_use() const { return used_.load(); }
  // Whether a connection may keep room that no head of it holds yet
  // (HeadLease), `more` taken besides: not once half the budget is taken or
  // a head waits.
  bool spare_allowed(std::size_t more = 0) const {
    return used_.load(std::memory_order_relaxed) + more < sizes_.total / 2 &&
           waiting_.load(std::memory_order_relaxed) == 0;
  }

 private:
  enum class Room { kTaken, kPeerFull, kFull };
  // With `mine` and `all` counted as if the head were in.
  Room room_for(std::size_t mine, std::size_t n, std::size_t all) const;
  Room reserve(Peer& peer, std::size_t n);
  void serve();
  void serve_locked(std::deque<Waiter::Granted>& ready);

  const Sizes sizes_;
  std::atomic<std::size_t> used_{0};
  // Waiters present: a give-back looks at the queue only then.
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  PeerRegistry<Peer> peers_;
};

// One connection's room for the heads of its requests, kept on the
// connection's thread between its requests: a connection whose requests come
// and go then touches the counts that every loop shares about once in many
// requests, not twice a request. What it keeps spare counts in the budget
// like any head. A head let go on another thread, or after the connection
// has closed, goes straight back to the budget.
class HeadLease {
 public:
  // Made on the connection's thread. A take from the budget takes `extra`
  // beyond what it needs; past `keep` spare, all but `extra` goes back.
  HeadLease(std::shared_ptr<HeadBudget::Peer> peer, std::size_t extra, std::size_t keep);
  HeadLease(const HeadLease&) = delete;
  HeadLease& operator=(const HeadLease&) = delete;
  ~HeadLease();

  // On the connection's thread: room for `n` bytes, false when there is
  // none (nothing taken).
  bool try_take(std::size_t n);
  // On any thread.
  void give_back(std::size_t n);
  void take_anyway(std::size_t n);
  // On the connection's thread: when it holds no request (its spare would
  // otherwise wait for its next one) and when it closes (its heads' room
  // goes straight back from then on).
  void return_spare();
  void close();

 private:
  bool on_own_thread() const { return std::this_thread::get_id() == thread_; }

  const std::shared_ptr<HeadBudget::Peer> peer_;
  const std::thread::id thread_;
  const std::size_t extra_;
  const std::size_t keep_;
  // Both touched on the connection's thread only.
  std::size_t spare_ = 0;
  bool open_ = true;
};

// The room a head holds in the budget, given back when this goes: the
// request holds it for as long as it lives.
class HeadCharge {
 public:
  HeadCharge() = default;
  // `bytes` already taken for `peer`.
  HeadCharge(std::shared_ptr<HeadBudget::Peer> peer, std::size_t bytes)
      : peer_(std::move(peer)), bytes_(bytes) {}
  // `bytes` taken from a connection's lease, given back to it.
  HeadCharge(std::shared_ptr<HeadLease> lease, std::size_t bytes)
      : lease_(std::move(lease)), bytes_(bytes) {}
  HeadCharge(HeadCharge&& other) noexcept
      : peer_(std::move(other.peer_)),
        lease_(std::move(other.lease_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  HeadCharge& operator=(HeadCharge&& other) noexcept {
    if (this != &other) {
      release();
      peer_ = std::move(other.peer_);
      lease_ = std::move(other.lease_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~HeadCharge() { release(); }

  std::size_t bytes() const { return bytes_; }
  // Holds `n` bytes from now on: gives back what is beyond it, or takes
  // what is missing whatever the budget holds (the head is in memory now).
  void settle(std::size_t n);
  void release();

 private:
  std::shared_ptr<HeadBudget::Peer> peer_;
  std::shared_ptr<HeadLease> lease_;  // instead of `peer_`
  std::size_t bytes_ = 0;
};

// The request the transport makes, with the room its head holds.
struct HeldRequest : Request {
  HeadCharge charge;
};

// What a request holds for its head (with what the transport and router
// keep for a request in progress), as the budget counts it. Its target may
// still be whole: its path and query are counted as if split.
std::size_t held_size(const Request& request);

}  // namespace ruk::http
