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
                   Notify notify, std::function<void()> first_read)
    : flow_(flow),
      window_(window),
      notify_(std::move(notify)),
      first_read_(std::move(first_read)),
      remaining_hint_(expected_length) {}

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
    buffered_ += n;
    if (remaining_hint_) *remaining_hint_ -= std::min<std::uint64_t>(*remaining_hint_, n);
  }
}

std::function<void()> BodyPipe::end_collect_locked() {
  if (!collecting_ || !collected_done_) return {};
  std::optional<BodyError> error;
  if (state_ == State::kFailed) error = error_;
  std::string bytes;
  if (!error || error->kind != BodyError::kLimit) bytes = std::move(collected_);
  collected_ = std::string();
  return [done = std::exchange(collected_done_, nullptr), bytes = std::move(bytes),
          error = std::move(error)]() mutable { done(std::move(bytes), std::move(error)); };
}

std::size_t BodyPipe::take_report_locked(bool all) {
  if (flow_ != Flow::kReport) return 0;
  if (unreported_ >= limits::kConsumeReportBatch || (all && unreported_ > 0)) {
    return std::exchange(unreported_, 0);
  }
  return 0;
}

BodyPipe::Push BodyPipe::push(const char* data, std::size_t size) {
  bool full = false;
  std::size_t report = 0;
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return Push::kDropped;
    if (collecting_) {
      if (size > collect_limit_ - collected_.size()) {
        state_ = State::kFailed;
        error_ = length_limit_exceeded();
        ended = end_collect_locked();
        report = take_report_locked(true);
      } else {
        collected_.append(data, size);
        if (flow_ == Flow::kReport) unreported_ += size;
        report = take_report_locked(false);
      }
    } else {
      append_locked(data, size);
      full = buffered_ >= window_;
      if (full && flow_ == Flow::kResume) resume_wanted_ = true;
    }
  }
  if (report > 0) notify_(report);
  if (ended) {
    ended();
    return Push::kDropped;
  }
  arrived_.notify_one();
  return full ? Push::kFull : Push::kAccepted;
}

void BodyPipe::finish() {
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    state_ = State::kEnded;
    ended = end_collect_locked();
  }
  arrived_.notify_all();
  if (ended) ended();
}

void BodyPipe::fail(BodyError::Kind kind, std::string text) {
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOpen) return;
    state_ = State::kFailed;
    error_ = BodyError{kind, std::move(text)};
    ended = end_collect_locked();
  }
  arrived_.notify_all();
  if (ended) ended();
}

void BodyPipe::collect(std::uint64_t limit, Collected done) {
  std::function<void()> first;
  std::function<void()> ended;
  std::size_t report = 0;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    first = std::exchange(first_read_, nullptr);
    collecting_ = true;
    collect_limit_ = limit;
    collected_done_ = std::move(done);
    for (const Chunk& chunk : chunks_) {
      collected_.append(chunk.data.get() + chunk.begin, chunk.end - chunk.begin);
    }
    chunks_.clear();
    spare_.clear();
    if (flow_ == Flow::kReport) unreported_ += buffered_;
    buffered_ = 0;
    if (collected_.size() > limit && state_ != State::kFailed) {
      state_ = State::kFailed;
      error_ = length_limit_exceeded();
    }
    if (state_ != State::kOpen) ended = end_collect_locked();
    report = take_report_locked(true);
    resume = std::exchange(resume_wanted_, false);
  }
  // 100 Continue: the body is wanted now.
  if (first) first();
  if (report > 0) notify_(report);
  if (resume) notify_(0);
  if (ended) ended();
}

std::size_t BodyPipe::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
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
