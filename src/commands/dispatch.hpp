#pragma once

#include <string_view>

#include "shell/app_shell.hpp"

namespace ruk {

// The handler of every command the settings window sends; false for a name it
// does not know, which the shell answers as an unknown command.
bool dispatch_settings_command(std::string_view name, CommandCall& call);

}  // namespace ruk
