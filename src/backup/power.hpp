#pragma once

// The platform's way to turn the computer off after a backup. On this system
// it is `systemctl poweroff`; the command is a setting of this layer so that
// tests put a stub in its place and never turn anything off.

#include <string>
#include <vector>

namespace ruk::power {

// The command line that asks the system to power off.
std::vector<std::string> shutdown_command();

namespace testing {
// Replaces the command; an empty list restores the platform's.
void set_shutdown_command(std::vector<std::string> command);
}  // namespace testing

}  // namespace ruk::power
