#pragma once

// Launch at login through the desktop's autostart folder: an entry
// "ruk-photo-server.desktop" in $XDG_CONFIG_HOME/autostart (by default
// ~/.config/autostart) that starts the program with `--background`. Launch at
// login counts as enabled while the entry exists.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace ruk::shell {

// The text of the entry for the program at `program`; fails for a path that
// the entry's Exec line cannot carry.
Result<std::string> autostart_entry_text(const std::string& program);

// Where the entry lives; nothing when neither XDG_CONFIG_HOME nor a home
// directory gives a configuration folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's Exec argument for `program`: the path in double quotes with the
// desktop-entry escapes, or nothing for a path holding a line feed.
std::optional<std::string> quoted_exec_argument(const std::string& program);

}  // namespace ruk::shell
