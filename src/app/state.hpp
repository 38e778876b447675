#pragma once

#include <filesystem>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "services/transfer_record.hpp"

namespace ruk {

// The shared state with every handle at its start value. Built here, where
// every handle's type is known, and cloned into every thread and handler.
PhotoServerState build_state(std::filesystem::path data_dir, PhotoServerConfig config,
                             std::vector<TransferRecord> transfers);

}  // namespace ruk
