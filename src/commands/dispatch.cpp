/*
 * Looks a settings command up by name in a fixed table and runs its body on another thread, so the
 * caller gets its true or false without waiting for the work. A known call moves, with a clone of
 * the state, into one shared Call, which a job on the direct or the task queue later hands to run.
 * There the body's result or exception becomes the answer, or an answering body takes the answer
 * along to give it later. If the queue refuses the job, the calling thread answers with the error.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <memory>

#include "commands/bodies.hpp"
#include "commands/runtime.hpp"

namespace ruk {

namespace {

using namespace commands;

enum class Runs { kDirect, kTask };

// The helpers below set exactly one of the two body pointers. run calls answering_body whenever
// body is null, so an entry with neither would call through a null pointer.
struct Command {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const PhotoServerState&, const CommandArgs&) = nullptr;
  // Bodies that answer when a pool or the operator is done.
  void (*answering_body)(const PhotoServerState&, const CommandArgs&, Answer) = nullptr;
};

constexpr Command task(std::string_view name,
                       CommandResult (*body)(const PhotoServerState&, const CommandArgs&)) {
  return {name, Runs::kTask, body, nullptr};
}
constexpr Command task(std::string_view name,
                       void (*body)(const PhotoServerState&, const CommandArgs&, Answer)) {
  return {name, Runs::kTask, nullptr, body};
}
// Takes no answering body: a direct command has been answered by the time its job ends, before the
// next direct one starts.
constexpr Command direct(std::string_view name,
                         CommandResult (*body)(const PhotoServerState&, const CommandArgs&)) {
  return {name, Runs::kDirect, body, nullptr};
}

constexpr std::array kCommands{
    task("load_photo_server_config", load_photo_server_config),
    task("save_photo_server_config", save_photo_server_config),
    task("add_photo_directory", add_photo_directory),
    task("add_backup_directory", add_backup_directory),
    task("remove_photo_directory", remove_photo_directory),
    task("remove_backup_directory", remove_backup_directory),
    task("set_current_directory", set_current_directory),
    task("choose_directory", choose_directory),
    direct("open_directory", open_directory),
    task("start_directory_migration", start_directory_migration),
    direct("resume_directory_migration", resume_directory_migration),
    direct("load_migration_statuses", load_migration_statuses),
    direct("load_backup_status", load_backup_status),
    task("start_backup_now", start_backup_now),
    direct("resume_backup_task", resume_backup_task),
    task("ping_test", ping_test),
    task("fix_network", fix_network),
    task("check_firewall", check_firewall),
    task("get_network_info", get_network_info),
    task("load_clients", load_clients),
    task("load_transfers", load_transfers),
    task("load_server_logs", load_server_logs),
    task("get_concurrency_status", get_concurrency_status),
    task("get_update_logs", get_update_logs),
    task("get_update_config", get_update_config),
    task("set_update_config", set_update_config),
    task("get_update_status", get_update_status),
    task("trigger_update_check", trigger_update_check),
    task("trigger_update_apply", trigger_update_apply),
};
static_assert(kCommands.size() == 29);

// Exact, whole and case-sensitive: "Load_clients" and "load_clients " are
// other names.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

struct Call {
  PhotoServerState state;
  CommandArgs args;
  Answer answer;
};

// Exceptions become answers only while the body runs on this thread; work that an answering body
// passes to another thread must catch its own.
void run(const Command& command, const Call& call) {
  try {
    if (command.body != nullptr) {
      call.answer(command.body(call.state, call.args));
    } else {
      command.answering_body(call.state, call.args, call.answer);
    }
  } catch (const std::exception& e) {
    call.answer(fail(std::string("命令执行失败: ") + e.what()));
  } catch (...) {
    call.answer(fail("命令执行失败"));
  }
}

}  // namespace

bool dispatch_settings_command(const PhotoServerState& state, std::string_view name,
                               CommandCall& call) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  // Comes after the lookup because it empties the caller's args and reply. The name is copied
  // since its view may end before the job runs. Sharing the Call keeps the job copyable, as
  // std::function requires, and keeps the answer at hand if post drops the job.
  auto taken = std::make_shared<Call>(Call{state.clone(),
                                           CommandArgs(std::string(name), std::move(call.args)),
                                           Answer(std::move(call.reply))});
  CommandRuntime& runtime = command_runtime();
  WorkQueue& queue = command->runs == Runs::kDirect ? runtime.direct : runtime.tasks;
  // The captured command pointer stays valid however late the job runs, as kCommands has static
  // storage.
  if (auto posted = queue.post([command, taken] { run(*command, *taken); }); !posted) {
    taken->answer(fail(posted.error()));
  }
  return true;
}

}  // namespace ruk
