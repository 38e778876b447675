/*
 * Hands out the power-off command line as a copy taken under a mutex, so a caller never sees a
 * replacement half made by another thread.
 */
#include "backup/power.hpp"

#include <mutex>

namespace ruk::power {

namespace {
std::mutex command_mutex;
std::vector<std::string> replaced;
}  // namespace

std::vector<std::string> shutdown_command() {
  std::lock_guard lock(command_mutex);
  if (!replaced.empty()) return replaced;
  return {"systemctl", "poweroff"};
}

void testing::set_shutdown_command(std::vector<std::string> command) {
  std::lock_guard lock(command_mutex);
  replaced = std::move(command);
}

}  // namespace ruk::power
