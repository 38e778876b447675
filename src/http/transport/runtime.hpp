#pragma once

// The threads that serve HTTP: one event loop per core, each run by exactly
// one thread (a single loop shared by many threads measured at less than half
// the throughput), and a separate pool for work that blocks.

#include <chrono>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "http/transport/limits.hpp"

namespace ruk::http {

class Runtime {
 public:
  struct Options {
    // Event loops (and their threads); 0 means one per core.
    unsigned io_threads = 0;
    unsigned max_blocking_threads = limits::kMaxBlockingThreads;
    // An idle blocking thread exits after this long without work.
    std::chrono::milliseconds blocking_idle_exit = limits::kBlockingIdleExit;
  };

  // Starts the threads; the error is the reason they could not be started.
  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the event loops, closes every connection still open, wakes body
  // readers and waits for the blocking work that is still running.
  ~Runtime();

  // Runs `work` on a blocking-pool thread; a thread is added when none is
  // idle, up to the maximum, beyond which work waits its turn. Exceptions
  // escaping `work` are swallowed. After stop() the work is dropped.
  void spawn_blocking(std::function<void()> work);

  // Ends serving: the event loops return and Server::serve() comes back. A
  // running server never calls this itself; tests and shutdown paths do.
  void stop();
  // Blocks until stop() has been called.
  void wait();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruk::http
