/*
 * Starts detached threads and turns a refusal, by the system or by the test hook, into an error
 * text.
 */
#include "core/threads.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs.hpp"

namespace ruk::threads {

namespace {
std::mutex fault_mutex;
std::function<int()> fault;
}  // namespace

void testing::set_start_fault(std::function<int()> f) {
  std::lock_guard lock(fault_mutex);
  fault = std::move(f);
}

VoidResult start_detached(std::function<void()> body) {
  {
    std::lock_guard lock(fault_mutex);
    // The hook runs with the mutex held, so it must not call set_start_fault itself.
    if (fault) {
      if (int err = fault()) return fail(fs::os_error_text(err));
    }
  }
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(fs::os_error_text(e.code()));
  }
  return {};
}

}  // namespace ruk::threads
