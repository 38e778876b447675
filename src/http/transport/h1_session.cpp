// HTTP/1.1 connections: Beast's parser fed from our own buffer, so that the
// request is dispatched as soon as its head is parsed and the body streams
// into the request's BodyReader under back-pressure; answers are written by
// hand (a status line and fields are cheaper to format than to serialize).

#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "core/receive_batch.hpp"
#include "http/transport/answer_rate.hpp"
#include "http/transport/body_pipe.hpp"
#include "http/transport/connection.hpp"

namespace ruk::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Below this much free space at the buffer's end, unparsed bytes move to its start.
constexpr std::size_t kCompactBelow = 4 * 1024;
// What one write of an answer from memory may take at most, as Asio's own
// "all of it" does.
constexpr std::size_t kWriteStep = 64 * 1024;

class Http1Session;

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // The fields go to `fields`, to be copied into the request in one block
  // of their own size.
  RequestParser(Http1Session& session, Request& request, Headers& fields)
      : session_(session), request_(request), fields_(fields) {
    header_limit(limits::kMaxRequestHead);
    // The layer above enforces its own upload limit while it reads.
    body_limit(boost::none);
  }

  int http_version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer fields arrive after the request went to its handler, which may
    // be reading the headers on another thread: they are not kept.
    if (head_done_) return;
    if (field == bhttp::field::transfer_encoding) {
      has_transfer_coding_ = true;
      if (!transfer_codings_.empty()) transfer_codings_ += ',';
      transfer_codings_.append(value.data(), value.size());
    }
    fields_.add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    head_done_ = true;
    // A transfer coding whose last coding is not a single "chunked" leaves
    // the body's length unknown; the parser would take it for no body at all
    // and read the body as the next request, which a proxy in front of us
    // may frame otherwise (request smuggling). Such requests are refused and
    // the connection closed (RFC 9112, 6.1 and 6.3); so is one of HTTP/1.0,
    // which knows no transfer codings. Beast reads "chunked" with parameters
    // as chunked; a proxy may not, so only the bare name passes.
    if (has_transfer_coding_ && (!chunked() || version_ < 11 || !ends_in_one_bare_chunked())) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  // The codings of every Transfer-Encoding field, in order: exactly one is
  // "chunked" (in any letter case, nothing after the name), and it is last.
  bool ends_in_one_bare_chunked() const {
    std::size_t chunked_count = 0;
    bool last_is_chunked = false;
    std::string_view rest = transfer_codings_;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        last_is_chunked = coding.size() == 7 && ::strncasecmp(coding.data(), "chunked", 7) == 0;
        chunked_count += last_is_chunked ? 1 : 0;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return chunked_count == 1 && last_is_chunked;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override;
  void on_finish_impl(beast::error_code&) override {}

  Http1Session& session_;
  Request& request_;
  Headers& fields_;
  int version_ = 11;
  bool head_done_ = false;
  bool has_transfer_coding_ = false;
  std::string transfer_codings_;
};

std::string_view reason_phrase(unsigned status) {
  auto known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return "Unknown";
  auto text = bhttp::obsolete_reason(known);
  return {text.data(), text.size()};
}

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

bool has_token(std::string_view value, std::string_view token) {
  // Connection field values are short comma lists; a case-insensitive search
  // is exact enough for "close" and "100-continue".
  if (value.size() < token.size()) return false;
  for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (::strncasecmp(value.data() + i, token.data(), token.size()) == 0) return true;
  }
  return false;
}

class Http1Session final : public Session, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(Socket socket, std::shared_ptr<ContextState> ctx, ConnectionSlot slot)
      : socket_(std::move(socket)),
        ctx_(std::move(ctx)),
        slot_(std::move(slot)),
        rate_(ctx_->body_rate),
        answer_rate_(ctx_->answer_rate) {}

  ~Http1Session() override {
    ctx_->remove(this);
    if (head_waiter_) ctx_->head_budget->withdraw(head_waiter_);
    if (head_lease_) head_lease_->close();
    if (pipe_ && !body_done_) {
      pipe_->fail(BodyError::kClientGone, "connection closed before the body was complete");
    }
  }

  void start() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ip_ = peer.address().to_string();
      peer_port_ = peer.port();
    }
    head_peer_ = ctx_->head_budget->peer(peer_ip_);
    head_lease_ = std::make_shared<HeadLease>(head_peer_, 0, limits::kMaxHeldHead);
    body_peer_ = ctx_->body_budget->peer(peer_ip_);
    ctx_->add(this);
    slot_.attach(weak_from_this());
    // File answers go out with sendfile on the descriptor itself.
    socket_.native_non_blocking(true, ec);
    buf_ = PooledBuffer::take();
    prepare_request();
    phase_ = Phase::kDetect;
    deadline_ = ctx_->deadline_after(limits::kHeadTimeout);
    maybe_read();
  }

  void on_tick(std::uint64_t now) override {
    if (!answer_rate_.keeps_pace(now, false)) {
      // Its client takes the answer too slowly: the answer, its buffers and
      // its file go with the connection.
      auto self = shared_from_this();
      close();
      return;
    }
    if (phase_ == Phase::kBody && rate_.active()) {
      // A full window (or bytes the handler has yet to take) means the
      // handler is the slow side, not the client; so does a body held back
      // for room that other peers' bodies hold, as long as its client has
      // sent what we do not read. One that sends nothing while it waits is
      // stalled by its own client, and one held back by its own peer's
      // other bodies gets no excuse either.
      bool reader_behind = (paused_ && (!pipe_->waits_for_budget() ||
                                        (pipe_->waits_for_others() && has_unread_input()))) ||
                           pipe_->buffered() > 0;
      if (!rate_.keeps_pace(now, reader_behind)) {
        auto self = shared_from_this();
        pipe_->fail(BodyError::kClientGone, too_slow_text(ctx_->body_rate));
        close();
        return;
      }
    }
    if (deadline_ == 0 || now < deadline_) return;
    auto self = shared_from_this();
    if (phase_ == Phase::kBody && pipe_) {
      pipe_->fail(BodyError::kClientGone, "no body data arrived for " +
                                              std::to_string(limits::kBodyStallTimeout.count()) +
                                              " seconds");
    }
    close();
  }

  void abort() override {
    auto self = shared_from_this();
    close();
  }

  // Its client sees the connection end, as after the keep-alive time-out,
  // and sends its next request on a new one; only when every connection of
  // its peer is in use does a request in progress go with it.
  void evict() override {
    auto self = shared_from_this();
    close();
  }

  void on_body_bytes(const char* data, std::size_t size) {
    if (!pipe_) return;
    rate_.count(size);
    if (pipe_->push(data, size) == BodyPipe::Push::kFull) paused_ = true;
  }

 private:
  enum class Phase {
    kDetect,      // first bytes: HTTP/1.1 or the HTTP/2 preface
    kHead,        // reading a request head
    kBody,        // dispatched; the body streams into the pipe
    kWaitAnswer,  // the whole request is in; the handler has not answered yet
    kAnswer,      // writing the answer
    kDiscard,     // input is thrown away: early answer, bad body, closing
    kClosed,
  };

  void prepare_request() {
    ++generation_;
    request_ = std::make_shared<HeldRequest>();
    head_fields_.clear(limits::kKeptHeadBlock);
    parser_.emplace(*this, *request_, head_fields_);
    pipe_.reset();
    answered_ = false;
    body_done_ = false;
    paused_ = false;
    expect_continue_ = false;
    continue_sent_ = false;
    head_request_ = false;
    head_started_ = false;
    rate_.stop();
  }

  void maybe_read() {
    if (reading_ || phase_ == Phase::kClosed) return;
    switch (phase_) {
      case Phase::kDetect:
      case Phase::kHead:
        break;
      case Phase::kBody:
        if (paused_) {
          deadline_ = 0;  // waiting for the handler to drain, not for the client
          return;
        }
        deadline_ = expect_continue_ && !continue_sent_
                        ? 0
                        : ctx_->deadline_after(limits::kBodyStallTimeout);
        break;
      case Phase::kDiscard:
        begin_ = end_ = 0;
        break;
      default:
        return;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (PooledBuffer::kSize - end_ < kCompactBelow && begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == PooledBuffer::kSize) {
      // Only a head can fill the buffer, and the parser refuses heads well
      // below its size.
      reject(431);
      return;
    }
    reading_ = true;
    socket_.async_read_some(asio::buffer(buf_.data() + end_, PooledBuffer::kSize - end_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    ReceiveBatch batch;
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (phase_ == Phase::kDiscard && writing_ && ec == asio::error::eof) {
        // The client is done sending; let the answer finish, then close.
        peer_done_ = true;
        return;
      }
      if (phase_ == Phase::kBody) {
        pipe_->fail(BodyError::kClientGone, "connection closed before the body was complete");
      }
      close();
      return;
    }
    if (phase_ == Phase::kDiscard) {
      maybe_read();
      return;
    }
    end_ += n;
    if (phase_ == Phase::kDetect) {
      detect();
      return;
    }
    process();
  }

  void detect() {
    std::size_t m = std::min(end_, kH2Preface.size());
    if (std::memcmp(buf_.data(), kH2Preface.data(), m) != 0) {
      phase_ = Phase::kHead;
      process();
      return;
    }
    if (end_ < kH2Preface.size()) {
      maybe_read();
      return;
    }
    phase_ = Phase::kClosed;
    ctx_->remove(this);
    start_http2(std::move(socket_), ctx_, std::string_view(buf_.data(), end_), peer_ip_,
                peer_port_, std::move(slot_));
  }

  void process() {
    while (true) {
      if (phase_ == Phase::kHead) {
        if (begin_ == end_) break;
        if (!head_started_) {
          // Not read until there is room for all it may hold.
          if (!head_room()) return;
          head_started_ = true;
          slot_.mark_in_use();
          deadline_ = ctx_->deadline_after(limits::kHeadTimeout);
        }
        beast::error_code ec;
        std::size_t n = parser_->put(asio::buffer(buf_.data() + begin_, end_ - begin_), ec);
        begin_ += n;
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          reject(ec == bhttp::error::header_limit ? 431 : 400);
          return;
        }
        if (parser_->is_header_done()) {
          begin_request();
          continue;
        }
        if (n == 0) break;
        continue;
      }
      if (phase_ == Phase::kBody) {
        if (parser_->is_done()) {
          pipe_->finish();
          body_done_ = true;
          phase_ = Phase::kWaitAnswer;
          deadline_ = 0;
          continue;
        }
        if (paused_ || begin_ == end_) break;
        beast::error_code ec;
        std::size_t n = parser_->put(asio::buffer(buf_.data() + begin_, end_ - begin_), ec);
        begin_ += n;
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          body_failed(ec);
          break;
        }
        if (n == 0 && !parser_->is_done()) break;
        continue;
      }
      break;
    }
    maybe_read();
  }

  // Takes room in the head budget for all that the next head may hold,
  // or waits for it without reading: true once the room is the request's.
  bool head_room() {
    if (request_->charge.bytes() > 0) return true;
    if (head_waiter_) return false;
    if (head_lease_->try_take(limits::kMaxHeldHead)) {
      request_->charge = HeadCharge(head_lease_, limits::kMaxHeldHead);
      return true;
    }
    auto on_room = [gate = ctx_->gate, weak = weak_from_this(), peer = head_peer_] {
      auto handed = [weak, peer] {
        HeadCharge room(peer, limits::kMaxHeldHead);
        if (auto self = weak.lock()) self->on_head_room(room);
      };
      if (!gate->post(handed)) peer->budget->give_back(*peer, limits::kMaxHeldHead);
    };
    head_waiter_ = ctx_->head_budget->take_or_wait(head_peer_, limits::kMaxHeldHead, on_room);
    if (head_waiter_) {
      deadline_ = 0;  // waiting for room, not for the client
      // Nothing else is under way to keep the connection alive meanwhile.
      self_ = shared_from_this();
      return false;
    }
    request_->charge = HeadCharge(head_peer_, limits::kMaxHeldHead);
    return true;
  }

  void on_head_room(HeadCharge& room) {
    // Closed meanwhile: the room goes back as it leaves.
    if (phase_ != Phase::kHead || !head_waiter_) return;
    head_waiter_.reset();
    auto self = std::move(self_);
    request_->charge = std::move(room);
    process();
  }

  // Bytes the client sent that we have not parsed, or not read.
  bool has_unread_input() {
    if (begin_ < end_) return true;
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  void begin_request() {
    HeldRequest& request = *request_;
    split_target(request);
    request.peer_ip = peer_ip_;
    request.peer_port = peer_port_;
    request.headers = head_fields_;
    head_fields_.clear(limits::kKeptHeadBlock);
    request.charge.settle(held_size(request));
    request.connection = weak_from_this();
    keep_alive_ = parser_->keep_alive();
    http10_ = parser_->http_version() < 11;
    head_request_ = request.method == "HEAD";
    if (parser_->is_done()) {
      request.body = empty_body();
      body_done_ = true;
      phase_ = Phase::kWaitAnswer;
      deadline_ = 0;
    } else {
      std::optional<std::string_view> expect = request.headers.first("expect");
      expect_continue_ = !http10_ && expect && has_token(*expect, "100-continue");
      std::optional<std::uint64_t> length;
      if (auto cl = parser_->content_length()) length = *cl;
      auto gate = ctx_->gate;
      std::weak_ptr<Http1Session> weak = weak_from_this();
      std::uint32_t generation = generation_;
      BodyPipe::Notify resume = [gate, weak, generation](std::size_t) {
        gate->post([weak, generation] {
          if (auto self = weak.lock()) self->resume_body(generation);
        });
      };
      std::function<void()> first_read;
      if (expect_continue_) {
        // 100 Continue waits until the handler asks for the body: a handler
        // that refuses the upload at once answers without the client ever
        // sending it.
        first_read = [gate, weak, generation] {
          gate->post([weak, generation] {
            if (auto self = weak.lock()) self->send_continue(generation);
          });
        };
      }
      pipe_ = std::make_shared<BodyPipe>(BodyPipe::Flow::kResume, limits::kBodyWindow, length,
                                         std::move(resume), std::move(first_read),
                                         ctx_->body_budget, body_peer_);
      request.body = pipe_;
      phase_ = Phase::kBody;
      // A client that waits for 100 Continue is not sending yet.
      if (!expect_continue_) rate_.start(ctx_->now());
    }
    // The handler holds only weak references; the connection keeps itself
    // alive until its answer arrives (or it closes).
    self_ = shared_from_this();
    try {
      (*ctx_->dispatcher)(request_, make_responder());
    } catch (...) {
      Response failure;
      failure.status = 500;
      make_responder()(std::move(failure));
    }
  }

  Responder make_responder() {
    return [gate = ctx_->gate, weak = weak_from_this(), generation = generation_](Response r) {
      gate->post([weak, generation, pending = PendingResponse(std::move(r))]() mutable {
        if (auto self = weak.lock()) self->on_answer(generation, std::move(pending));
      });
    };
  }

  void resume_body(std::uint32_t generation) {
    if (phase_ != Phase::kBody || generation != generation_ || !paused_) return;
    paused_ = false;
    process();
  }

  void send_continue(std::uint32_t generation) {
    if (phase_ != Phase::kBody || generation != generation_ || answered_ || continue_sent_ ||
        writing_) {
      return;
    }
    continue_sent_ = true;
    rate_.start(ctx_->now());
    writing_ = true;
    if (!paused_) deadline_ = ctx_->deadline_after(limits::kBodyStallTimeout);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t) { self->on_continue_sent(ec); });
  }

  void on_continue_sent(const boost::system::error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      close();
      return;
    }
    if (stashed_) {
      PendingResponse pending = std::move(*stashed_);
      stashed_.reset();
      begin_answer(pending);
    }
  }

  void body_failed(const beast::error_code& ec) {
    std::string text = parser_->chunked() ? "malformed chunked body" : "malformed body";
    text += " (";
    text += ec.message();
    text += ")";
    pipe_->fail(BodyError::kProtocol, std::move(text));
    body_done_ = true;
    close_after_ = true;
    phase_ = Phase::kDiscard;
    deadline_ = 0;
  }

  void on_answer(std::uint32_t generation, PendingResponse pending) {
    if (phase_ == Phase::kClosed || generation != generation_ || answered_) return;
    answered_ = true;
    if (writing_) {
      stashed_.emplace(std::move(pending));
      return;
    }
    begin_answer(pending);
  }

  void begin_answer(PendingResponse& pending) {
    Response& response = pending.response;
    if (phase_ == Phase::kBody) {
      // Answered before the body was read: the rest of it will never be
      // wanted, and only closing the connection stops the client sending it.
      pipe_->fail(BodyError::kClientGone, "the answer was sent before the body was read");
      close_after_ = true;
      paused_ = false;
      phase_ = Phase::kDiscard;
    } else if (phase_ != Phase::kDiscard) {
      phase_ = Phase::kAnswer;
    }
    if (!keep_alive_) close_after_ = true;

    AnswerShape shape = answer_shape(response, head_request_);
    head_.clear();
    head_.append("HTTP/1.1 ");
    append_number(head_, response.status);
    head_.push_back(' ');
    head_.append(reason_phrase(response.status));
    head_.append("\r\n");
    bool has_date = false;
    for (const Header& h : response.headers) {
      if (is_reserved_answer_field(h.name, false)) {
        if (::strcasecmp(h.name.c_str(), "connection") == 0 && has_token(h.value, "close")) {
          close_after_ = true;
        }
        continue;
      }
      if (!is_safe_field(h.name, h.value)) continue;
      if (!has_date && ::strcasecmp(h.name.c_str(), "date") == 0) has_date = true;
      head_.append(h.name);
      head_.append(": ");
      head_.append(h.value);
      head_.append("\r\n");
    }
    if (shape.announce_length) {
      head_.append("content-length: ");
      append_number(head_, shape.length);
      head_.append("\r\n");
    }
    if (!has_date) head_.append(ctx_->date_line());
    if (close_after_) {
      head_.append("connection: close\r\n");
    } else if (http10_) {
      head_.append("connection: keep-alive\r\n");
    }
    head_.append("\r\n");

    OwnedFd file = pending.take_file();
    if (shape.send_body) answer_rate_.start(ctx_->now());
    // From here the pending write keeps the connection alive.
    auto self = std::move(self_);
    if (!shape.send_body) {
      write_buffers(std::array<asio::const_buffer, 1>{asio::buffer(head_)});
    } else if (response.file) {
      file_ = std::move(file);
      file_offset_ = response.file->offset;
      file_left_ = shape.length;
      head_sent_ = 0;
      if (shape.length > limits::kSendfileMax) chunk_ = PooledBuffer::take();
      send_file_answer();
    } else {
      body_ = std::move(response.body);
      body_hold_ = std::move(response.hold);
      write_buffers(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body_)});
    }
    // Keep taking the unwanted input meanwhile: a client that writes its
    // whole body before reading would otherwise never see the answer.
    if (phase_ == Phase::kDiscard) maybe_read();
  }

  // Sends what is left of the head and the file until the socket is full,
  // then waits until it takes more; a file that ends early or fails to read
  // closes the connection, as the head has promised its length. A small file
  // goes with sendfile, a large one through `chunk_` (see kSendfileMax).
  void send_file_answer() {
    const int out = socket_.native_handle();
    while (head_sent_ < head_.size()) {
      // Held back until the file's first bytes join it in one segment.
      std::size_t n = send_some([&] {
        return ::send(out, head_.data() + head_sent_, head_.size() - head_sent_,
                      MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
      });
      if (n == 0) return;
      head_sent_ += n;
      answer_rate_.count(n);
    }
    while (!chunk_ && file_left_ > 0) {
      std::size_t n = send_some([&] {
        off_t offset = static_cast<off_t>(file_offset_);
        return ::sendfile(out, file_.get(), &offset, static_cast<std::size_t>(file_left_));
      });
      if (n == 0) return;
      file_offset_ += n;
      file_left_ -= n;
      answer_rate_.count(n);
    }
    while (chunk_ && (file_left_ > 0 || chunk_begin_ < chunk_end_)) {
      if (chunk_begin_ == chunk_end_) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, limits::kFileChunk));
        if (!read_file_chunk(file_.get(), chunk_.data(), n, file_offset_)) {
          close();
          return;
        }
        file_offset_ += n;
        file_left_ -= n;
        chunk_begin_ = 0;
        chunk_end_ = n;
      }
      std::size_t n = send_some([&] {
        return ::send(out, chunk_.data() + chunk_begin_, chunk_end_ - chunk_begin_,
                      MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      if (n == 0) return;
      chunk_begin_ += n;
      answer_rate_.count(n);
    }
    finish_answer();
  }

  // Makes one non-blocking send (`call`, a send or sendfile) move bytes: the
  // count moved, or 0 when it cannot, after arming the wait for a full socket
  // or closing the connection on a failure (a file that ended early, too).
  template <class Call>
  std::size_t send_some(Call call) {
    while (true) {
      ssize_t n = call();
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_writable();
      } else {
        close();
      }
      return 0;
    }
  }

  void wait_writable() {
    writing_ = true;
    deadline_ = ctx_->deadline_after(limits::kWriteStallTimeout);
    socket_.async_wait(Socket::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->writing_ = false;
                         if (self->phase_ == Phase::kClosed) return;
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->send_file_answer();
                       });
  }

  // The stall time-out counts from the last bytes the client took.
  template <class Buffers>
  void write_buffers(const Buffers& buffers) {
    writing_ = true;
    deadline_ = ctx_->deadline_after(limits::kWriteStallTimeout);
    asio::async_write(
        socket_, buffers,
        [this, taken = std::size_t{0}](const boost::system::error_code& ec,
                                       std::size_t done) mutable -> std::size_t {
          if (done > taken) {
            answer_rate_.count(done - taken);
            taken = done;
            deadline_ = ctx_->deadline_after(limits::kWriteStallTimeout);
          }
          return ec ? 0 : kWriteStep;
        },
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          self->on_written(ec);
        });
  }

  void on_written(const boost::system::error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      close();
      return;
    }
    finish_answer();
  }

  void finish_answer() {
    answer_rate_.stop();
    file_.reset();
    chunk_.release();
    chunk_begin_ = chunk_end_ = 0;
    body_ = std::string();
    body_hold_.reset();
    if (close_after_ || peer_done_) {
      boost::system::error_code ignored;
      if (peer_done_ || (phase_ != Phase::kDiscard && begin_ == end_)) {
        socket_.shutdown(Socket::shutdown_both, ignored);
        close();
        return;
      }
      // Closing with unread input would reset the connection and could
      // destroy the answer before the client read it: stop sending, drain
      // for a moment, then close.
      socket_.shutdown(Socket::shutdown_send, ignored);
      phase_ = Phase::kDiscard;
      deadline_ = ctx_->deadline_after(limits::kLingerTime);
      maybe_read();
      return;
    }
    prepare_request();
    phase_ = Phase::kHead;
    deadline_ = ctx_->deadline_after(ctx_->idle_timeout);
    slot_.mark_idle();
    process();
  }

  void reject(unsigned status) {
    if (pipe_ && !body_done_) {
      pipe_->fail(BodyError::kProtocol, "malformed request");
      body_done_ = true;
    }
    answered_ = true;
    close_after_ = true;
    phase_ = Phase::kDiscard;
    head_.clear();
    head_.append("HTTP/1.1 ");
    append_number(head_, status);
    head_.push_back(' ');
    head_.append(reason_phrase(status));
    head_.append("\r\ncontent-length: 0\r\n");
    head_.append(ctx_->date_line());
    head_.append("connection: close\r\n\r\n");
    if (writing_) {
      close();
      return;
    }
    write_buffers(std::array<asio::const_buffer, 1>{asio::buffer(head_)});
    maybe_read();
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    // A grant on its way finds the connection closed and gives it back.
    if (head_waiter_) ctx_->head_budget->withdraw(std::exchange(head_waiter_, nullptr));
    if (head_lease_) head_lease_->close();
    boost::system::error_code ignored;
    socket_.close(ignored);
    slot_.release();
    if (pipe_ && !body_done_) {
      pipe_->fail(BodyError::kClientGone, "connection closed before the body was complete");
    }
    file_.reset();
    stashed_.reset();
    deadline_ = 0;
    ctx_->remove(this);
    // Last: this may be the final reference.
    self_.reset();
  }

  Socket socket_;
  std::shared_ptr<ContextState> ctx_;
  ConnectionSlot slot_;
  std::shared_ptr<Http1Session> self_;
  // What this peer address holds of the server's heads and bodies.
  std::shared_ptr<HeadBudget::Peer> head_peer_;
  std::shared_ptr<HeadLease> head_lease_;
  std::shared_ptr<BodyBudget::Peer> body_peer_;
  // The next head's place in the queue for room.
  std::shared_ptr<HeadBudget::Waiter> head_waiter_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;

  PooledBuffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  Phase phase_ = Phase::kDetect;
  std::uint32_t generation_ = 0;
  std::uint64_t deadline_ = 0;
  std::shared_ptr<HeldRequest> request_;
  // The fields of the head being read.
  Headers head_fields_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<BodyPipe> pipe_;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  bool body_done_ = false;
  bool answered_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool close_after_ = false;
  bool peer_done_ = false;
  bool head_request_ = false;
  bool head_started_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  BodyRateMeter rate_;
  // Runs while an answer's body is being sent.
  AnswerRateMeter answer_rate_;
  std::optional<PendingResponse> stashed_;

  std::string head_;
  std::string body_;
  std::shared_ptr<void> body_hold_;  // Response::hold, dropped with `body_`
  OwnedFd file_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_left_ = 0;
  std::size_t head_sent_ = 0;
  // The block a large file answer is sent from, and what of it is unsent.
  PooledBuffer chunk_;
  std::size_t chunk_begin_ = 0;
  std::size_t chunk_end_ = 0;
};

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  session_.on_body_bytes(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  session_.on_body_bytes(body.data(), body.size());
  return body.size();
}

}  // namespace

void start_connection(Socket socket, std::shared_ptr<ContextState> ctx, ConnectionSlot slot) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Http1Session>(std::move(socket), std::move(ctx), std::move(slot));
  session->start();
}

}  // namespace ruk::http
