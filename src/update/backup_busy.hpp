#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace ruk::update {

// Whether a backup runs: the `running` flag of the backup status (the newest
// unfinished backup task is "running" or "resuming"), read anew from the
// task file; the error is the task file's message.
Result<bool> is_backup_running(const std::filesystem::path& data_dir);

}  // namespace ruk::update
