#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/state.hpp"
#include "update/update_state.hpp"

namespace ruk::update {

// The replacement script's text (27 lines). It waits until the server with
// `pid` has ended and no process's command line matches the program's path,
// puts the package in place, starts it with `--background` and, when nothing
// runs under that path 5 seconds later, puts the backup back and starts it.
// Fails when a path is not valid UTF-8: the script would name another file.
Result<std::string> build_replacement_script(const std::filesystem::path& target,
                                             const std::filesystem::path& package,
                                             const std::filesystem::path& backup, pid_t pid);

// `text` as an extended regular expression, as pgrep reads its pattern, that
// matches only itself.
std::string escape_for_pattern(std::string_view text);

// Copies the running program to the backup path, writes the replacement
// script into the update folder, starts it and starts the exit thread. On
// success the process is about to end.
VoidResult apply_update(const std::filesystem::path& data_dir, const PendingUpdate& pending);

// The apply thread's body: on failure logs "应用更新失败: {}" and puts the
// phase back to `ready` with this record.
void apply_update_worker(PhotoServerState state, PendingUpdate pending);

// The exit thread's body: 2 seconds, then the process ends with code 0
// without stopping anything.
void exit_after_apply();

namespace testing {
// Replaces what `exit_after_apply` does; an empty function restores it.
void set_exit_after_apply(std::function<void()> exit);
}  // namespace testing

}  // namespace ruk::update
