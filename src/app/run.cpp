#include "app/run.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "commands/dispatch.hpp"
#include "core/memory.hpp"
#include "core/private_modes.hpp"
#include "core/startup.hpp"
#include "photos/image_policy.hpp"
#include "services/transfer_record.hpp"
#include "shell/app_shell.hpp"
#include "update/program_path.hpp"

namespace ruk {

namespace {

// A desktop session gives programs a soft limit of 1,024 open files, which
// a thousand connections from the LAN exhausted; the hard limit is the
// user's to give, and the server's connection caps stay below it.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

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
  // Before an update could replace the file the path names.
  update::remember_current_exe_path();
  raise_open_file_limit();
  // Without jemalloc (sanitizer builds): uploads and handlers run on many
  // short-lived pool threads, and with an arena per thread the memory of a
  // busy minute stayed with the process for good.
  if (!scalable_allocator_in_use()) mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);

  auto data_dir = resolve_data_dir();
  narrow_data_dir_modes(data_dir);
  // Before any thread or image work: ImageMagick reads the environment, and
  // its policy, once. Without it BMP originals are simply not decoded.
  (void)use_image_policy(data_dir / "imagemagick");
  PhotoServerConfig config = load_startup_config(data_dir);
  auto transfers = load_transfer_history(data_dir);
  PhotoServerState state = build_state(data_dir, std::move(config), std::move(transfers));

  ShellOptions options;
  options.single_instance = handle_second_instance;
  options.managed_state = state.clone();
  options.dialogs = true;
  options.command_handler = [commands_state = state.clone()](std::string_view name,
                                                             CommandCall& call) {
    return dispatch_settings_command(commands_state, name, call);
  };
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
