#pragma once

#include <chrono>
#include <string>

#include "network/diagnostic_command.hpp"

namespace ruk {

// The computer's name: the output of `hostname`, trimmed (possibly empty);
// "Unknown" when it cannot be started or does not exit with status 0. Asked
// anew every time, so that a renamed computer shows at once.
std::string get_hostname(std::chrono::milliseconds limit = CommandLimits{}.quick);

// The same name as the system keeps it (what `hostname` prints), read
// without starting a process: cheap enough for every datagram that anyone
// on the LAN may send. Trimmed, invalid UTF-8 replaced; "Unknown" when the
// system gives none.
std::string system_host_name();

}  // namespace ruk
