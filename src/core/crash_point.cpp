#include "core/crash_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace ruk::crash_point {

namespace {

std::mutex hook_mutex;
testing::Hook hook;
std::atomic<bool> has_hook{false};

#ifdef RUK_CRASH_POINTS
struct Armed {
  std::string point;
  std::string file_name;  // empty: any path
  long remaining = 1;
};

// Parsed once: the point is fixed for the life of the process.
std::optional<Armed> parse_armed() {
  const char* value = std::getenv("RUK_CRASH_POINT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  Armed armed;
  std::string text = value;
  if (auto hash = text.rfind('#'); hash != std::string::npos) {
    armed.remaining = std::max(1L, std::strtol(text.c_str() + hash + 1, nullptr, 10));
    text.resize(hash);
  }
  if (auto colon = text.find(':'); colon != std::string::npos) {
    armed.file_name = text.substr(colon + 1);
    text.resize(colon);
  }
  armed.point = text;
  return armed;
}

void kill_if_armed(std::string_view point, const std::filesystem::path& path) {
  static std::optional<Armed> armed = parse_armed();
  static std::mutex count_mutex;
  if (!armed || armed->point != point) return;
  if (!armed->file_name.empty() && path.filename() != armed->file_name) return;
  std::lock_guard lock(count_mutex);
  if (--armed->remaining > 0) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}
#endif

}  // namespace

int reached(std::string_view point, const std::filesystem::path& path) {
#ifdef RUK_CRASH_POINTS
  kill_if_armed(point, path);
#endif
  if (!has_hook.load(std::memory_order_acquire)) return 0;
  testing::Hook current;
  {
    std::lock_guard lock(hook_mutex);
    current = hook;
  }
  // Called without the lock, so that a hook may wait for another thread that
  // passes a point itself.
  return current ? current(point, path) : 0;
}

void testing::set_hook(Hook h) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(h);
  has_hook.store(static_cast<bool>(hook), std::memory_order_release);
}

}  // namespace ruk::crash_point
