// The application shell for machines without a desktop session: no window
// and no tray, but the same single-instance handling, handlers and set-up
// step, and an event loop that ends on request or on SIGINT/SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "shell/app_shell.hpp"

namespace ruk {

namespace {

class HeadlessApp : public AppHandle {
 public:
  HeadlessApp() : exit_fd_(::eventfd(0, EFD_CLOEXEC)) {}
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
  int exit_fd() const { return exit_fd_; }
  int exit_code() const { return exit_code_; }

 private:
  int exit_fd_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> visible_{false};
};

// The single-instance channel: an abstract local socket named after the data
// directory, so that servers of different users or data directories coexist.
sockaddr_un instance_address(const std::filesystem::path& data_dir, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name =
      fmt::format("ruk-photo-server-{:016x}", std::hash<std::string>{}(data_dir.string()));
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

std::string encode_arguments(const std::vector<std::string>& args) {
  std::string cwd;
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  }
  std::string out = cwd;
  out += '\0';
  for (const auto& a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

void decode_arguments(const std::string& data, std::string& cwd, std::vector<std::string>& args) {
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    auto end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    std::string piece = data.substr(start, end - start);
    if (first) {
      cwd = std::move(piece);
      first = false;
    } else {
      args.push_back(std::move(piece));
    }
    start = end + 1;
  }
}

bool hand_over_to_running_instance(const sockaddr_un& addr, socklen_t len,
                                   const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  std::string data = encode_arguments(args);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

void block_shell_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a peer that went away must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Result<int> run_shell(ShellOptions options, const AppContext& /*context*/,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& data_dir) {
  socklen_t addr_len = 0;
  sockaddr_un addr = instance_address(data_dir, addr_len);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail("single-instance socket: " + std::string(std::strerror(errno)));
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    int err = errno;
    ::close(listen_fd);
    if (err == EADDRINUSE && hand_over_to_running_instance(addr, addr_len, args)) return 0;
    return fail("single-instance socket: " + std::string(std::strerror(err)));
  }
  ::listen(listen_fd, 16);

  auto app = std::make_shared<HeadlessApp>();
  std::weak_ptr<HeadlessApp> weak_app = app;
  auto on_second = options.single_instance;
  std::thread([listen_fd, weak_app, on_second] {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string data;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      std::string cwd;
      std::vector<std::string> second_args;
      decode_arguments(data, cwd, second_args);
      if (auto a = weak_app.lock(); a && on_second) on_second(*a, second_args, cwd);
    }
  }).detach();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sig_fd < 0) return fail("signalfd: " + std::string(std::strerror(errno)));

  if (options.setup) {
    if (auto ready = options.setup(app); !ready) return fail(ready.error());
  }

  pollfd fds[2] = {{sig_fd, POLLIN, 0}, {app->exit_fd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) return 0;
    if (fds[1].revents & POLLIN) return app->exit_code();
  }
  return 0;
}

}  // namespace ruk
