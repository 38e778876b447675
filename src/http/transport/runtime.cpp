#include "http/transport/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "core/memory.hpp"
#include "http/transport/runtime_impl.hpp"

namespace ruk::http {

namespace {

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

// The cores this process may run on: a loop per core it cannot use only adds
// switches between loops that share one core.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max(1u, max_threads);
  state_->idle_exit = idle_exit;
}

void BlockingPool::spawn(std::function<void()> work) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(work));
  // Idle threads already woken but not yet running count against the queue,
  // so a burst of work gets as many threads as it has items.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    try {
      std::thread(worker, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // No thread now: the work waits for a busy thread to come free.
    }
  }
  lock.unlock();
  state_->work_ready.notify_one();
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  name_thread("ruk-blocking");
  std::unique_lock lock(state->mutex);
  while (true) {
    if (!state->queue.empty()) {
      std::function<void()> work = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
      }
      // Whatever the work captured goes before the lock is taken again.
      work = nullptr;
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool timed_out = state->work_ready.wait_for(lock, state->idle_exit) == std::cv_status::timeout;
    --state->idle;
    if (timed_out && state->queue.empty() && !state->stopping) break;
  }
  bool last = --state->threads == 0;
  if (last) state->all_gone.notify_all();
  lock.unlock();
  // The last idle thread leaving ends a busy spell: give the memory that the
  // spell freed back to the system instead of keeping it in the allocator.
  if (last) give_back_free_memory();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  unsigned io_threads = options.io_threads;
  if (io_threads == 0) io_threads = usable_cores();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(std::make_unique<Impl>(io_threads, options.max_blocking_threads,
                                                     options.blocking_idle_exit)));
    Impl& impl = *runtime->impl_;
    for (unsigned i = 0; i < io_threads; ++i) {
      auto context = std::make_unique<Impl::Context>();
      context->work.emplace(context->ioc.get_executor());
      Impl::Context* raw = context.get();
      impl.contexts.push_back(std::move(context));
      raw->thread = std::thread([raw] {
        name_thread("ruk-io");
        while (true) {
          try {
            raw->ioc.run();
            return;
          } catch (...) {
            // A handler that throws must not take the loop (and every
            // connection on it) down; the loop goes on with the next one.
          }
        }
      });
    }
  } catch (const std::exception& e) {
    // The destructor stops and joins whatever had been started.
    return fail(std::string("cannot start the HTTP threads: ") + e.what());
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
  for (auto& context : impl_->contexts) {
    if (context->thread.joinable()) context->thread.join();
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->mutex);
    hooks.swap(impl_->shutdown_hooks);
  }
  for (auto& hook : hooks) hook();
  hooks.clear();
  for (auto& context : impl_->contexts) context->gate->shut();
  // Destroying the loops destroys the handlers they still hold, and with them
  // the connections; body readers waiting on those wake up with an error.
  impl_->contexts.clear();
  impl_->blocking.shutdown();
}

void Runtime::spawn_blocking(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
  }
  impl_->blocking.spawn(std::move(work));
}

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  for (auto& context : impl_->contexts) {
    context->work.reset();
    context->ioc.stop();
  }
  impl_->stopped_cv.notify_all();
}

void Runtime::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

}  // namespace ruk::http
