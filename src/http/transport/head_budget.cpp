#include "http/transport/head_budget.hpp"

#include <algorithm>
#include <utility>

namespace ruk::http {

namespace {

// A string's bytes outside the object itself (none while it is short).
std::size_t heap_bytes(const std::string& s) {
  const char* data = s.data();
  const auto* self = reinterpret_cast<const char*>(&s);
  if (data >= self && data < self + sizeof s) return 0;
  return s.capacity() + 1;
}

}  // namespace

std::shared_ptr<HeadBudget::Peer> HeadBudget::peer(const std::string& address) {
  return peers_.of(address, shared_from_this(), this);
}

HeadBudget::Room HeadBudget::room_for(std::size_t mine, std::size_t n, std::size_t all) const {
  // A peer's first head may take more than its share.
  if (mine == 0) return all > sizes_.total + sizes_.lone_room ? Room::kFull : Room::kTaken;
  if (mine + n > sizes_.total / sizes_.peer_parts) return Room::kPeerFull;
  return all > sizes_.total ? Room::kFull : Room::kTaken;
}

// The counts go up first and back down when the head does not fit: a head
// counted for a moment may make another one just at the limit wait too.
HeadBudget::Room HeadBudget::reserve(Peer& peer, std::size_t n) {
  const std::size_t mine = peer.held.fetch_add(n);
  const std::size_t all = used_.fetch_add(n) + n;
  const Room room = room_for(mine, n, all);
  if (room != Room::kTaken) {
    peer.held.fetch_sub(n);
    used_.fetch_sub(n);
  }
  return room;
}

bool HeadBudget::has_room(const Peer& peer, std::size_t n) const {
  return room_for(peer.held.load(), n, used_.load() + n) == Room::kTaken;
}

bool HeadBudget::try_take(Peer& peer, std::size_t n) {
  if (reserve(peer, n) == Room::kTaken) return true;
  // Counted for a moment, the head may have kept a waiter from its room.
  if (waiting_.load() > 0) serve();
  return false;
}

std::shared_ptr<HeadBudget::Waiter> HeadBudget::take_or_wait(const std::shared_ptr<Peer>& peer,
                                                             std::size_t n,
                                                             Waiter::Granted granted) {
  if (reserve(*peer, n) == Room::kTaken) return nullptr;
  auto waiter = std::make_shared<Waiter>(peer, n, std::move(granted));
  std::deque<Waiter::Granted> ready;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    // Counted before the queue is served again: a give-back that comes
    // after either sees the waiter or left the room that this serving finds.
    waiting_.fetch_add(1);
    serve_locked(ready);
  }
  for (auto& run : ready) run();
  return waiter;
}

void HeadBudget::serve_locked(std::deque<Waiter::Granted>& ready) {
  // First come, first served; one held back by its peer's share lets those
  // behind it pass.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    Room room = reserve(*w.peer_, w.want_);
    if (room == Room::kFull) break;
    if (room == Room::kPeerFull) {
      ++it;
      continue;
    }
    w.done_ = true;
    ready.push_back(std::move(w.granted_));
    it = waiters_.erase(it);
    waiting_.fetch_sub(1);
  }
}

void HeadBudget::serve() {
  std::deque<Waiter::Granted> ready;
  {
    std::lock_guard lock(mutex_);
    serve_locked(ready);
  }
  for (auto& run : ready) run();
}

bool HeadBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->done_) return false;
  waiter->done_ = true;
  waiter->granted_ = nullptr;
  std::erase(waiters_, waiter);
  waiting_.fetch_sub(1);
  return true;
}

void HeadBudget::give_back(Peer& peer, std::size_t n) {
  peer.held.fetch_sub(n);
  used_.fetch_sub(n);
  if (waiting_.load() > 0) serve();
}

void HeadBudget::take_anyway(Peer& peer, std::size_t n) {
  peer.held.fetch_add(n);
  used_.fetch_add(n);
}

HeadLease::HeadLease(std::shared_ptr<HeadBudget::Peer> peer, std::size_t extra,
                     std::size_t keep)
    : peer_(std::move(peer)), thread_(std::this_thread::get_id()), extra_(extra), keep_(keep) {}

HeadLease::~HeadLease() {
  if (spare_ > 0) peer_->budget->give_back(*peer_, spare_);
}

bool HeadLease::try_take(std::size_t n) {
  if (spare_ >= n) {
    spare_ -= n;
    return true;
  }
  HeadBudget& budget = *peer_->budget;
  const std::size_t need = n - spare_;
  if (extra_ > 0 && open_ && budget.spare_allowed(need + extra_) &&
      budget.try_take(*peer_, need + extra_)) {
    spare_ = extra_;
    return true;
  }
  if (!budget.try_take(*peer_, need)) return false;
  spare_ = 0;
  return true;
}

void HeadLease::give_back(std::size_t n) {
  HeadBudget& budget = *peer_->budget;
  if (!on_own_thread() || !open_) return budget.give_back(*peer_, n);
  spare_ += n;
  const bool allowed = budget.spare_allowed();
  if (spare_ <= keep_ && allowed) return;
  const std::size_t kept = allowed ? std::min(extra_, spare_) : 0;
  budget.give_back(*peer_, spare_ - kept);
  spare_ = kept;
}

void HeadLease::take_anyway(std::size_t n) { peer_->budget->take_anyway(*peer_, n); }

void HeadLease::return_spare() {
  if (spare_ == 0) return;
  peer_->budget->give_back(*peer_, std::exchange(spare_, 0));
}

void HeadLease::close() {
  // The last owner may let the connection go on another thread; the spare
  // then goes with the lease.
  if (!on_own_thread()) return;
  return_spare();
  open_ = false;
}

void HeadCharge::settle(std::size_t n) {
  if ((!peer_ && !lease_) || n == bytes_) return;
  if (n < bytes_) {
    if (lease_) {
      lease_->give_back(bytes_ - n);
    } else {
      peer_->budget->give_back(*peer_, bytes_ - n);
    }
  } else if (lease_) {
    lease_->take_anyway(n - bytes_);
  } else {
    peer_->budget->take_anyway(*peer_, n - bytes_);
  }
  bytes_ = n;
}

void HeadCharge::release() {
  if (bytes_ > 0) {
    if (lease_) {
      lease_->give_back(bytes_);
    } else if (peer_) {
      peer_->budget->give_back(*peer_, bytes_);
    }
  }
  bytes_ = 0;
  peer_.reset();
  lease_.reset();
}

std::size_t held_size(const Request& request) {
  const bool split = !request.path.empty() || !request.query.empty();
  return limits::kHeldRequestOverhead + request.headers.held_bytes() + heap_bytes(request.method) +
         heap_bytes(request.target) +
         (split ? heap_bytes(request.path) + heap_bytes(request.query)
                : heap_bytes(request.target)) +
         heap_bytes(request.peer_ip);
}

}  // namespace ruk::http
