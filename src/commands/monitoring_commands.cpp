// What the window shows about the running server; the same routines as the
// monitoring routes, without the access token.

#include <exception>
#include <string>

#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "core/logs.hpp"
#include "photos/concurrency.hpp"
#include "services/clients.hpp"
#include "services/transfers.hpp"

namespace ruk::commands {

CommandResult load_clients(const PhotoServerState& state, const CommandArgs&) {
  return json::to_compact(list_clients(state));
}

CommandResult load_transfers(const PhotoServerState& state, const CommandArgs& args) {
  auto limit = args.optional_count("limit");
  if (!limit) return fail(limit.error());
  return json::to_compact(recent_transfers(state, *limit));
}

// Read in its turn among the program's reads of log files (log_reads), on
// the blocking pool; the call holds no thread while it waits.
void load_server_logs(const PhotoServerState& state, const CommandArgs& args, Answer answer) {
  auto date = args.optional_text("date");
  if (!date) return answer(fail(date.error()));
  auto kind = args.optional_text("kind");
  if (!kind) return answer(fail(kind.error()));
  auto limit = args.optional_count("limit");
  if (!limit) return answer(fail(limit.error()));
  log_reads().run(
      [answer, data_dir = state.data_dir, date = *date, kind = *kind, limit = *limit] {
        try {
          answer(json::to_compact(read_server_logs(data_dir, date, kind, limit)));
        } catch (const std::exception& e) {
          answer(fail(std::string("命令执行失败: ") + e.what()));
        }
      },
      [answer] { answer(fail(std::string("命令执行失败: ") + std::string(kLogReadNotRun))); },
      command_blocking_pool());
}

CommandResult get_concurrency_status(const PhotoServerState& state, const CommandArgs&) {
  return json::to_compact(build_concurrency_status(state));
}

}  // namespace ruk::commands
