#pragma once

#include <filesystem>
#include <optional>

#include "core/config.hpp"

namespace ruk {

// HOME when set and not empty, else the user database's entry; nothing
// when neither gives one.
std::optional<std::filesystem::path> home_directory();

// "Library/Application Support/RUK/PhotoServer" under the home directory
// (HOME when set and not empty, else the user database), or "RUK/PhotoServer"
// in the working directory when there is no home.
std::filesystem::path resolve_data_dir();

// Loads "config.json" and applies normalisation and the one-time
// update-default step; the defaults when the file cannot be used.
PhotoServerConfig load_startup_config(const std::filesystem::path& data_dir);

}  // namespace ruk
