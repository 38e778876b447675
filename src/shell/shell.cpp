#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shell/app_shell.hpp"
#include "shell/instance.hpp"
#include "shell/shell_app.hpp"

namespace ruk {

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

namespace shell {

namespace {
int stop_fd = -1;

void record_stop_signal(int) {
  int saved = errno;
  std::uint64_t one = 1;
  (void)::write(stop_fd, &one, sizeof one);
  errno = saved;
}
}  // namespace

int stop_signal_fd() { return stop_fd; }

}  // namespace shell

void block_shell_signals() {
  // Threads that libraries start before main (JavaScriptCore's, for one)
  // keep the stop signals unblocked: one of them may be the thread the
  // signal goes to. The handler only writes it down for the event loop.
  shell::stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = shell::record_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a peer that went away must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void prepare_shell_environment() {
  // The engine's watch of the whole system's memory, which runs in this
  // process from the first page on for the rest of its life, reads
  // /proc/meminfo a byte at a time every one to five seconds (every second
  // once the machine's memory is 85 % used): a page closed to the tray kept
  // the program at 0.2 % of a core and more. The engine's own processes
  // still watch their own memory. A value the operator set stands.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // The page's few layers painted by the processor: on GL it kept some 35 MB
  // more in the engine's page process for as long as the page lives, and
  // with a software GL driver its first paint came later.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

Result<int> run_shell(ShellOptions options, const AppContext& context,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& data_dir) {
  // Before anything else is built: a second start costs the running instance
  // nothing and starts nothing itself.
  auto claim = shell::claim_single_instance(data_dir, args);
  if (!claim) return fail(claim.error());
  if (!claim->first) return 0;

  std::shared_ptr<shell::ShellApp> app;
  bool headless = std::find(args.begin(), args.end(), shell::kHeadlessArgument) != args.end();
  if (!headless && has_display()) {
    auto desktop = shell::load_desktop_app(options, context, args);
    if (desktop) {
      app = std::move(*desktop);
    } else {
      std::fprintf(stderr, "no desktop session (%s): running without window and tray\n",
                   desktop.error().c_str());
    }
  }
  if (!app) app = shell::make_headless_app(options);

  std::weak_ptr<shell::ShellApp> weak = app;
  shell::serve_second_starts(claim->listen_fd, [weak](std::vector<std::string> second_args,
                                                      std::string cwd) {
    if (auto running = weak.lock()) running->second_start(std::move(second_args), std::move(cwd));
  });
  return app->run();
}

}  // namespace ruk
