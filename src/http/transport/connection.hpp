#pragma once

// What the HTTP/1.1 and HTTP/2 connections share: the per-loop state (the
// time-out sweep, the date line, the list of open connections), answers in
// flight between threads, pooled buffers.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/owned_fd.hpp"
#include "http/message.hpp"
#include "http/transport/body_budget.hpp"
#include "http/transport/body_rate.hpp"
#include "http/transport/head_budget.hpp"
#include "http/transport/limits.hpp"
#include "http/transport/runtime_impl.hpp"

namespace ruk::http {

using tcp = boost::asio::ip::tcp;
// Bound to the concrete executor of one loop: no type-erased executor on
// every operation.
using Socket = boost::asio::basic_stream_socket<tcp, boost::asio::io_context::executor_type>;
using SteadyTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// An answer on its way to its connection. Whatever path drops it (a closed
// connection, a stream already reset, a second answer to one request) closes
// the file it owns.
struct PendingResponse {
  Response response;

  explicit PendingResponse(Response r) : response(std::move(r)) {}
  PendingResponse(PendingResponse&& other) noexcept : response(std::move(other.response)) {
    other.response.file.reset();
  }
  PendingResponse& operator=(PendingResponse&&) = delete;
  ~PendingResponse() { take_file(); }

  OwnedFd take_file() {
    OwnedFd fd;
    if (response.file) {
      fd = OwnedFd(response.file->fd);
      response.file->fd = -1;
    }
    return fd;
  }
};

// 64 KiB blocks kept per thread, so that connections and streams do not go
// to the allocator for every read buffer and file chunk.
class PooledBuffer {
 public:
  static constexpr std::size_t kSize = limits::kReadBuffer;
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  ~PooledBuffer() { release(); }

  static PooledBuffer take();
  void release();
  char* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
};

class ConnectionCount;
class Session;

// One connection's place in the count of open connections: given at accept,
// given back when the connection closes, on whatever loop that happens, or
// taken for a newcomer while the server is full (ConnectionCount::take).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      release();
      place_ = std::move(other.place_);
    }
    return *this;
  }
  ~ConnectionSlot() { release(); }

  explicit operator bool() const { return place_ != nullptr; }
  void release();

  // The session that holds the slot, and is told to go when its place is
  // taken. On the connection's loop thread, by every session that takes the
  // slot over.
  void attach(std::weak_ptr<Session> session);
  // What the choice of the connection to close looks at, in the idle
  // time-out's terms: a request in progress, or idle from now on.
  void mark_in_use();
  void mark_idle();

  struct Place;

 private:
  friend class ConnectionCount;
  explicit ConnectionSlot(std::shared_ptr<Place> place) : place_(std::move(place)) {}

  std::shared_ptr<Place> place_;
};

// Open connections by peer address and in all, against their caps. While
// all together are at their cap, a newcomer from a peer that holds fewer
// connections than the peer holding the most still gets in: the longest
// idle connection of that peer makes room for it. So a few addresses that
// fill the server keep no other client out, and only when every peer holds
// an equal share is a newcomer refused.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  ConnectionCount(std::size_t max_per_peer, std::size_t max_total);
  ~ConnectionCount();
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  // A slot for one more connection from `peer`, served on the loop behind
  // `gate`, or none when the newcomer is refused. A connection closed to
  // make room is told so on its own loop.
  ConnectionSlot take(const std::string& peer, std::shared_ptr<Gate> gate);

 private:
  friend class ConnectionSlot;
  struct Peer;
  using Place = ConnectionSlot::Place;

  void give_back(Place& place);
  void add(Peer& peer, Place& place);
  void remove(Place& place);
  void list_peer(Peer& peer);
  void unlist_peer(Peer& peer);
  static Place& longest_idle(const Peer& peer);

  const std::size_t max_per_peer_;
  const std::size_t max_total_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Peer>> peers_;
  // The peers by the number of connections they hold, so that the one
  // holding the most is found without a walk over all connections.
  std::vector<Peer*> holding_;
  std::size_t most_ = 0;
  std::size_t total_ = 0;
};

// A count with a cap, shared by every loop of a server: what may hold a
// descriptor besides the connections themselves.
class CappedCount {
 public:
  explicit CappedCount(std::size_t cap) : cap_(cap) {}
  bool try_take() {
    std::size_t now = taken_.load(std::memory_order_relaxed);
    do {
      if (now >= cap_) return false;
    } while (!taken_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
  }
  void give_back() { taken_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> taken_{0};
};

// One place in a CappedCount, given back when dropped.
class CappedSlot {
 public:
  CappedSlot() = default;
  explicit CappedSlot(std::shared_ptr<CappedCount> count) : count_(std::move(count)) {}
  CappedSlot(CappedSlot&& other) noexcept = default;
  CappedSlot& operator=(CappedSlot&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~CappedSlot() { release(); }
  void release() {
    if (count_) count_->give_back();
    count_.reset();
  }

 private:
  std::shared_ptr<CappedCount> count_;
};

class ContextState;

// One open connection, as its loop's time-out sweep and shutdown see it.
class Session {
 public:
  virtual ~Session() = default;
  // Called every second with the loop's clock (whole seconds).
  virtual void on_tick(std::uint64_t now) = 0;
  // The runtime is going away: close at once, wake body readers.
  virtual void abort() = 0;
  // The connection's place went to a newcomer at a full server: close now,
  // telling the client so where the protocol can.
  virtual void evict() = 0;

 private:
  friend class ContextState;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
  bool listed_ = false;
};

// Per event loop and server. Touched only on its loop's thread, except
// `gate` and `dispatcher`, which are thread-safe.
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(boost::asio::io_context& ioc, std::shared_ptr<Gate> gate,
               std::shared_ptr<const RequestDispatcher> dispatcher, BodyRateRule body_rate,
               BodyRateRule answer_rate, limits::seconds idle_timeout,
               std::shared_ptr<BodyBudget> body_budget, std::shared_ptr<CappedCount> file_streams,
               std::shared_ptr<HeadBudget> head_budget);

  boost::asio::io_context& ioc;
  const std::shared_ptr<Gate> gate;
  const std::shared_ptr<const RequestDispatcher> dispatcher;
  // What request bodies of this server must keep up.
  const BodyRateRule body_rate;
  // What clients of this server must take of their answers (answer_rate.hpp).
  const BodyRateRule answer_rate;
  // How long a connection may stay without requests (ServeOptions).
  const limits::seconds idle_timeout;
  // What bodies read whole may hold, shared by every loop of the server.
  const std::shared_ptr<BodyBudget> body_budget;
  // HTTP/2 answers that hold a file, in the whole server.
  const std::shared_ptr<CappedCount> file_streams;
  // What request heads may hold, shared by every loop of the server.
  const std::shared_ptr<HeadBudget> head_budget;

  // Steady seconds, refreshed by the sweep; deadlines are this plus a limit.
  std::uint64_t now() const { return now_; }
  std::uint64_t deadline_after(limits::seconds limit) const {
    return now_ + static_cast<std::uint64_t>(limit.count());
  }
  // "date: <IMF-fixdate>\r\n" for this second.
  const std::string& date_line() const { return date_line_; }

  void add(Session* session);
  void remove(Session* session);

  // Starts the once-a-second sweep (on the loop's thread).
  void start();
  void abort_all();

 private:
  void tick();
  void refresh_clock();

  SteadyTimer sweeper_;
  Session* head_ = nullptr;
  Session* cursor_ = nullptr;
  std::uint64_t now_ = 0;
  std::int64_t date_second_ = -1;
  std::string date_line_;
};

// Hands a freshly accepted socket to its loop: HTTP/1.1 unless the first
// bytes are the HTTP/2 preface. The connection holds `slot` until it closes.
void start_connection(Socket socket, std::shared_ptr<ContextState> ctx, ConnectionSlot slot);

// Continues a connection whose first bytes were the HTTP/2 preface; `initial`
// holds the bytes already read (the preface and whatever followed it).
void start_http2(Socket socket, std::shared_ptr<ContextState> ctx, std::string_view initial,
                 std::string peer_ip, std::uint16_t peer_port, ConnectionSlot slot);

// Splits the request target into path and query.
void split_target(Request& request);

// The content length an answer announces, and whether any body bytes follow.
struct AnswerShape {
  std::uint64_t length = 0;
  bool send_body = false;
  bool announce_length = true;
};
AnswerShape answer_shape(const Response& response, bool head_request);

// Header fields the transport writes itself, or that one protocol forbids.
bool is_reserved_answer_field(std::string_view name, bool http2);
// A field value that would break the framing (CR, LF, NUL) is not sent.
bool is_safe_field(std::string_view name, std::string_view value);

// Reads up to `size` bytes at `offset`; false on an error or a premature end.
bool read_file_chunk(int fd, char* buf, std::size_t size, std::uint64_t offset);

}  // namespace ruk::http
