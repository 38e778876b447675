#pragma once

// What answers built in memory may hold while their clients take them, and
// how many are built at once (limits.hpp). A request for such an answer
// enters here before its handler runs: it is built at once, or it waits,
// holding no thread, until there is a place to build it and its peer may
// have another answer; waiting peers take the places in turn. The bytes of a
// built answer stay counted for as long as the transport holds them
// (Response::hold), which the minimum answer rate bounds in time.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/transport/limits.hpp"

namespace ruk::http {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  struct Sizes {
    // All answers together, and those of one peer address, beyond which the
    // peers that hold any wait.
    std::size_t total = limits::kAnswerBudget;
    std::size_t per_peer = limits::kAnswerBudgetPerPeer;
    // Answers being built at once, of all peers.
    std::size_t builds = limits::kAnswerBuilds;
  };

  // One answer from the moment it may be built. Dropped without hold(), it
  // ends as a build that made nothing (a handler that failed).
  class Build {
   public:
    Build(std::shared_ptr<AnswerBudget> budget, std::string peer)
        : budget_(std::move(budget)), peer_(std::move(peer)) {}
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;
    ~Build();

    // The answer is built: its `bytes` stay counted while the result lives.
    // Once; later calls hold nothing.
    std::shared_ptr<void> hold(std::size_t bytes);

   private:
    std::shared_ptr<AnswerBudget> budget_;
    std::string peer_;
    bool ended_ = false;
  };

  // Runs once the answer may be built: at once on the calling thread, or on
  // the thread that made room, without the budget's lock.
  using Start = std::function<void(std::shared_ptr<Build>)>;

  AnswerBudget() : AnswerBudget(Sizes{}) {}
  explicit AnswerBudget(Sizes sizes) : sizes_(sizes) {}

  void enter(const std::string& peer, Start start);

  // Bytes of built answers held now.
  std::size_t held() const;

 private:
  struct Peer {
    std::size_t held = 0;
    std::size_t builds = 0;
    std::deque<Start> waiting;
  };
  struct Hold;
  using Ready = std::deque<std::pair<Start, std::string>>;

  bool may_build_locked(const Peer& peer) const;
  // Takes the waiting requests that may now be built: one of each peer in
  // turn, each peer's in the order they came.
  Ready serve_locked();
  void run(Ready ready);
  // A build ended, its answer holding `bytes`.
  void end_build(const std::string& peer, std::size_t bytes);
  void give_back(const std::string& peer, std::size_t bytes);
  void forget_if_idle_locked(std::unordered_map<std::string, Peer>::iterator it);

  const Sizes sizes_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t building_ = 0;
  std::unordered_map<std::string, Peer> peers_;
  // The peers with requests waiting, the next to be served first.
  std::deque<std::string> turns_;
};

}  // namespace ruk::http
