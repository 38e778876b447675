#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "http/transfer_record.hpp"

namespace ruk {

// "Library/Application Support/RUK/PhotoServer" under the home directory
// (HOME when set and not empty, else the user database), or "RUK/PhotoServer"
// in the working directory when there is no home.
std::filesystem::path resolve_data_dir();

// Loads "config.json" and applies normalisation and the one-time
// update-default step; the defaults when the file cannot be used.
PhotoServerConfig load_startup_config(const std::filesystem::path& data_dir);

// The shared state with every handle at its start value.
PhotoServerState build_state(std::filesystem::path data_dir, PhotoServerConfig config,
                             std::vector<TransferRecord> transfers);

// The whole start-up, once main has blocked the stop signals; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace ruk
