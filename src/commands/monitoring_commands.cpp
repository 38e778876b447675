// What the window shows about the running server; the same routines as the
// monitoring routes, without the access token.

#include "commands/bodies.hpp"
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

CommandResult load_server_logs(const PhotoServerState& state, const CommandArgs& args) {
  auto date = args.optional_text("date");
  if (!date) return fail(date.error());
  auto kind = args.optional_text("kind");
  if (!kind) return fail(kind.error());
  auto limit = args.optional_count("limit");
  if (!limit) return fail(limit.error());
  return json::to_compact(read_server_logs(state.data_dir, *date, *kind, *limit));
}

CommandResult get_concurrency_status(const PhotoServerState& state, const CommandArgs&) {
  return json::to_compact(build_concurrency_status(state));
}

}  // namespace ruk::commands
