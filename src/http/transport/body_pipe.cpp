#include "http/transport/body_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/transport/limits.hpp"

namespace ruk::http {

namespace {

constexpr std::size_t kChunkSize = limits::kReadBuffer;
constexpr std::size_t kMinChunkSize = 4 * 1024;
constexpr std::size_t kMaxSpareChunks = 4;

// The body came unasked past what the server may hold for bodies read
// whole; the framework answers it as a body that could not be read.
BodyError no_room_error() {
  return {BodyError::kProtocol, "the server holds too many request bodies to take this one now"};
}

class EmptyBody final : public BodyReader {
 public:
  std::size_t read(char*, std::size_t, std::optional<BodyError>&) override { return 0; }
};

}  // namespace

std::shared_ptr<BodyReader> empty_body() {
  static const std::shared_ptr<BodyReader> body = std::make_shared<EmptyBody>();
  return body;
}

BodyPipe::BodyPipe(Flow flow, std::size_t window, std::optional<std::uint64_t> expected_length,
                   Notify notify, std::function<void()> first_read,
                   std::shared_ptr<BodyBudget> budget, std::shared_ptr<BodyBudget::Peer> peer)
    : flow_(flow),
      window_(window),
      notify_(std::move(notify)),
      first_read_(std::move(first_read)),
      remaining_hint_(expected_length),
      budget_(std::move(budget)),
      tab_(std::move(peer)),
      announced_(expected_length) {}

BodyPipe::~BodyPipe() {
  // Normally the body ended first and settled its account; this covers a
  // pipe dropped while still open (a connection torn down with the loop).
  if (!budget_) return;
  // A grant on its way is in the tab already, and finds us gone.
  if (waiter_) budget_->withdraw(waiter_);
  budget_->release(tab_);
}

void BodyPipe::append_locked(const char* data, std::size_t size) {
  while (size > 0) {
    if (chunks_.empty() || chunks_.back().end == chunks_.back().capacity) {
      if (!spare_.empty()) {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        // A short body gets a buffer of its own size instead of a full chunk.
        std::size_t capacity = kChunkSize;
        if (remaining_hint_ && *remaining_hint_ < kChunkSize) {
          capacity = std::max<std::size_t>({static_cast<std::size_t>(*remaining_hint_), size,
                                            std::min(kMinChunkSize, kChunkSize)});
          capacity = std::min(capacity, kChunkSize);
        }
        Chunk chunk;
        chunk.data.reset(new char[capacity]);
        chunk.capacity = capacity;
        chunks_.push_back(std::move(chunk));
      }
    }
    Chunk& last = chunks_.back();
    std::size_t n = std::min(size, last.capacity - last.end);
    std::memcpy(last.data.get() + last.end, data, n);
    last.end += n;
    data += n;
    size -= n;
    if (remaining_hint_) *remaining_hint_ -= std::min<std::uint64_t>(*remaining_hint_, n);
  }
}

void BodyPipe::end_collect_locked(After& after) {
  if (!collecting_) return;
  after.withdraw = std::exchange(waiter_, nullptr);
  if (!collected_done_) return;
  std::optional<BodyError> error;
  if (state_ == State::kFailed) error = error_;
  // Held by a shared pointer: the work it goes to must be copyable.
  auto chunks = std::make_shared<std::deque<Chunk>>();
  // A failed body is answered with its error alone: its bytes go at once.
  if (!error) chunks->swap(chunks_);
  chunks_.clear();
  spare_.clear();
  // What is not kept goes back at once; the kept bytes stay counted for as
  // long as their holder keeps the charge.
  std::size_t kept = chunks->empty() ? 0 : charged_ - room_;
  after.give_back += charged_ - kept;
  charged_ = room_ = 0;
  std::shared_ptr<void> charge;
  if (budget_ && kept > 0) {
    charge = budget_->keep(tab_, kept);
    // Ended, the body no longer holds its peer's bodies to their share.
    after.retry = true;
  }
  std::uint64_t size = gathered_;
  after.ended = [done = std::exchange(collected_done_, nullptr), chunks = std::move(chunks), size,
                 error = std::move(error), charge = std::move(charge)]() mutable {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    // Chunk by chunk, each freed once copied: the body is not held twice.
    while (!chunks->empty()) {
      bytes.append(chunks->front().data.get() + chunks->front().begin,
                   chunks->front().end - chunks->front().begin);
      chunks->pop_front();
    }
    done(Whole{std::move(bytes), std::move(error), std::move(charge)});
  };
}

std::size_t BodyPipe::take_report_locked(bool all) {
  if (flow_ != Flow::kReport) return 0;
  std::size_t batch = collecting_ ? limits::kGatherReportBatch : limits::kConsumeReportBatch;
  if (unreported_ >= batch || (all && unreported_ > 0)) {
    return std::exchange(unreported_, 0);
  }
  return 0;
}

bool BodyPipe::large_locked() const {
  if (!budget_) return false;
  std::size_t small = budget_->sizes().small_body;
  return gathered_ > small || (announced_ && *announced_ > small);
}

bool BodyPipe::charge_locked(std::size_t size) {
  if (!budget_) return true;
  std::size_t covered = std::min(room_, size);
  room_ -= covered;
  std::size_t unasked = size - covered;
  if (unasked == 0) return true;
  if (!budget_->take_unasked(tab_, unasked, large_locked())) return false;
  charged_ += unasked;
  return true;
}

void BodyPipe::ask_room_locked(After& after) {
  if (state_ != State::kOpen) return;
  if (budget_ && large_locked() && !reserved_) {
    if (!waiter_) {
      // A large body is given room for all it has left at once: bodies
      // given room piece by piece would each hold a part of the budget,
      // and none could end to give it back.
      std::uint64_t whole = announced_ ? *announced_ : collect_limit_;
      std::size_t want = static_cast<std::size_t>(whole - std::min(whole, gathered_));
      std::weak_ptr<BodyPipe> weak = weak_from_this();
      waiter_ = budget_->take_or_wait(tab_, want, true, [weak](std::size_t granted) {
        // Gone, the body gave back all its tab held, this too.
        if (auto self = weak.lock()) self->on_room(granted);
      });
      if (!waiter_) {
        reserved_ = true;
        charged_ += want;
        room_ += want;
      } else if (flow_ == Flow::kResume) {
        resume_wanted_ = true;
      }
    }
    // Held back: no credit, no further reads, until the room comes.
    if (waiter_) return;
  }
  after.report += take_report_locked(false);
}

void BodyPipe::on_room(std::size_t granted) {
  After after;
  {
    std::lock_guard lock(mutex_);
    waiter_.reset();
    if (state_ != State::kOpen || !collecting_) {
      after.give_back = granted;
    } else {
      reserved_ = true;
      charged_ += granted;
      room_ += granted;
      after.report = take_report_locked(true);
      after.resume = std::exchange(resume_wanted_, false);
    }
  }
  run(after);
}

void BodyPipe::run(After& after) {
  // Granted meanwhile, a waiter cannot be withdrawn: on_room then finds
  // the body ended and gives the grant back itself.
  if (after.withdraw && budget_) budget_->withdraw(after.withdraw);
  if (after.give_back > 0 && budget_) budget_->give_back(tab_, after.give_back);
  if (after.retry && budget_) budget_->retry();
  if (after.report > 0) notify_(after.report);
  if (after.resume) notify_(0);
  if (after.ended) after.ended();
}

BodyPipe::Push BodyPipe::push(const char* data, std::size_t size) {
  bool full = false;
  After after;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return Push::kDropped;
    if (collecting_) {
      if (size > collect_limit_ - gathered_) {
        state_ = State::kFailed;
        error_ = length_limit_exceeded();
        end_collect_locked(after);
        after.report += take_report_locked(true);
      } else if (!charge_locked(size)) {
        state_ = State::kFailed;
        error_ = no_room_error();
        end_collect_locked(after);
        after.report += take_report_locked(true);
      } else {
        append_locked(data, size);
        gathered_ += size;
        if (flow_ == Flow::kReport) unreported_ += size;
        after.retry = waiter_ != nullptr;
        ask_room_locked(after);
        full = flow_ == Flow::kResume && waiter_ != nullptr;
      }
    } else {
      append_locked(data, size);
      buffered_ += size;
      full = buffered_ >= window_;
      if (full && flow_ == Flow::kResume) resume_wanted_ = true;
    }
  }
  bool ended = static_cast<bool>(after.ended);
  run(after);
  if (ended) return Push::kDropped;
  arrived_.notify_one();
  return full ? Push::kFull : Push::kAccepted;
}
void BodyPipe::finish() {
  After after;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    state_ = State::kEnded;
    end_collect_locked(after);
  }
  arrived_.notify_all();
  run(after);
}

void BodyPipe::fail(BodyError::Kind kind, std::string text) {
  After after;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    state_ = State::kFailed;
    error_ = BodyError{kind, std::move(text)};
    end_collect_locked(after);
  }
  arrived_.notify_all();
  run(after);
}

void BodyPipe::collect(std::uint64_t limit, Collected done) {
  std::function<void()> first;
  After after;
  {
    std::lock_guard lock(mutex_);
    first = std::exchange(first_read_, nullptr);
    collecting_ = true;
    collect_limit_ = limit;
    collected_done_ = std::move(done);
    gathered_ = buffered_;
    spare_.clear();
    if (flow_ == Flow::kReport) unreported_ += buffered_;
    buffered_ = 0;
    if (gathered_ > limit && state_ != State::kFailed) {
      state_ = State::kFailed;
      error_ = length_limit_exceeded();
    } else if (state_ == State::kOpen && !charge_locked(static_cast<std::size_t>(gathered_))) {
      state_ = State::kFailed;
      error_ = no_room_error();
    }
    if (state_ != State::kOpen) {
      end_collect_locked(after);
      after.report += take_report_locked(true);
    } else {
      // A window that filled before gathering began is no reason to wait now.
      after.resume = std::exchange(resume_wanted_, false);
      ask_room_locked(after);
      if (!waiter_) after.report += take_report_locked(true);
    }
  }
  // 100 Continue: the body is wanted now.
  if (first) first();
  run(after);
}

std::size_t BodyPipe::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

bool BodyPipe::waits_for_budget() const {
  std::lock_guard lock(mutex_);
  return waiter_ != nullptr;
}

bool BodyPipe::waits_for_others() const {
  std::lock_guard lock(mutex_);
  return waiter_ != nullptr && budget_->waits_for_others(*waiter_);
}

std::size_t BodyPipe::read(char* buf, std::size_t max, std::optional<BodyError>& error) {
  std::function<void()> first;
  std::size_t report = 0;
  bool resume = false;
  std::size_t taken = 0;
  {
    std::unique_lock lock(mutex_);
    first = std::exchange(first_read_, nullptr);
    if (first) {
      // 100 Continue goes out before we wait for the body it asks for.
      lock.unlock();
      first();
      lock.lock();
    }
    while (buffered_ == 0 && state_ == State::kOpen && max > 0) {
      if (unreported_ > 0) {
        // About to block: hand back all credit first, or a sender waiting for
        // a window update and a reader waiting for data would wait forever.
        std::size_t n = std::exchange(unreported_, 0);
        lock.unlock();
        notify_(n);
        lock.lock();
        continue;
      }
      arrived_.wait(lock);
    }
    while (taken < max && !chunks_.empty()) {
      Chunk& front = chunks_.front();
      std::size_t n = std::min(max - taken, front.end - front.begin);
      std::memcpy(buf + taken, front.data.get() + front.begin, n);
      front.begin += n;
      taken += n;
      if (front.begin == front.end) {
        front.begin = front.end = 0;
        if (spare_.size() < kMaxSpareChunks && front.capacity == kChunkSize) {
          spare_.push_back(std::move(front));
        }
        chunks_.pop_front();
      }
    }
    buffered_ -= taken;
    if (flow_ == Flow::kReport) {
      unreported_ += taken;
      if (unreported_ >= limits::kConsumeReportBatch ||
          (unreported_ > 0 && buffered_ == 0 && state_ != State::kOpen)) {
        report = std::exchange(unreported_, 0);
      }
    } else if (resume_wanted_ && buffered_ <= window_ / 2) {
      resume_wanted_ = false;
      resume = true;
    }
    if (taken == 0 && max > 0 && state_ == State::kFailed) error = error_;
  }
  if (report > 0) notify_(report);
  if (resume) notify_(0);
  return taken;
}

}  // namespace ruk::http
