// The self-updater from the window: the same documents and checks as the
// update routes, with the commands' own answers and, for the settings,
// their own words and log line.

#include <exception>
#include <string>

#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "core/config_document.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "update/checker.hpp"
#include "update/status.hpp"
#include "update/update_log.hpp"

namespace ruk::commands {

namespace {
// The answer to a check asked for from the window.
struct Triggered {
  bool triggered = true;
};
}  // namespace

}  // namespace ruk::commands

namespace ruk::json {
template <>
struct RecordTraits<commands::Triggered> {
  static constexpr std::string_view name = "Triggered";
  static constexpr auto fields = std::make_tuple(field("triggered", &commands::Triggered::triggered));
};
}  // namespace ruk::json

namespace ruk::commands {

// Read in its turn among the program's reads of log files (log_reads), on
// the blocking pool; the call holds no thread while it waits.
void get_update_logs(const PhotoServerState& state, const CommandArgs& args, Answer answer) {
  auto limit = args.optional_count("limit");
  if (!limit) return answer(fail(limit.error()));
  log_reads().run(
      [answer, data_dir = state.data_dir, limit = update::update_log_limit(*limit)] {
        try {
          answer(json::to_compact(update::read_update_log_lines(data_dir, limit)));
        } catch (const std::exception& e) {
          answer(fail(std::string("命令执行失败: ") + e.what()));
        }
      },
      [answer] { answer(fail(std::string("命令执行失败: ") + std::string(kLogReadNotRun))); },
      command_blocking_pool());
}

CommandResult get_update_config(const PhotoServerState& state, const CommandArgs&) {
  return serialize_update_config(update::current_update_config(state));
}

CommandResult set_update_config(const PhotoServerState& state, const CommandArgs& args) {
  auto config = args.record<UpdateConfig>("config");
  if (!config) return fail(config.error());
  if (text::trim_unicode_whitespace(config->updateUrl).empty()) return fail("更新源地址不能为空");
  if (config->checkIntervalHours < 1 || config->checkIntervalHours > 168) {
    return fail("检测间隔需在 1-168 小时之间");
  }
  if (auto stored = update::store_update_config(state, *config); !stored) {
    return fail(stored.error());
  }
  if (auto logged = append_log(state.data_dir, "tray", "保存自动更新配置"); !logged) {
    return fail(logged.error());
  }
  return serialize_update_config(*config);
}

CommandResult get_update_status(const PhotoServerState& state, const CommandArgs&) {
  return json::to_compact(update::build_update_status(state));
}

CommandResult trigger_update_check(const PhotoServerState& state, const CommandArgs&) {
  update::start_update_check_thread(state);
  return json::to_compact(Triggered{});
}

CommandResult trigger_update_apply(const PhotoServerState& state, const CommandArgs&) {
  if (auto started = update::start_update_apply(state); !started) {
    return fail(started.error().message);
  }
  return json::to_compact(update::ApplyingAnswer{});
}

}  // namespace ruk::commands
