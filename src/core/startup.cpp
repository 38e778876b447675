#include "core/startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands/dispatch.hpp"
#include "core/config_file.hpp"
#include "http/clients.hpp"
#include "http/transfers.hpp"
#include "photos/photo_meta.hpp"
#include "shell/app_shell.hpp"
#include "shell/setup.hpp"

namespace ruk {

std::filesystem::path resolve_data_dir() {
  std::optional<std::filesystem::path> home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    }
  }
  std::filesystem::path base;
  if (home) {
    base = *home / "Library" / "Application Support";
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    base = cwd;
    std::free(cwd);
  } else {
    base = ".";
  }
  return base / "RUK" / "PhotoServer";
}

PhotoServerConfig load_startup_config(const std::filesystem::path& data_dir) {
  auto loaded = load_config(data_dir);
  if (!loaded) return PhotoServerConfig::make_default();
  PhotoServerConfig config = normalize_config(std::move(*loaded));
  if (!config.updateDefaultOnMigrated) {
    config.update.enabled = true;
    config.updateDefaultOnMigrated = true;
    // A failed save keeps the file as it was, so the step is made again at
    // the next start; this run goes on with the changed configuration.
    (void)save_config(data_dir, config);
  }
  return config;
}

PhotoServerState build_state(std::filesystem::path data_dir, PhotoServerConfig config,
                             std::vector<TransferRecord> transfers) {
  std::uint64_t upload_permits = std::max<std::uint64_t>(1, config.concurrency.maxUploadConcurrency);
  std::uint64_t variant_permits =
      std::max<std::uint64_t>(1, config.limits.imageWorkerConcurrency);
  PhotoServerState state;
  state.data_dir = std::move(data_dir);
  state.config = std::make_shared<Guarded<PhotoServerConfig>>(std::move(config));
  state.photo_index_lock = std::make_shared<std::mutex>();
  state.photo_cache = std::make_shared<PhotoCache>();
  state.backup_run_lock = std::make_shared<std::mutex>();
  state.migration_run_lock = std::make_shared<std::mutex>();
  state.active_uploads = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.update_state = std::make_shared<Guarded<UpdateState>>();
  // A configured count beyond what one semaphore can hold is capped there.
  state.upload_permits = std::make_shared<Semaphore>(upload_permits);
  state.variant_permits = std::make_shared<Semaphore>(variant_permits);
  state.app_handle = std::make_shared<AppHandleCell>();
  state.clients = std::make_shared<ClientRegistry>();
  state.transfers = std::make_shared<TransferRing>();
  state.transfers->records.assign(std::make_move_iterator(transfers.begin()),
                                  std::make_move_iterator(transfers.end()));
  return state;
}

namespace {

[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is stopped or saved on the way out: threads end with the process.
  std::_Exit(code);
}

// Builds the application context on a thread with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0 || pthread_join(thread, nullptr) != 0) {
    std::fprintf(stderr, "failed to build the application context\n");
    exit_now(101);
  }
  return std::move(job.context);
}

}  // namespace

void run(int argc, char** argv) {
  // Uploads and handlers run on many short-lived pool threads; with an arena
  // per thread the memory of a busy minute stayed with the process for good.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);

  auto data_dir = resolve_data_dir();
  PhotoServerConfig config = load_startup_config(data_dir);
  auto transfers = load_transfer_history(data_dir);
  PhotoServerState state = build_state(data_dir, std::move(config), std::move(transfers));

  ShellOptions options;
  options.single_instance = handle_second_instance;
  options.managed_state = state.clone();
  options.dialogs = true;
  options.command_handler = dispatch_settings_command;
  options.window_event_handler = handle_window_event;
  options.setup = [state = std::move(state), args](std::shared_ptr<AppHandle> app) mutable {
    return setup_app(std::move(app), std::move(state), args);
  };

  AppContext context = build_context_on_large_stack();
  auto code = run_shell(std::move(options), context, args, data_dir);
  if (!code) {
    std::fprintf(stderr, "柏翎系统服务端启动失败: %s\n", code.error().c_str());
    exit_now(101);
  }
  exit_now(*code);
}

}  // namespace ruk
