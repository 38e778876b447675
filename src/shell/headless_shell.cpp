// The application shell for machines without a desktop session: no window
// and no tray, but the same single-instance handling, handlers and set-up
// step, and an event loop that ends on request or on SIGINT/SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "shell/shell_app.hpp"

namespace ruk::shell {

namespace {

class HeadlessApp : public ShellApp, public std::enable_shared_from_this<HeadlessApp> {
 public:
  explicit HeadlessApp(ShellOptions& options)
      : options_(options), exit_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~HeadlessApp() override {
    if (exit_fd_ >= 0) ::close(exit_fd_);
  }
  void show_main_window() override { visible_ = true; }
  void hide_main_window() override { visible_ = false; }
  void emit(std::string_view, std::string) override {}
  bool request_exit(int code) override {
    if (exit_fd_ < 0) return false;
    exit_code_ = code;
    std::uint64_t one = 1;
    return ::write(exit_fd_, &one, sizeof one) == sizeof one;
  }
  // Without a desktop there is nothing to pick from: as if cancelled.
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  // No tray by design, so nothing to report either.
  Result<bool> build_tray(const TrayLayout&) override { return true; }

  void second_start(std::vector<std::string> args, std::string cwd) override {
    if (options_.single_instance) options_.single_instance(*this, args, cwd);
  }

  Result<int> run() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_fd < 0) return fail("signalfd: " + std::string(std::strerror(errno)));

    if (options_.setup) {
      if (auto ready = options_.setup(shared_from_this()); !ready) return fail(ready.error());
    }

    // A stop signal comes either as pending for the signalfd (blocked in
    // every thread) or through the handler (taken by a thread that did not
    // block it).
    pollfd fds[3] = {{sig_fd, POLLIN, 0}, {exit_fd_, POLLIN, 0}, {stop_signal_fd(), POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[0].revents & POLLIN) || (fds[2].revents & POLLIN)) return 0;
      if (fds[1].revents & POLLIN) return exit_code_.load();
    }
    return 0;
  }

 private:
  ShellOptions& options_;
  int exit_fd_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> visible_{false};
};

}  // namespace

std::shared_ptr<ShellApp> make_headless_app(ShellOptions& options) {
  return std::make_shared<HeadlessApp>(options);
}

}  // namespace ruk::shell
