#pragma once

// One running instance per data directory: the first start holds a lock and
// listens on a local socket, both named after the directory, in a folder of
// its user's alone ($XDG_RUNTIME_DIR, else the folder "instance" in the data
// directory), where no other user of the computer can take the name first
// or reach the socket; a second start hands its arguments and working
// directory over that socket and ends.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ruk::shell {

struct InstanceClaim {
  // False when a running instance took the arguments over.
  bool first = false;
  int listen_fd = -1;
};

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& args);

using SecondStartHandler =
    std::function<void(std::vector<std::string> args, std::string cwd)>;

// Answers second starts on a thread of its own, for the life of the process.
void serve_second_starts(int listen_fd, SecondStartHandler handler);

}  // namespace ruk::shell
