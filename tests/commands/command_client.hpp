#pragma once

// Calls settings commands the way the shell does: through the dispatcher,
// with a reply channel that records every answer it gets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk::test {

// The reply channel of one call.
class ReplyRecorder {
 public:
  void record(Result<std::string> result) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(result));
    }
    changed_.notify_all();
  }

  // Waits, within a deadline, until the call has been answered.
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
#if defined(RUK_SANITIZE)
    deadline *= 4;
#endif
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return !answers_.empty(); });
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  Result<std::string> first() const {
    std::lock_guard lock(mutex_);
    return answers_.empty() ? fail("<no answer>") : answers_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<std::string>> answers_;
};

struct Sent {
  bool handled = false;
  std::shared_ptr<ReplyRecorder> reply;
};

inline Sent send_command(const PhotoServerState& state, std::string_view name,
                         nlohmann::json args = nlohmann::json::object()) {
  auto recorder = std::make_shared<ReplyRecorder>();
  CommandCall call{std::move(args), [recorder](Result<std::string> r) { recorder->record(std::move(r)); }};
  bool handled = dispatch_settings_command(state, name, call);
  return {handled, recorder};
}

// Sends one command and waits for its answer: the answer text, or the
// failure message.
inline Result<std::string> call_command(const PhotoServerState& state, std::string_view name,
                                        nlohmann::json args = nlohmann::json::object()) {
  Sent sent = send_command(state, name, std::move(args));
  if (!sent.handled) return fail("<not handled>");
  if (!sent.reply->wait()) return fail("<no answer in time>");
  return sent.reply->first();
}

// The failure message, or a text that says the call succeeded and with what.
inline std::string error_of(const Result<std::string>& answer) {
  return answer ? "<succeeded: " + *answer + ">" : answer.error();
}

// The answer as a value, for tests that look into it (the member order is
// checked on the text itself).
inline nlohmann::ordered_json parsed(const Result<std::string>& answer) {
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return nullptr;
  return nlohmann::ordered_json::parse(*answer);
}

}  // namespace ruk::test
