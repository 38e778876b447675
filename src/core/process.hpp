#pragma once

// The one way this program starts other programs. Commands get an argument
// list (never a shell line), no descriptor of ours beyond 0-2 (accepted client
// sockets are not close-on-exec), an empty signal mask and default signal
// dispositions, so that a child neither keeps clients' connections open nor
// inherits the signals the server blocks.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ruk::process {

struct CaptureOptions {
  // After this the command's process group is killed and the command counts
  // as one that ran and failed with the output it had written.
  std::chrono::milliseconds time_limit{30'000};
  // Bytes kept of each output; the rest is read and dropped so the child
  // never blocks on a full pipe.
  std::size_t output_limit = 1 << 20;
};

struct Captured {
  // The exit status when the command ended by itself; none when a signal
  // ended it, which includes the kill at the time limit.
  std::optional<int> exit_code;
  bool timed_out = false;
  // Both outputs as UTF-8, invalid sequences replaced by U+FFFD.
  std::string out;
  std::string err;

  bool succeeded() const { return exit_code == 0; }
};

// Runs a command found on PATH with an empty standard input, in a process
// group of its own, and waits for it. The error is the system's text of why
// it could not be started ("No such file or directory (os error 2)").
Result<Captured> run_captured(const std::vector<std::string>& argv,
                              const CaptureOptions& options = {});

struct DetachOptions {
  // A session of its own, so the child outlives whatever happens to ours.
  bool new_session = false;
  // Standard streams on /dev/null instead of the server's own.
  bool null_streams = false;
  // Called with the wait status once the child has ended and been reaped,
  // on a thread of its own.
  std::function<void(int wait_status)> on_exit;
};

// Starts a command found on PATH with the server's environment and working
// directory, and does not wait for it; a thread reaps it so that no zombie
// stays. The error is the system's text of why it could not be started.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv,
                             const DetachOptions& options = {});

}  // namespace ruk::process
