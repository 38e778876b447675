#pragma once

// The threads of the settings commands, apart from the HTTP server's: tasks
// for the commands the window calls side by side, a blocking pool for work
// that waits on commands, trees and runs, and one thread on which the direct
// commands run one at a time in the order they came, so that none of them
// holds the thread that delivers the page's calls (the window's).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"

namespace ruk::commands {

// Jobs in arrival order on at most `max_threads` threads, added as the queue
// needs them and kept for the life of the process.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t max_threads);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job. Fails, and drops it, only when no thread runs the queue
  // and none can be started ("启动命令线程失败: {}").
  VoidResult post(std::function<void()> job);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
  };
  static void work(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
};

struct CommandRuntime {
  WorkQueue tasks{4};
  WorkQueue blocking{8};
  WorkQueue direct{1};
};

// Made at the first command and never torn down: its threads end with the
// process, like every other thread of the server.
CommandRuntime& command_runtime();

// Hands jobs to the commands' blocking pool, for a JobGate or a SingleRepair.
// A job the pool refuses is dropped (and its owner answers as for a dropped
// job) on the calling thread, after the queue has let it go.
std::function<void(std::function<void()>)> command_blocking_pool();

}  // namespace ruk::commands
