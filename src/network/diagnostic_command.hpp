#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace ruk {

// How long each diagnostic command may run before its process group is
// killed; it then counts as a command that ran and exited non-zero with what
// it had written. A hung ping or firewall-cmd must not hold a pool thread
// (or the discovery thread) for long; a change of the firewall waits for the
// operator to answer polkit's password prompt, so it gets longer.
struct CommandLimits {
  std::chrono::milliseconds quick{10'000};        // ping, hostname
  std::chrono::milliseconds slow{30'000};         // firewall-cmd queries, nft
  std::chrono::milliseconds authorised{120'000};  // firewall changes behind a prompt
};

// Runs a diagnostic command through the process runner, output captured.
inline Result<process::Captured> run_diagnostic(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit) {
  process::CaptureOptions options;
  options.time_limit = limit;
  return process::run_captured(argv, options);
}

// What a command that failed said: its standard output trimmed, a blank and
// its standard error trimmed, the whole trimmed again.
std::string joined_outputs(const process::Captured& ran);

}  // namespace ruk
