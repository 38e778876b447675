#pragma once

// The request body between the connection's event loop, which pushes what
// arrives, and the handler's blocking thread, which reads it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/transport/body_budget.hpp"

namespace ruk::http {

class BodyPipe final : public BodyReader, public std::enable_shared_from_this<BodyPipe> {
 public:
  // How the sender learns that the reader has made room.
  enum class Flow {
    // HTTP/1.1: the connection stops reading at a full window and is told
    // once the reader has drained half of it (`notify(0)`).
    kResume,
    // HTTP/2: every byte read is handed back (`notify(n)`), in batches or
    // when the reader would block, so that flow-control credit follows.
    kReport,
  };
  using Notify = std::function<void(std::size_t consumed)>;

  // `expected_length` (when known) sizes the first buffer; `first_read` runs
  // once, on the reader's thread, when the body is first asked for.
  // `budget`, when given, is what a gathered body (collect()) is counted in,
  // as a body of `peer` when known.
  BodyPipe(Flow flow, std::size_t window, std::optional<std::uint64_t> expected_length,
           Notify notify, std::function<void()> first_read,
           std::shared_ptr<BodyBudget> budget = nullptr,
           std::shared_ptr<BodyBudget::Peer> peer = nullptr);
  ~BodyPipe() override;

  std::size_t read(char* buf, std::size_t max, std::optional<BodyError>& error) override;
  // From here on what arrives is gathered, not held against the window:
  // nobody else will read it. More is let in (credit given back, the
  // socket read on) as the budget has room for it; while it has none the
  // sender is held back.
  void collect(std::uint64_t limit, Collected done) override;

  // Event-loop side.
  enum class Push {
    kAccepted,
    kFull,     // accepted; the window is full, stop sending until notified
    kDropped,  // the body already ended or failed; the bytes were not kept
  };
  Push push(const char* data, std::size_t size);
  void finish();
  // Readers get the bytes already buffered, then this error. No effect after
  // finish() or an earlier failure.
  void fail(BodyError::Kind kind, std::string text);
  // Bytes that arrived and wait for the reader; those gathered by collect()
  // wait for nobody and do not count.
  std::size_t buffered() const;
  // A gathered body held back until the budget has room.
  bool waits_for_budget() const;
  // Held back for room that other peers' bodies hold: its sender is not the
  // slow side once it has sent all it may. One held back by the share of
  // its own peer (its other bodies) gets no such excuse.
  bool waits_for_others() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  enum class State { kOpen, kEnded, kFailed };

  // What the lock's holder must do once it has let go: give budget back,
  // leave its queue, hand the whole body over, tell the sender.
  struct After {
    std::size_t give_back = 0;
    std::shared_ptr<BodyBudget::Waiter> withdraw;
    std::function<void()> ended;
    std::size_t report = 0;
    bool resume = false;
    // Bytes came while waiting for room, or the body ended: others may get
    // room now.
    bool retry = false;
  };

  void append_locked(const char* data, std::size_t size);
  // Ends the gathering with the body's state, as far as it is gathered.
  void end_collect_locked(After& after);
  // Credit the sender may have back now (kReport), in batches.
  std::size_t take_report_locked(bool all);
  bool large_locked() const;
  // Counts gathered bytes in the budget; false when there is no room left
  // for bytes that came unasked.
  bool charge_locked(std::size_t size);
  // Lets the sender go on (credit back, kReport; the next socket read,
  // kResume) unless a large body still waits for its room.
  void ask_room_locked(After& after);
  void on_room(std::size_t granted);
  void run(After& after);

  const Flow flow_;
  const std::size_t window_;
  Notify notify_;
  std::function<void()> first_read_;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Chunk> chunks_;
  std::deque<Chunk> spare_;
  std::size_t buffered_ = 0;
  std::optional<std::uint64_t> remaining_hint_;
  State state_ = State::kOpen;
  BodyError error_{BodyError::kClientGone, {}};
  bool resume_wanted_ = false;
  std::size_t unreported_ = 0;

  // collect(): the bytes so far (in `chunks_`), the limit and who wants them.
  bool collecting_ = false;
  std::uint64_t collect_limit_ = 0;
  std::uint64_t gathered_ = 0;
  Collected collected_done_;

  // The budget: what this body holds of it (bytes in and room given), of
  // that the room not yet filled, and its place in the queue. A small body
  // asks for nothing: its bytes come unasked; a large one is given room
  // once, for all it has left. The tab counts the same in the budget, where
  // a grant lands before the body hears of it.
  std::shared_ptr<BodyBudget> budget_;
  BodyBudget::Tab tab_;
  std::optional<std::uint64_t> announced_;
  std::size_t charged_ = 0;
  std::size_t room_ = 0;
  bool reserved_ = false;
  std::shared_ptr<BodyBudget::Waiter> waiter_;
};

// The body of a request without one: reads 0 at once. One shared instance.
std::shared_ptr<BodyReader> empty_body();

}  // namespace ruk::http
