#pragma once

// Inside of Runtime, shared by the transport's own sources only.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/transport/runtime.hpp"

namespace ruk::http {

// The way into one event loop from other threads. Answers and body-reader
// notices come from blocking threads that may outlive the loop; once the
// runtime shuts the gate, what they post is dropped instead of reaching a
// destroyed io_context.
class Gate {
 public:
  explicit Gate(boost::asio::io_context& ioc) : ioc_(&ioc) {}

  template <class Handler>
  bool post(Handler&& handler) {
    std::lock_guard lock(mutex_);
    if (ioc_ == nullptr) return false;
    boost::asio::post(*ioc_, std::forward<Handler>(handler));
    return true;
  }

  void shut() {
    std::lock_guard lock(mutex_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* ioc_;
};

class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_exit);
  void spawn(std::function<void()> work);
  // Refuses new work, lets the queued work run and waits for every thread.
  void shutdown();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_gone;
    std::deque<std::function<void()>> queue;
    unsigned threads = 0;
    unsigned idle = 0;
    unsigned max_threads;
    std::chrono::milliseconds idle_exit;
    bool stopping = false;
  };
  // Workers own the state too, so a thread finishing its last instructions
  // never touches freed memory.
  static void worker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct Runtime::Impl {
  struct Context {
    boost::asio::io_context ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
    std::thread thread;
  };

  Impl(unsigned io_threads, unsigned max_blocking, std::chrono::milliseconds idle_exit)
      : blocking(max_blocking, idle_exit) {
    contexts.reserve(io_threads);
  }

  // Called once, after the event loops have stopped and before they are
  // destroyed, on the thread that destroys the runtime.
  void add_shutdown_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    shutdown_hooks.push_back(std::move(hook));
  }

  std::vector<std::unique_ptr<Context>> contexts;
  BlockingPool blocking;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::vector<std::function<void()>> shutdown_hooks;
};

}  // namespace ruk::http
