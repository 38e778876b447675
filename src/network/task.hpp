#pragma once

// A diagnostic run as one task of a blocking pool: its value, or the text
// that describes how the task failed, in the words the answers quote
// ("task 3 panicked with message \"...\"", "task 3 panicked"). The HTTP
// routes and the settings commands put their own prefix before it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace ruk {

namespace detail {
inline std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}
}  // namespace detail

template <class F>
Result<std::invoke_result_t<F>> run_as_task(F&& work) {
  const std::uint64_t number = detail::next_task_number();
  try {
    return std::forward<F>(work)();
  } catch (const std::exception& e) {
    std::string message = "task " + std::to_string(number) + " panicked with message ";
    json::append_quoted(message, e.what());
    return fail(std::move(message));
  } catch (...) {
    return fail("task " + std::to_string(number) + " panicked");
  }
}

// How a task that the pool dropped before it ran is described.
inline std::string cancelled_task_description() {
  return "task " + std::to_string(detail::next_task_number()) + " was cancelled";
}

}  // namespace ruk
