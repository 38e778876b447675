#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace ruk {

// How long each diagnostic command may run before its process group is
// killed; it then counts as a command that ran and exited non-zero with what
// it had written. A ping that accepts "-w 2000" as a count of seconds, or a
// hung netsh, must not hold a pool thread (or the discovery thread) for long.
struct CommandLimits {
  std::chrono::milliseconds quick{10'000};  // ping, hostname
  std::chrono::milliseconds slow{30'000};   // netsh, powershell
};

// Runs a diagnostic command through the process runner, output captured.
inline Result<process::Captured> run_diagnostic(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit) {
  process::CaptureOptions options;
  options.time_limit = limit;
  return process::run_captured(argv, options);
}

}  // namespace ruk
