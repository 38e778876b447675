/*
 * Reports the update state, admits or refuses an apply, and reads and stores the update settings.
 * The shared data sits in two lock-guarded holders, update_state and config, reached through their
 * `with` call, whose lambda runs as one hold. start_update_apply first looks for other running
 * work, then claims the phase under the lock, and only then starts a detached worker; if that
 * start fails, it hands the phase back.
 */
#include "update/status.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backup/status.hpp"
#include "backup/task_records.hpp"
#include "core/config_file.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"
#include "update/apply.hpp"

namespace ruk::update {

namespace {
constexpr std::string_view kBusy = "存在正在运行任务，暂不能更新";
}  // namespace

// A value outside the enumerators falls past the switch and reads as "idle".
std::string_view phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kIdle:
      return "idle";
    case UpdatePhase::kDownloading:
      return "downloading";
    case UpdatePhase::kReady:
      return "ready";
    case UpdatePhase::kApplying:
      return "applying";
  }
  return "idle";
}

UpdateStatus build_update_status(const PhotoServerState& state) {
  UpdateStatus status;
  status.currentVersion = std::string(kServerVersion);
  state.update_state->with([&](UpdateState& s) {
    status.latestVersion = s.latestVersion;
    status.phase = std::string(phase_name(s.phase));
    // Without a pending update, notes, pendingVersion and cachePackage stay unset.
    if (!s.pending) return;
    const PendingUpdate& pending = *s.pending;
    status.notes = pending.notes;
    status.pendingVersion = pending.version;
    struct stat st {};
    // If stat fails, cachePackage stays unset while the pending version and notes are still
    // reported.
    if (::stat(pending.packagePath.c_str(), &st) == 0) {
      status.cachePackage = CachePackage{text::to_valid_utf8_lossy(pending.packagePath),
                                         static_cast<std::uint64_t>(st.st_size), pending.version};
    }
  });
  return status;
}

std::expected<void, ApplyRefusal> start_update_apply(const PhotoServerState& state) {
  auto refuse = [](ApplyRefusal::Kind kind, std::string message) {
    return std::unexpected(ApplyRefusal{kind, std::move(message)});
  };
  if (state.active_uploads->load() > 0) return refuse(ApplyRefusal::Kind::kBusy, std::string(kBusy));
  auto migrating = is_migration_running(state.data_dir);
  if (!migrating) return refuse(ApplyRefusal::Kind::kTaskFile, migrating.error());
  if (*migrating) return refuse(ApplyRefusal::Kind::kBusy, std::string(kBusy));
  auto backup = build_backup_status(state.data_dir);
  if (!backup) return refuse(ApplyRefusal::Kind::kTaskFile, backup.error());
  if (backup->running) return refuse(ApplyRefusal::Kind::kBusy, std::string(kBusy));

  // The lambda can only return from itself, so it leaves its verdict here for the code after the
  // hold.
  std::optional<ApplyRefusal> refused;
  PendingUpdate pending;
  state.update_state->with([&](UpdateState& s) {
    if (s.phase != UpdatePhase::kReady) {
      refused = ApplyRefusal{ApplyRefusal::Kind::kState,
                             fmt::format("当前状态不可应用更新（{}）", phase_name(s.phase))};
      return;
    }
    if (!s.pending) {
      refused = ApplyRefusal{ApplyRefusal::Kind::kState, "没有待应用的更新"};
      return;
    }
    // Claiming the phase in the hold that tested it lets just one of two simultaneous calls win;
    // the other finds kApplying and is refused with kState.
    s.phase = UpdatePhase::kApplying;
    pending = *s.pending;
  });
  if (refused) return std::unexpected(std::move(*refused));
  try {
    // std::thread copies its arguments, so the detached worker does not depend on this function's
    // locals outliving the call.
    std::thread(apply_update_worker, state.clone(), pending).detach();
  } catch (const std::system_error& e) {
    // Left in `applying` with no apply running, the update could never be
    // applied again before a restart.
    state.update_state->with([](UpdateState& s) {
      if (s.phase == UpdatePhase::kApplying) s.phase = UpdatePhase::kReady;
    });
    return refuse(ApplyRefusal::Kind::kStart, fmt::format("启动更新线程失败: {}", e.what()));
  }
  return {};
}

UpdateConfig current_update_config(const PhotoServerState& state) {
  return state.config->with([](const PhotoServerConfig& c) { return c.update; });
}

VoidResult store_update_config(const PhotoServerState& state, UpdateConfig update) {
  return state.config->with([&](PhotoServerConfig& c) {
    c.update = std::move(update);
    return save_config(state.data_dir, c);
  });
}

std::expected<NetworkStore, std::string> store_update_config_from_network(
    const PhotoServerState& state, UpdateConfig update) {
  return state.config->with(
      [&](PhotoServerConfig& c) -> std::expected<NetworkStore, std::string> {
        // A token made up of white space alone counts as none.
        bool token_configured = !text::trim_unicode_whitespace(c.accessToken).empty();
        // Without a token, a changed interval with the same address is still stored; even one
        // extra trailing slash makes the address a different one, and the request is refused.
        if (!token_configured && update.updateUrl != c.update.updateUrl) {
          return NetworkStore::kUrlNeedsToken;
        }
        c.update = std::move(update);
        if (auto saved = save_config(state.data_dir, c); !saved) {
          return std::unexpected(saved.error());
        }
        return NetworkStore::kStored;
      });
}

}  // namespace ruk::update
