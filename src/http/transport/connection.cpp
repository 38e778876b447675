#include "http/transport/connection.hpp"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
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

void ConnectionSlot::release() {
  if (!owner_) return;
  owner_->give_back(peer_);
  owner_.reset();
}

ConnectionSlot ConnectionCount::take(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (total_ >= max_total_) return {};
  std::size_t& open = by_peer_[peer];
  if (open >= max_per_peer_) return {};
  ++open;
  ++total_;
  return ConnectionSlot(shared_from_this(), peer);
}

void ConnectionCount::give_back(const std::string& peer) {
  std::lock_guard lock(mutex_);
  --total_;
  auto found = by_peer_.find(peer);
  if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

ContextState::ContextState(boost::asio::io_context& ioc_, std::shared_ptr<Gate> gate_,
                           std::shared_ptr<const RequestDispatcher> dispatcher_,
                           BodyRateRule body_rate_, limits::seconds idle_timeout_,
                           std::shared_ptr<BodyBudget> body_budget_,
                           std::shared_ptr<CappedCount> file_streams_)
    : ioc(ioc_),
      gate(std::move(gate_)),
      dispatcher(std::move(dispatcher_)),
      body_rate(body_rate_),
      idle_timeout(idle_timeout_),
      body_budget(std::move(body_budget_)),
      file_streams(std::move(file_streams_)),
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
