#pragma once

// The bodies of the settings commands, as the dispatcher runs them. A body
// gets the shared state and the call's arguments; most give their answer
// (compact JSON) or message as their result, those that wait for a pool or
// for the operator answer through the call's Answer when they are done.

#include <string>

#include "commands/answer.hpp"
#include "commands/args.hpp"
#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk::commands {

using CommandResult = Result<std::string>;

// Backups and migrations.
CommandResult start_directory_migration(const PhotoServerState& state, const CommandArgs& args);
CommandResult resume_directory_migration(const PhotoServerState& state, const CommandArgs& args);
CommandResult load_migration_statuses(const PhotoServerState& state, const CommandArgs& args);
CommandResult load_backup_status(const PhotoServerState& state, const CommandArgs& args);
CommandResult start_backup_now(const PhotoServerState& state, const CommandArgs& args);
CommandResult resume_backup_task(const PhotoServerState& state, const CommandArgs& args);

// The configuration and its directories.
CommandResult load_photo_server_config(const PhotoServerState& state, const CommandArgs& args);
CommandResult save_photo_server_config(const PhotoServerState& state, const CommandArgs& args);
CommandResult add_photo_directory(const PhotoServerState& state, const CommandArgs& args);
CommandResult add_backup_directory(const PhotoServerState& state, const CommandArgs& args);
CommandResult remove_photo_directory(const PhotoServerState& state, const CommandArgs& args);
CommandResult remove_backup_directory(const PhotoServerState& state, const CommandArgs& args);
CommandResult set_current_directory(const PhotoServerState& state, const CommandArgs& args);

// The desktop: the folder picker and the file manager.
void choose_directory(const PhotoServerState& state, const CommandArgs& args, Answer answer);
CommandResult open_directory(const PhotoServerState& state, const CommandArgs& args);

// What the server is doing.
CommandResult load_clients(const PhotoServerState& state, const CommandArgs& args);
CommandResult load_transfers(const PhotoServerState& state, const CommandArgs& args);
void load_server_logs(const PhotoServerState& state, const CommandArgs& args, Answer answer);
CommandResult get_concurrency_status(const PhotoServerState& state, const CommandArgs& args);

// The self-updater.
void get_update_logs(const PhotoServerState& state, const CommandArgs& args, Answer answer);
CommandResult get_update_config(const PhotoServerState& state, const CommandArgs& args);
CommandResult set_update_config(const PhotoServerState& state, const CommandArgs& args);
CommandResult get_update_status(const PhotoServerState& state, const CommandArgs& args);
CommandResult trigger_update_check(const PhotoServerState& state, const CommandArgs& args);
CommandResult trigger_update_apply(const PhotoServerState& state, const CommandArgs& args);

// The network tools.
void ping_test(const PhotoServerState& state, const CommandArgs& args, Answer answer);
void fix_network(const PhotoServerState& state, const CommandArgs& args, Answer answer);
void check_firewall(const PhotoServerState& state, const CommandArgs& args, Answer answer);
CommandResult get_network_info(const PhotoServerState& state, const CommandArgs& args);

}  // namespace ruk::commands
