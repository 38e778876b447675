#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace ruk::commands {

// The one answer of one call. Copies share it: the first answer goes to the
// shell and every later one is dropped, and a call whose every copy is gone
// unanswered (a body that lost its callback, a pool that dropped its work)
// is answered with a failure then, so the page never waits for ever.
class Answer {
 public:
  using Reply = std::function<void(Result<std::string>)>;

  explicit Answer(Reply reply) : shared_(std::make_shared<Shared>(std::move(reply))) {}

  void operator()(Result<std::string> result) const { shared_->send(std::move(result)); }

 private:
  struct Shared {
    explicit Shared(Reply r) : reply(std::move(r)) {}
    Shared(const Shared&) = delete;
    ~Shared() { send(fail("命令未返回结果")); }

    void send(Result<std::string> result) {
      if (done.exchange(true)) return;
      Reply taken = std::move(reply);
      reply = nullptr;
      if (!taken) return;
      try {
        taken(std::move(result));
      } catch (...) {
        // The shell's channel failing is the shell's to report; the call is
        // answered as far as this side can.
      }
    }

    std::atomic<bool> done{false};
    Reply reply;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace ruk::commands
