#pragma once

#include <string_view>

#include "core/state.hpp"
#include "shell/app_shell.hpp"

namespace ruk {

// The handler of every command the settings window sends. For one of the 29
// settings commands it takes the call over and answers it exactly once,
// later and from another thread (the direct ones one at a time in arrival
// order, the others side by side), and gives true; for any other name it
// leaves the call untouched and gives false, and the shell answers it as an
// unknown command.
bool dispatch_settings_command(const PhotoServerState& state, std::string_view name,
                               CommandCall& call);

}  // namespace ruk
