#include "commands/runtime.hpp"

#include "core/threads.hpp"

namespace ruk::commands {

WorkQueue::WorkQueue(std::size_t max_threads)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads == 0 ? 1 : max_threads) {}

VoidResult WorkQueue::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->jobs.push_back(std::move(job));
  if (shared_->jobs.size() > shared_->idle && shared_->threads < max_threads_) {
    auto started = threads::start_detached([shared = shared_] { work(shared); });
    if (started) {
      ++shared_->threads;
    } else if (shared_->threads == 0) {
      shared_->jobs.pop_back();
      return fail("启动命令线程失败: " + started.error());
    }
    // Otherwise the job waits for a thread that is already there.
  }
  lock.unlock();
  shared_->ready.notify_one();
  return {};
}

void WorkQueue::work(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    if (shared->jobs.empty()) {
      ++shared->idle;
      shared->ready.wait(lock, [&] { return !shared->jobs.empty(); });
      --shared->idle;
    }
    std::function<void()> job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Every job answers its own call; one that throws past that must not
      // take the thread, and with it the queue, down.
    }
    // What the job holds (its call's answer among it) goes before the next.
    job = nullptr;
    lock.lock();
  }
}

CommandRuntime& command_runtime() {
  static CommandRuntime* runtime = new CommandRuntime();
  return *runtime;
}

std::function<void(std::function<void()>)> command_blocking_pool() {
  return [](std::function<void()> job) {
    // Kept until the queue has taken it: a job it refuses then ends here,
    // not under the queue's lock.
    auto kept = job;
    (void)command_runtime().blocking.post(std::move(job));
  };
}

}  // namespace ruk::commands
