#include "http/transport/connection.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace ruk::http {

namespace {

// Enough to absorb connection churn; more would only hold memory after a busy spell.
constexpr std::size_t kMaxPooledBuffers = 32;

std::vector<char*>& buffer_cache() {
  struct Cache {
    std::vector<char*> blocks;
    ~Cache() {
      for (char* p : blocks) delete[] p;
    }
  };
  thread_local Cache cache;
  return cache.blocks;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PooledBuffer PooledBuffer::take() {
  PooledBuffer buffer;
  auto& cache = buffer_cache();
  if (!cache.empty()) {
    buffer.data_ = cache.back();
    cache.pop_back();
  } else {
    buffer.data_ = new char[kSize];
  }
  return buffer;
}

void PooledBuffer::release() {
  if (data_ == nullptr) return;
  auto& cache = buffer_cache();
  if (cache.size() < kMaxPooledBuffers) {
    cache.push_back(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

// What the count and the connection's loop share of one connection.
struct ConnectionSlot::Place : std::enable_shared_from_this<Place> {
  // Steady-clock nanoseconds; kInUse while a request is in progress.
  static constexpr std::int64_t kInUse = std::numeric_limits<std::int64_t>::max();
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  Place(std::shared_ptr<ConnectionCount> owner_, std::shared_ptr<Gate> gate_)
      : owner(std::move(owner_)), gate(std::move(gate_)), idle_since(now()) {}

  const std::shared_ptr<ConnectionCount> owner;
  const std::shared_ptr<Gate> gate;
  // Written by the connection's loop, read under the count's lock.
  std::atomic<std::int64_t> idle_since;
  // Under the count's lock: the peer holding it (none once given back) and
  // its neighbours among that peer's connections, oldest first.
  ConnectionCount::Peer* peer = nullptr;
  Place* prev = nullptr;
  Place* next = nullptr;
  // On the connection's loop only.
  std::weak_ptr<Session> session;
  bool evicted = false;
};

struct ConnectionCount::Peer {
  std::string address;
  std::size_t held = 0;
  Place* first = nullptr;
  Place* last = nullptr;
  // Among the peers that hold as many connections.
  Peer* prev = nullptr;
  Peer* next = nullptr;
};

namespace {

void evict_on_its_loop(const std::shared_ptr<ConnectionSlot::Place>& place) {
  // Posted after the connection's start from the same accept thread, so it
  // finds the session attached; should it not, attach() passes it on.
  place->gate->post([place] {
    place->evicted = true;
    if (auto session = place->session.lock()) session->evict();
  });
}

}  // namespace

void ConnectionSlot::release() {
  if (!place_) return;
  place_->owner->give_back(*place_);
  place_.reset();
}

void ConnectionSlot::attach(std::weak_ptr<Session> session) {
  if (!place_) return;
  place_->session = std::move(session);
  if (place_->evicted) evict_on_its_loop(place_);
}

void ConnectionSlot::mark_in_use() {
  if (place_) place_->idle_since.store(Place::kInUse, std::memory_order_relaxed);
}

void ConnectionSlot::mark_idle() {
  if (place_) place_->idle_since.store(Place::now(), std::memory_order_relaxed);
}

ConnectionCount::ConnectionCount(std::size_t max_per_peer, std::size_t max_total)
    : max_per_peer_(max_per_peer),
      max_total_(max_total),
      holding_(std::min(max_per_peer, max_total) + 1, nullptr) {}

ConnectionCount::~ConnectionCount() = default;

ConnectionSlot ConnectionCount::take(const std::string& peer, std::shared_ptr<Gate> gate) {
  std::shared_ptr<Place> evicted;
  std::shared_ptr<Place> place;
  {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(peer);
    std::size_t held = found == peers_.end() ? 0 : found->second->held;
    if (held >= max_per_peer_) return {};
    if (total_ >= max_total_) {
      if (held >= most_) return {};
      // The newcomer's own peer holds fewer than `most_`, so it is never
      // the one that gives a connection up. The connection closed keeps its
      // descriptor until its loop has closed it, a moment, which the
      // descriptors kept beside the connections cover (limits.hpp).
      Place& victim = longest_idle(*holding_[most_]);
      evicted = victim.shared_from_this();
      remove(victim);
    }
    if (found == peers_.end()) {
      auto made = std::make_unique<Peer>();
      made->address = peer;
      found = peers_.emplace(peer, std::move(made)).first;
    }
    place = std::make_shared<Place>(shared_from_this(), std::move(gate));
    add(*found->second, *place);
  }
  if (evicted) evict_on_its_loop(evicted);
  return ConnectionSlot(std::move(place));
}

void ConnectionCount::give_back(Place& place) {
  std::lock_guard lock(mutex_);
  // Already given up for a newcomer when the connection was closed to make room.
  if (place.peer != nullptr) remove(place);
}

// A connection with a request in progress is the last to go; among equally
// idle ones, the oldest.
ConnectionCount::Place& ConnectionCount::longest_idle(const Peer& peer) {
  Place* chosen = peer.first;
  std::int64_t earliest = chosen->idle_since.load(std::memory_order_relaxed);
  for (Place* p = chosen->next; p != nullptr; p = p->next) {
    std::int64_t since = p->idle_since.load(std::memory_order_relaxed);
    if (since < earliest) {
      chosen = p;
      earliest = since;
    }
  }
  return *chosen;
}

void ConnectionCount::add(Peer& peer, Place& place) {
  if (peer.held > 0) unlist_peer(peer);
  ++peer.held;
  list_peer(peer);
  place.peer = &peer;
  place.prev = peer.last;
  place.next = nullptr;
  if (peer.last != nullptr) {
    peer.last->next = &place;
  } else {
    peer.first = &place;
  }
  peer.last = &place;
  ++total_;
}

void ConnectionCount::remove(Place& place) {
  Peer& peer = *place.peer;
  if (place.prev != nullptr) {
    place.prev->next = place.next;
  } else {
    peer.first = place.next;
  }
  if (place.next != nullptr) {
    place.next->prev = place.prev;
  } else {
    peer.last = place.prev;
  }
  place.peer = nullptr;
  place.prev = place.next = nullptr;
  --total_;
  unlist_peer(peer);
  if (--peer.held > 0) {
    list_peer(peer);
  } else {
    // The key outlives the peer it names, which the erase destroys.
    const std::string address = std::move(peer.address);
    peers_.erase(address);
  }
  // One step at most: a peer leaves the top only for the place below it.
  while (most_ > 0 && holding_[most_] == nullptr) --most_;
}

void ConnectionCount::list_peer(Peer& peer) {
  Peer*& head = holding_[peer.held];
  peer.prev = nullptr;
  peer.next = head;
  if (head != nullptr) head->prev = &peer;
  head = &peer;
  most_ = std::max(most_, peer.held);
}

void ConnectionCount::unlist_peer(Peer& peer) {
  if (peer.prev != nullptr) {
    peer.prev->next = peer.next;
  } else {
    holding_[peer.held] = peer.next;
  }
  if (peer.next != nullptr) peer.next->prev = peer.prev;
  peer.prev = peer.next = nullptr;
}

ContextState::ContextState(boost::asio::io_context& ioc_, std::shared_ptr<Gate> gate_,
                           std::shared_ptr<const RequestDispatcher> dispatcher_,
                           BodyRateRule body_rate_, BodyRateRule answer_rate_,
                           limits::seconds idle_timeout_, std::shared_ptr<BodyBudget> body_budget_,
                           std::shared_ptr<CappedCount> file_streams_,
                           std::shared_ptr<HeadBudget> head_budget_)
    : ioc(ioc_),
      gate(std::move(gate_)),
      dispatcher(std::move(dispatcher_)),
      body_rate(body_rate_),
      answer_rate(answer_rate_),
      idle_timeout(idle_timeout_),
      body_budget(std::move(body_budget_)),
      file_streams(std::move(file_streams_)),
      head_budget(std::move(head_budget_)),
      sweeper_(ioc_) {
  refresh_clock();
}

void ContextState::add(Session* session) {
  session->prev_ = nullptr;
  session->next_ = head_;
  if (head_ != nullptr) head_->prev_ = session;
  head_ = session;
  session->listed_ = true;
}

void ContextState::remove(Session* session) {
  if (!session->listed_) return;
  if (cursor_ == session) cursor_ = session->next_;
  if (session->prev_ != nullptr) session->prev_->next_ = session->next_;
  if (session->next_ != nullptr) session->next_->prev_ = session->prev_;
  if (head_ == session) head_ = session->next_;
  session->prev_ = session->next_ = nullptr;
  session->listed_ = false;
}

void ContextState::start() {
  refresh_clock();
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->tick();
  });
}

void ContextState::tick() {
  refresh_clock();
  for (Session* s = head_; s != nullptr; s = cursor_) {
    cursor_ = s->next_;
    s->on_tick(now_);
  }
  cursor_ = nullptr;
  start();
}

void ContextState::abort_all() {
  while (head_ != nullptr) {
    Session* s = head_;
    s->abort();
    if (head_ == s) remove(s);
  }
}

void ContextState::refresh_clock() {
  using namespace std::chrono;
  now_ = static_cast<std::uint64_t>(
      duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
  std::time_t t = std::time(nullptr);
  if (t == date_second_) return;
  date_second_ = t;
  // Written by hand: strftime would follow whatever locale the program set.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  date_line_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void split_target(Request& request) {
  const std::string& target = request.target;
  std::size_t q = target.find('?');
  if (q == std::string::npos) {
    request.path = target;
    request.query.clear();
  } else {
    request.path.assign(target, 0, q);
    request.query.assign(target, q + 1);
  }
}

AnswerShape answer_shape(const Response& response, bool head_request) {
  AnswerShape shape;
  unsigned status = response.status;
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    // These never carry a body; 1xx and 204 must not announce one, and a
    // 304 announcing zero would misstate the length of the resource.
    shape.announce_length = false;
    shape.send_body = false;
    return shape;
  }
  shape.length = response.file ? response.file->length : response.body.size();
  shape.send_body = !response.omit_body && !head_request && shape.length > 0;
  return shape;
}

bool is_reserved_answer_field(std::string_view name, bool http2) {
  if (same_name(name, "content-length")) return true;
  if (same_name(name, "transfer-encoding")) return true;
  if (!http2) return same_name(name, "connection");
  return same_name(name, "connection") || same_name(name, "keep-alive") ||
         same_name(name, "proxy-connection") || same_name(name, "upgrade");
}

bool is_safe_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool read_file_chunk(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ruk::http
