// Cleartext HTTP/2 (prior knowledge): nghttp2 does the framing through
// mem_recv/mem_send, we move the bytes. Flow control is manual so that a
// request body is granted window only as its reader consumes it.

#include <fcntl.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/write.hpp>

#include "core/receive_batch.hpp"
#include "http/transport/answer_rate.hpp"
#include "http/transport/body_pipe.hpp"
#include "http/transport/connection.hpp"

namespace ruk::http {

namespace {

namespace asio = boost::asio;

struct Stream {
  Stream(std::int32_t id_, const BodyRateRule& rule)
      : id(id_), request(std::make_shared<HeldRequest>()), rate(rule) {}

  std::int32_t id;
  std::shared_ptr<HeldRequest> request;
  std::shared_ptr<BodyPipe> pipe;
  std::string authority;
  bool has_host = false;
  std::size_t head_bytes = 0;
  bool head_request = false;
  bool dispatched = false;
  bool remote_done = false;  // END_STREAM seen from the client
  bool body_done = false;    // the pipe was finished or failed
  bool answered = false;
  bool reset_by_peer = false;
  // A request without a body counted among the connection's in flight, or
  // one waiting its turn behind them.
  bool bodiless_counted = false;
  bool deferred = false;
  // After an early answer: the rest of the body is read and dropped, up to
  // a budget and a deadline, then the stream is reset.
  bool draining = false;
  bool reset_queued = false;
  std::size_t drain_budget = 0;
  std::uint64_t drain_until = 0;  // set once the answer is out
  // Body bytes handed to the pipe, and those its reader has given back.
  std::uint64_t delivered = 0;
  std::uint64_t acknowledged = 0;
  BodyRateMeter rate;

  // The answer; nghttp2 refers to these fields without copying them.
  std::vector<Header> headers;
  std::vector<nghttp2_nv> nva;
  char status[4] = {};
  std::string length_text;
  std::string body;
  std::shared_ptr<void> body_hold;  // Response::hold, dropped with `body`
  std::size_t body_pos = 0;
  OwnedFd file;
  CappedSlot file_slot;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;  // not yet read from the file
  PooledBuffer chunk;
  std::size_t chunk_pos = 0;
  std::size_t chunk_len = 0;
  // The answer has bytes left to send, since this second. Most are sent
  // whole at once: only one still there at the once-a-second sweep gets its
  // meter.
  bool answer_pending = false;
  std::uint64_t answer_since = 0;
  std::optional<AnswerRateMeter> answer_rate;
  // Taken too slowly: the reset is on its way, nothing more is sent.
  bool answer_cut = false;

  // Lets the answer's buffers and file go at once.
  void drop_answer() {
    answer_cut = true;
    answer_pending = false;
    body = std::string();
    body_hold.reset();
    file.reset();
    file_slot.release();
    chunk.release();
    chunk_pos = chunk_len = 0;
  }
};

// The frames a client sends, told apart by their headers beside nghttp2's own
// parse: nghttp2 passes over some without a callback (DATA on a stream it has
// closed, kinds of frames it does not know), and a flood of those costs as
// much as any other.
class InboundFrames {
 public:
  // Calls `empty()` for each frame that carries nothing (limits.hpp), as soon
  // as its header, or for padded DATA its pad length, has come; `empty()`
  // returning false ends the scan.
  template <class Empty>
  void scan(const std::uint8_t* p, std::size_t n, Empty&& empty) {
    while (n > 0) {
      if (skip_ > 0) {
        if (pad_length_next_) {
          pad_length_next_ = false;
          // Nothing but the pad length and the padding.
          if (std::size_t{*p} + 1 == skip_ && !empty()) return;
        }
        std::size_t k = std::min(n, skip_);
        p += k;
        n -= k;
        skip_ -= k;
        continue;
      }
      std::size_t k = std::min(n, head_.size() - have_);
      std::memcpy(head_.data() + have_, p, k);
      p += k;
      n -= k;
      have_ += k;
      if (have_ < head_.size()) return;
      have_ = 0;
      skip_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      const std::uint8_t type = head_[3];
      const std::uint8_t flags = head_[4];
      bool carries = true;
      switch (type) {
        case NGHTTP2_DATA:
          if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) break;
          if (skip_ == 0) {
            carries = false;
          } else if ((flags & NGHTTP2_FLAG_PADDED) != 0) {
            pad_length_next_ = true;
          }
          break;
        case NGHTTP2_HEADERS:
        case NGHTTP2_CONTINUATION:
        case NGHTTP2_RST_STREAM:
          break;
        default:
          carries = false;
          break;
      }
      if (!carries && !empty()) return;
    }
  }

 private:
  // Payload bytes still to pass over; the connection begins with the preface.
  std::size_t skip_ = NGHTTP2_CLIENT_MAGIC_LEN;
  bool pad_length_next_ = false;
  std::array<std::uint8_t, 9> head_{};
  std::size_t have_ = 0;
};

// What a connection may still send of frames that carry nothing (limits.hpp).
class EmptyFrameAllowance {
 public:
  void start(std::uint64_t now) { second_ = now; }
  // What DATA frames earn is not capped: the connection paid for it with the
  // answers it took.
  void earn(std::uint64_t frames) { left_ += frames; }
  // One more such frame at `now` (whole seconds); false once it is one too many.
  bool take(std::uint64_t now) {
    if (now > second_) {
      if (left_ < limits::kH2EmptyFrameBurst) {
        // A burst's worth of seconds refills it whole (and cannot overflow).
        std::uint64_t seconds = std::min(now - second_, limits::kH2EmptyFrameBurst);
        left_ =
            std::min(limits::kH2EmptyFrameBurst, left_ + seconds * limits::kH2EmptyFramesPerSecond);
      }
      second_ = now;
    }
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::uint64_t left_ = limits::kH2EmptyFrameBurst;
  std::uint64_t second_ = 0;
};

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

nghttp2_nv make_nv(const char* name, std::size_t name_len, const char* value,
                   std::size_t value_len) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value)), name_len, value_len,
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

class Http2Session final : public Session, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(Socket socket, std::shared_ptr<ContextState> ctx, std::string peer_ip,
               std::uint16_t peer_port, ConnectionSlot slot)
      : socket_(std::move(socket)),
        ctx_(std::move(ctx)),
        slot_(std::move(slot)),
        peer_ip_(std::move(peer_ip)),
        peer_port_(peer_port),
        body_rate_(ctx_->body_rate),
        answer_rate_(ctx_->answer_rate) {}

  ~Http2Session() override {
    // First, while every member is still alive.
    if (ng_ != nullptr) nghttp2_session_del(ng_);
    fail_streams("connection closed before the body was complete");
    if (head_lease_) head_lease_->close();
    ctx_->remove(this);
  }

  void start(std::string_view initial);

  void on_tick(std::uint64_t now) override;
  void abort() override {
    auto self = shared_from_this();
    close("connection closed before the body was complete");
  }
  void evict() override;

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_len, const uint8_t* value, size_t value_len, uint8_t,
                       void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*);

 private:
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // A head that is in takes its room in the server's budget for heads;
  // without room the request is refused (REFUSED_STREAM), which clients
  // retry. False when it was.
  bool hold_head(Stream& stream);
  // A request whose head is in: dispatched, or one without a body kept
  // waiting while the connection has its fill of such requests in flight.
  void admit(Stream& stream, bool end_stream);
  void dispatch_deferred();
  void dispatch(Stream& stream, bool end_stream);
  void end_body(Stream& stream);
  Responder make_responder(std::int32_t id);
  void on_answer(std::int32_t id, PendingResponse pending);
  void on_consumed(std::int32_t id, std::size_t n);
  // Asks the client to stop sending a body nobody wants (RST_STREAM NO_ERROR).
  void queue_reset(Stream& stream);
  bool waits_for_handler() const;
  // The minimum body rate, of each stream and of all of them together.
  void check_body_rates(std::uint64_t now);
  // The client may send less than a frame more on the stream.
  bool sent_all_it_may(std::int32_t id) const;
  // The minimum answer rate, the same way.
  void check_answer_rates(std::uint64_t now);

  void do_read();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  // Hands what arrived to nghttp2; false when the connection ends over it.
  bool receive(const char* data, std::size_t n);
  // Too many frames that carry nothing: GOAWAY(ENHANCE_YOUR_CALM), nothing
  // more read.
  void refuse_flood();
  void flush();
  void apply_pending();
  void fail_streams(const std::string& text);
  void close(const std::string& text);

  Socket socket_;
  std::shared_ptr<ContextState> ctx_;
  ConnectionSlot slot_;
  std::string peer_ip_;
  std::uint16_t peer_port_;
  // What this peer address holds of the server's heads and bodies.
  std::shared_ptr<HeadBudget::Peer> head_peer_;
  std::shared_ptr<HeadLease> head_lease_;
  std::shared_ptr<BodyBudget::Peer> body_peer_;
  // The fields of the head being read (header blocks of streams never
  // interleave).
  Headers head_fields_;
  nghttp2_session* ng_ = nullptr;
  PooledBuffer rbuf_;
  std::string out_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  // The last request traffic either way: HEADERS and DATA frames. PING,
  // SETTINGS, WINDOW_UPDATE and the like cost a peer nothing to send and
  // would keep a connection that does nothing open for ever.
  std::uint64_t last_activity_ = 0;
  // The write under way carries HEADERS or DATA.
  bool answer_in_flight_ = false;
  std::uint64_t goaway_at_ = 0;
  BodyRateMeter body_rate_;
  AnswerRateMeter answer_rate_;
  InboundFrames inbound_;
  EmptyFrameAllowance empty_frames_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t bodiless_in_flight_ = 0;
  std::deque<std::int32_t> deferred_;
  // Work that must not run inside nghttp2 callbacks.
  std::size_t unreturned_credit_ = 0;
  std::vector<std::int32_t> resets_;
};

// Exceptions (allocation failures, in practice) must not unwind through
// nghttp2's C frames: they fail the session instead.
template <auto Callback>
struct Guarded;
template <class R, class... Args, R (*Callback)(Args...)>
struct Guarded<Callback> {
  static R call(Args... args) noexcept {
    try {
      return Callback(args...);
    } catch (...) {
      return static_cast<R>(NGHTTP2_ERR_CALLBACK_FAILURE);
    }
  }
};

struct NgSetup {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;

  NgSetup() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, Guarded<&Http2Session::on_begin_headers>::call);
    nghttp2_session_callbacks_set_on_header_callback(callbacks,
                                                     Guarded<&Http2Session::on_header>::call);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, Guarded<&Http2Session::on_frame_recv>::call);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, Guarded<&Http2Session::on_data_chunk>::call);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, Guarded<&Http2Session::on_stream_close>::call);
    nghttp2_session_callbacks_set_on_frame_send_callback(
        callbacks, Guarded<&Http2Session::on_frame_send>::call);
    nghttp2_option_new(&option);
    // Window credit follows what readers consume, not what arrives.
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  ~NgSetup() {
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
  }
};

const NgSetup& ng_setup() {
  static const NgSetup setup;
  return setup;
}

void Http2Session::start(std::string_view initial) {
  head_peer_ = ctx_->head_budget->peer(peer_ip_);
  head_lease_ = std::make_shared<HeadLease>(head_peer_, limits::kHeadLeaseBlock,
                                            2 * limits::kHeadLeaseBlock);
  body_peer_ = ctx_->body_budget->peer(peer_ip_);
  ctx_->add(this);
  slot_.attach(weak_from_this());
  last_activity_ = ctx_->now();
  empty_frames_.start(ctx_->now());
  rbuf_ = PooledBuffer::take();
  const NgSetup& setup = ng_setup();
  if (nghttp2_session_server_new2(&ng_, setup.callbacks, this, setup.option) != 0) {
    ng_ = nullptr;
    close("connection closed before the body was complete");
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::kH2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits::kMaxRequestHead},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, limits::kH2ConnectionWindow);
  if (!receive(initial.data(), initial.size())) return;
  flush();
  if (!closed_ && nghttp2_session_want_read(ng_)) do_read();
}

int Http2Session::on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::int32_t id = frame->hd.stream_id;
  if (!self->ctx_->head_budget->has_room(*self->head_peer_, limits::kHeldRequestOverhead)) {
    // No head of this peer fits now: refused before its fields are
    // gathered, which nghttp2 then decodes for nobody.
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  self->streams_.emplace(id, std::make_unique<Stream>(id, self->ctx_->body_rate));
  self->head_fields_.clear(limits::kKeptHeadBlock);
  self->slot_.mark_in_use();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t name_len, const uint8_t* value, size_t value_len, uint8_t,
                            void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->head_bytes += name_len + value_len + limits::kH2FieldOverhead;
  if (stream->head_bytes > limits::kMaxRequestHead) {
    // nghttp2 resets the stream and reads the rest of its header block only
    // to keep its HPACK state; what the stream gathered goes now, not when
    // the reset has gone out.
    self->streams_.erase(frame->hd.stream_id);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), name_len);
  std::string_view v(reinterpret_cast<const char*>(value), value_len);
  Request& request = *stream->request;
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") {
      request.method.assign(v);
    } else if (n == ":path") {
      request.target.assign(v);
    } else if (n == ":authority") {
      stream->authority.assign(v);
    }
    return 0;
  }
  if (n == "host") stream->has_host = true;
  self->head_fields_.add(n, v);
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    self->last_activity_ = self->ctx_->now();
  }
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* stream = self->find(frame->hd.stream_id);
      if (stream == nullptr) break;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (self->hold_head(*stream)) self->admit(*stream, end_stream);
      } else if (end_stream) {
        self->end_body(*stream);  // trailers
      }
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream) {
        if (Stream* stream = self->find(frame->hd.stream_id)) self->end_body(*stream);
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (Stream* stream = self->find(frame->hd.stream_id)) stream->reset_by_peer = true;
      break;
    default:
      break;
  }
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* ng, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  self->last_activity_ = self->ctx_->now();
  Stream* stream = self->find(stream_id);
  if (stream != nullptr && stream->pipe &&
      stream->pipe->push(reinterpret_cast<const char*>(data), len) != BodyPipe::Push::kDropped) {
    stream->delivered += len;
    stream->rate.count(len);
    self->body_rate_.count(len);
    return 0;
  }
  // Nobody will read these bytes: the credit goes back at once.
  nghttp2_session_consume(ng, stream_id, len);
  if (stream != nullptr && stream->draining) {
    stream->drain_budget -= std::min(stream->drain_budget, len);
    if (stream->drain_budget == 0 && stream->drain_until != 0) self->queue_reset(*stream);
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                  void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  Stream& stream = *it->second;
  if (stream.pipe && !stream.body_done) {
    if (stream.reset_by_peer) {
      stream.pipe->fail(BodyError::kProtocol, "the client reset the stream");
    } else if (error_code != NGHTTP2_NO_ERROR) {
      // nghttp2 reset it: DATA beyond the announced content-length, a bad
      // trailer, a flow-control violation.
      stream.pipe->fail(BodyError::kProtocol,
                        "the stream was reset (error code " + std::to_string(error_code) + ")");
    } else {
      stream.pipe->fail(BodyError::kClientGone, "the stream closed before the body was complete");
    }
  }
  // Credit for bytes that no reader will report any more; later reports for
  // this stream are ignored.
  self->unreturned_credit_ += stream.delivered - stream.acknowledged;
  bool counted = stream.bodiless_counted;
  self->streams_.erase(it);
  if (counted) {
    --self->bodiless_in_flight_;
    self->dispatch_deferred();
  }
  // Its spare room goes back at the next tick if it still holds no stream:
  // a client that keeps requests in flight empties its streams between
  // every batch of them.
  if (self->streams_.empty()) self->slot_.mark_idle();
  return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    self->last_activity_ = self->ctx_->now();
    self->answer_in_flight_ = true;
  }
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  Stream* stream = nullptr;
  if (frame->hd.type == NGHTTP2_DATA) {
    self->empty_frames_.earn(limits::kH2EmptyFramesPerDataSent);
    self->answer_rate_.count(frame->hd.length);
    stream = self->find(frame->hd.stream_id);
    if (stream != nullptr && stream->answer_rate) stream->answer_rate->count(frame->hd.length);
  } else if (frame->hd.type == NGHTTP2_HEADERS && end_stream) {
    stream = self->find(frame->hd.stream_id);
  }
  if (!end_stream || stream == nullptr) return 0;
  stream->answer_pending = false;
  if (stream->draining && !stream->remote_done) {
    // The answer is out before the body: a short remainder may still come
    // in (resetting at once would fail some clients that are about to end
    // the stream themselves), a long one is stopped.
    stream->drain_until =
        self->ctx_->now() + static_cast<std::uint64_t>(limits::kLingerTime.count());
    if (stream->drain_budget == 0) self->queue_reset(*stream);
  }
  return 0;
}

void Http2Session::queue_reset(Stream& stream) {
  if (stream.reset_queued) return;
  stream.reset_queued = true;
  resets_.push_back(stream.id);
}

ssize_t Http2Session::read_answer(nghttp2_session* ng, int32_t stream_id, uint8_t* buf,
                                  size_t length, uint32_t* flags, nghttp2_data_source* source,
                                  void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  // Its reset goes first; until then it sends nothing.
  if (stream->answer_cut) return NGHTTP2_ERR_DEFERRED;
  if (!stream->file) {
    std::size_t n = std::min(length, stream->body.size() - stream->body_pos);
    std::memcpy(buf, stream->body.data() + stream->body_pos, n);
    stream->body_pos += n;
    if (stream->body_pos == stream->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->body = std::string();
      stream->body_hold.reset();
    }
    return static_cast<ssize_t>(n);
  }
  if (stream->chunk_pos == stream->chunk_len) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(stream->file_left, limits::kFileChunk));
    std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(ng, stream_id),
                                   nghttp2_session_get_remote_window_size(ng));
    if (window < static_cast<std::int32_t>(n)) {
      // A client that takes little at a time gets it read for each frame,
      // straight into the frame: a stream it does not read holds no more
      // than its window, not a block of ours.
      std::size_t direct =
          static_cast<std::size_t>(std::min<std::uint64_t>(stream->file_left, length));
      if (direct == 0 || !read_file_chunk(stream->file.get(), reinterpret_cast<char*>(buf),
                                          direct, stream->file_offset)) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      stream->file_offset += direct;
      stream->file_left -= direct;
      if (stream->file_left == 0) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        stream->file.reset();
        stream->file_slot.release();
      }
      return static_cast<ssize_t>(direct);
    }
    if (!stream->chunk) stream->chunk = PooledBuffer::take();
    if (n == 0 ||
        !read_file_chunk(stream->file.get(), stream->chunk.data(), n, stream->file_offset)) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stream->file_offset += n;
    stream->file_left -= n;
    stream->chunk_pos = 0;
    stream->chunk_len = n;
    if (stream->file_left > 0) {
      // The disk works on the next chunk while this one goes out in frames,
      // so that the next read finds it in memory instead of waiting there
      // with every other stream of the loop.
      ::readahead(stream->file.get(), static_cast<off64_t>(stream->file_offset),
                  static_cast<std::size_t>(
                      std::min<std::uint64_t>(stream->file_left, limits::kFileChunk)));
    }
  }
  std::size_t n = std::min(length, stream->chunk_len - stream->chunk_pos);
  std::memcpy(buf, stream->chunk.data() + stream->chunk_pos, n);
  stream->chunk_pos += n;
  if (stream->chunk_pos == stream->chunk_len) {
    // Back to the loop's pool between blocks: a stream whose client stops
    // reading here keeps none.
    stream->chunk.release();
    if (stream->file_left == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->file.reset();
      stream->file_slot.release();
    }
  }
  return static_cast<ssize_t>(n);
}

bool Http2Session::hold_head(Stream& stream) {
  HeldRequest& request = *stream.request;
  if (!stream.authority.empty() && !stream.has_host) {
    head_fields_.add("host", stream.authority);
  }
  stream.authority = std::string();
  request.headers = head_fields_;
  head_fields_.clear(limits::kKeptHeadBlock);
  const std::size_t held = held_size(request);
  if (head_lease_->try_take(held)) {
    request.charge = HeadCharge(head_lease_, held);
    return true;
  }
  // The server holds all the heads it may: the client asks again.
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
  streams_.erase(stream.id);
  if (streams_.empty()) {
    slot_.mark_idle();
    head_lease_->return_spare();
  }
  return false;
}

void Http2Session::admit(Stream& stream, bool end_stream) {
  if (end_stream) {
    if (bodiless_in_flight_ >= limits::kH2BodilessInFlight) {
      stream.deferred = true;
      stream.remote_done = true;
      deferred_.push_back(stream.id);
      return;
    }
    ++bodiless_in_flight_;
    stream.bodiless_counted = true;
  }
  dispatch(stream, end_stream);
}

void Http2Session::dispatch_deferred() {
  while (bodiless_in_flight_ < limits::kH2BodilessInFlight && !deferred_.empty()) {
    std::int32_t id = deferred_.front();
    deferred_.pop_front();
    Stream* stream = find(id);
    if (stream == nullptr || !stream->deferred) continue;  // reset by the client meanwhile
    stream->deferred = false;
    ++bodiless_in_flight_;
    stream->bodiless_counted = true;
    dispatch(*stream, true);
  }
}

void Http2Session::dispatch(Stream& stream, bool end_stream) {
  stream.dispatched = true;
  std::shared_ptr<Request> request = std::move(stream.request);
  split_target(*request);
  request->peer_ip = peer_ip_;
  request->peer_port = peer_port_;
  request->http2 = true;
  request->connection = weak_from_this();
  stream.head_request = request->method == "HEAD";
  if (end_stream) {
    stream.remote_done = true;
    stream.body_done = true;
    request->body = empty_body();
  } else {
    std::optional<std::uint64_t> length;
    if (std::optional<std::string_view> cl = request->headers.first("content-length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), value);
      if (ec == std::errc() && end == cl->data() + cl->size()) length = value;
    }
    BodyPipe::Notify report = [gate = ctx_->gate, weak = weak_from_this(),
                               id = stream.id](std::size_t n) {
      gate->post([weak, id, n] {
        if (auto self = weak.lock()) self->on_consumed(id, n);
      });
    };
    stream.pipe =
        std::make_shared<BodyPipe>(BodyPipe::Flow::kReport, limits::kH2StreamWindow, length,
                                   std::move(report), nullptr, ctx_->body_budget, body_peer_);
    request->body = stream.pipe;
    stream.rate.start(ctx_->now());
  }
  try {
    (*ctx_->dispatcher)(std::move(request), make_responder(stream.id));
  } catch (...) {
    Response failure;
    failure.status = 500;
    make_responder(stream.id)(std::move(failure));
  }
}

void Http2Session::end_body(Stream& stream) {
  stream.remote_done = true;
  if (stream.pipe && !stream.body_done) {
    stream.pipe->finish();
    stream.body_done = true;
  }
}

Responder Http2Session::make_responder(std::int32_t id) {
  return [gate = ctx_->gate, weak = weak_from_this(), id](Response r) {
    gate->post([weak, id, pending = PendingResponse(std::move(r))]() mutable {
      if (auto self = weak.lock()) self->on_answer(id, std::move(pending));
    });
  };
}

void Http2Session::on_consumed(std::int32_t id, std::size_t n) {
  if (closed_) return;
  Stream* stream = find(id);
  if (stream == nullptr) return;
  stream->acknowledged += n;
  nghttp2_session_consume(ng_, id, n);
  flush();
}

void Http2Session::on_answer(std::int32_t id, PendingResponse pending) {
  if (closed_) return;
  Stream* found = find(id);
  if (found == nullptr || found->answered || !found->dispatched) return;
  Stream& stream = *found;
  stream.answered = true;
  Response& response = pending.response;
  if (stream.pipe && !stream.body_done) {
    // The rest of the body is unwanted; its bytes now return credit at once.
    stream.pipe->fail(BodyError::kClientGone, "the answer was sent before the body was read");
    stream.body_done = true;
    stream.draining = true;
    stream.drain_budget = limits::kEarlyAnswerDrain;
  }
  AnswerShape shape = answer_shape(response, stream.head_request);
  unsigned status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  std::snprintf(stream.status, sizeof stream.status, "%03u", status);
  stream.headers = std::move(response.headers);
  stream.nva.clear();
  stream.nva.reserve(stream.headers.size() + 2);
  stream.nva.push_back(make_nv(":status", 7, stream.status, 3));
  for (Header& h : stream.headers) {
    if (is_reserved_answer_field(h.name, true) || !is_safe_field(h.name, h.value)) continue;
    for (char& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    stream.nva.push_back(make_nv(h.name, h.value));
  }
  if (shape.announce_length) {
    stream.length_text = std::to_string(shape.length);
    stream.nva.push_back(
        make_nv("content-length", 14, stream.length_text.data(), stream.length_text.size()));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Guarded<&Http2Session::read_answer>::call;
  if (shape.send_body) {
    if (response.file) {
      if (!ctx_->file_streams->try_take()) {
        // The server holds all the files it may: the client asks again.
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        flush();
        return;
      }
      stream.file_slot = CappedSlot(ctx_->file_streams);
      stream.file_offset = response.file->offset;
      stream.file_left = shape.length;
      stream.file = pending.take_file();
    } else {
      stream.body = std::move(response.body);
      stream.body_hold = std::move(response.hold);
    }
    stream.answer_pending = true;
    stream.answer_since = ctx_->now();
  }
  int rv = nghttp2_submit_response(ng_, id, stream.nva.data(), stream.nva.size(),
                                   shape.send_body ? &provider : nullptr);
  if (rv != 0) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  flush();
}

bool Http2Session::waits_for_handler() const {
  for (const auto& [id, stream] : streams_) {
    if (!stream->dispatched || stream->answered) continue;
    // A body the reader has not drained (or a complete one) means the
    // handler is the slow side, not the client.
    if (stream->remote_done || (stream->pipe && stream->pipe->buffered() > 0)) return true;
  }
  return false;
}

void Http2Session::on_tick(std::uint64_t now) {
  if (closed_) return;
  auto self = shared_from_this();
  if (streams_.empty()) head_lease_->return_spare();
  bool reset_any = false;
  for (auto& [id, stream] : streams_) {
    if (stream->drain_until != 0 && now >= stream->drain_until && !stream->reset_queued) {
      queue_reset(*stream);
      reset_any = true;
    }
  }
  if (reset_any) flush();
  if (goaway_at_ != 0) {
    if (now >= goaway_at_ + static_cast<std::uint64_t>(limits::kLingerTime.count())) {
      close("no body data arrived in time");
    }
    return;
  }
  check_body_rates(now);
  if (closed_ || goaway_at_ != 0) return;
  check_answer_rates(now);
  if (closed_ || goaway_at_ != 0) return;
  if (now < last_activity_ + static_cast<std::uint64_t>(ctx_->idle_timeout.count())) return;
  if (waits_for_handler()) return;
  goaway_at_ = now;
  fail_streams("no body data arrived for " + std::to_string(limits::kBodyStallTimeout.count()) +
               " seconds");
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  flush();
}

// The client gets a GOAWAY (NO_ERROR) naming the last stream taken, then
// the end of the connection: it opens a new connection for its next
// requests (and may send again those beyond that stream); streams still
// open are cut, which happens only when every connection of its peer had
// one. A GOAWAY that cannot be written is given up after kLingerTime.
void Http2Session::evict() {
  if (closed_ || goaway_at_ != 0) return;
  auto self = shared_from_this();
  goaway_at_ = ctx_->now();
  fail_streams("connection closed before the body was complete");
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  flush();
}

bool Http2Session::sent_all_it_may(std::int32_t id) const {
  constexpr std::int32_t kFrame = 16 * 1024;
  return std::min(nghttp2_session_get_stream_local_window_size(ng_, id),
                  nghttp2_session_get_local_window_size(ng_)) < kFrame;
}

void Http2Session::check_body_rates(std::uint64_t now) {
  bool awaited = false;
  bool behind = false;
  bool reset_any = false;
  for (auto& [id, stream] : streams_) {
    if (!stream->pipe || stream->body_done || !stream->rate.active()) continue;
    // Bytes the handler has yet to take hold the stream's window: the client
    // may be waiting for us. So it may while its body waits for room that
    // other peers' bodies hold, once it has sent all its windows let it.
    bool reader_behind =
        stream->pipe->buffered() > 0 || (stream->pipe->waits_for_others() && sent_all_it_may(id));
    if (!stream->rate.keeps_pace(now, reader_behind)) {
      stream->pipe->fail(BodyError::kClientGone, too_slow_text(ctx_->body_rate));
      stream->body_done = true;
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset_any = true;
      continue;
    }
    awaited = true;
    behind = behind || reader_behind;
  }
  if (!awaited) {
    body_rate_.stop();
  } else {
    if (!body_rate_.active()) body_rate_.start(now);
    if (!body_rate_.keeps_pace(now, behind)) {
      // Streams opened one after another, each within its own grace, would
      // keep a trickling connection going for ever.
      goaway_at_ = now;
      fail_streams(too_slow_text(ctx_->body_rate));
      nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
      reset_any = true;
    }
  }
  if (reset_any) flush();
}

void Http2Session::check_answer_rates(std::uint64_t now) {
  bool awaited = false;
  bool reset_any = false;
  const bool connection_room = nghttp2_session_get_remote_window_size(ng_) > 0;
  for (auto& [id, stream] : streams_) {
    if (!stream->answer_pending) continue;
    if (!stream->answer_rate) {
      stream->answer_rate.emplace(ctx_->answer_rate);
      stream->answer_rate->start(stream->answer_since);
    }
    // Room the client has granted the stream that we have not used: the
    // connection's other answers, or its socket, hold it back, not the
    // client's flow control. The connection as a whole answers for those.
    bool ours = connection_room && nghttp2_session_get_stream_remote_window_size(ng_, id) > 0;
    if (!stream->answer_rate->keeps_pace(now, ours)) {
      stream->drop_answer();
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset_any = true;
      continue;
    }
    awaited = true;
  }
  // Streams just reset for taking too little keep the connection's count
  // going: the requests waiting behind them would otherwise begin a new
  // grace, and a client could hold its answers round after round.
  if (!awaited && !reset_any) {
    answer_rate_.stop();
  } else {
    if (!answer_rate_.active()) answer_rate_.start(now);
    if (!answer_rate_.keeps_pace(now, false)) {
      // A client that takes nothing on any stream, or a little on a few.
      goaway_at_ = now;
      for (auto& [id, stream] : streams_) {
        if (stream->answer_pending) stream->drop_answer();
      }
      fail_streams("connection closed before the body was complete");
      nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
      reset_any = true;
    }
  }
  if (reset_any) flush();
}

void Http2Session::do_read() {
  if (reading_ || closed_) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(rbuf_.data(), PooledBuffer::kSize),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t n) { self->on_read(ec, n); });
}

void Http2Session::on_read(const boost::system::error_code& ec, std::size_t n) {
  ReceiveBatch batch;
  reading_ = false;
  if (closed_) return;
  if (ec) {
    close("connection closed before the body was complete");
    return;
  }
  if (!receive(rbuf_.data(), n)) return;
  flush();
  if (!closed_ && nghttp2_session_want_read(ng_)) do_read();
}

bool Http2Session::receive(const char* data, std::size_t n) {
  bool flood = false;
  inbound_.scan(reinterpret_cast<const std::uint8_t*>(data), n, [&] {
    flood = !empty_frames_.take(ctx_->now());
    return !flood;
  });
  if (flood) {
    refuse_flood();
    return false;
  }
  if (nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(data), n) < 0) {
    close("connection closed before the body was complete");
    return false;
  }
  return true;
}

void Http2Session::refuse_flood() {
  if (goaway_at_ == 0) goaway_at_ = ctx_->now();
  fail_streams("the client sent more frames without content than a connection may");
  nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
  // The GOAWAY goes out and the connection closes once it is written (or
  // kLingerTime after, if the peer does not take it); what else it sends is
  // left unread.
  flush();
}

void Http2Session::apply_pending() {
  if (unreturned_credit_ > 0) {
    nghttp2_session_consume_connection(ng_, unreturned_credit_);
    unreturned_credit_ = 0;
  }
  if (!resets_.empty()) {
    for (std::int32_t id : resets_) {
      // A stream the client ended meanwhile is closed already.
      if (find(id) != nullptr) {
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
    }
    resets_.clear();
  }
}

void Http2Session::flush() {
  if (writing_ || closed_) return;
  apply_pending();
  if (out_.capacity() < limits::kWriteBatch) out_.reserve(limits::kWriteBatch + 16 * 1024);
  out_.clear();
  answer_in_flight_ = false;
  while (out_.size() < limits::kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      close("connection closed before the body was complete");
      return;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    apply_pending();
  }
  if (out_.empty()) {
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      close("connection closed before the body was complete");
    }
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (ec) {
                        self->close("connection closed before the body was complete");
                        return;
                      }
                      // An answer the peer takes slowly is still traffic.
                      if (self->answer_in_flight_) self->last_activity_ = self->ctx_->now();
                      self->flush();
                    });
}

void Http2Session::fail_streams(const std::string& text) {
  for (auto& [id, stream] : streams_) {
    if (stream->pipe && !stream->body_done) {
      stream->pipe->fail(BodyError::kClientGone, text);
      stream->body_done = true;
    }
  }
}

void Http2Session::close(const std::string& text) {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  slot_.release();
  fail_streams(text);
  streams_.clear();
  if (head_lease_) head_lease_->close();
  ctx_->remove(this);
}

}  // namespace

void start_http2(Socket socket, std::shared_ptr<ContextState> ctx, std::string_view initial,
                 std::string peer_ip, std::uint16_t peer_port, ConnectionSlot slot) {
  auto session = std::make_shared<Http2Session>(std::move(socket), std::move(ctx),
                                                std::move(peer_ip), peer_port, std::move(slot));
  session->start(initial);
}

}  // namespace ruk::http
