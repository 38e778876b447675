#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace ruk::process {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // `session`: a session of its own; otherwise a process group of its own.
  int prepare(bool session) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The server ignores SIGPIPE and blocks SIGINT/SIGTERM; an ignored signal
    // stays ignored across exec, so each is put back explicitly.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                  (session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    if (!session) {
      if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    }
    return posix_spawnattr_setflags(&attr_, flags);
  }
  int dup_to(int fd, int target) { return posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  int close_from_three() { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  int spawn(pid_t& pid, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<OwnedFd> open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(fs::os_error_text(errno));
  return OwnedFd(fd);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// Waits for the child until the deadline; false when it still runs then. A
// command may close both outputs and go on running, so the end of the pipes
// does not end the time limit.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (pidfd.get() >= 0) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (n > 0) break;
    if (n == 0) continue;
    if (errno != EINTR) break;
  }
  if (pidfd.get() < 0) {
    // Kernels without pidfd: look now and then.
    while (true) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return true;
      if (got < 0 && errno != EINTR) {
        status = -1;  // reaped elsewhere: not an exit of its own
        return true;
      }
      if (time_left(deadline).count() <= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  status = wait_for(pid);
  return true;
}

// Reads both pipes until each ends or the deadline passes; false on the deadline.
bool drain(OwnedFd& out_fd, OwnedFd& err_fd, std::string& out, std::string& err, std::size_t limit,
           std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    OwnedFd* sources[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        sources[i]->reset();
        continue;
      }
      std::string& sink = *sinks[i];
      std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
      sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  return true;
}

}  // namespace

Result<Captured> run_captured(const std::vector<std::string>& argv, const CaptureOptions& options) {
  if (argv.empty()) return fail(fs::os_error_text(EINVAL));
  auto null_fd = open_dev_null();
  if (!null_fd) return fail(null_fd.error());
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fs::os_error_text(errno));
  OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(fs::os_error_text(errno));
  OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  int rc = setup.prepare(false);
  if (rc == 0) rc = setup.dup_to(null_fd->get(), 0);
  if (rc == 0) rc = setup.dup_to(out_write.get(), 1);
  if (rc == 0) rc = setup.dup_to(err_write.get(), 2);
  if (rc == 0) rc = setup.close_from_three();
  pid_t pid = -1;
  if (rc == 0) rc = setup.spawn(pid, argv);
  if (rc != 0) return fail(fs::os_error_text(rc));
  // Only the child may hold the writing ends, or the pipes never end.
  out_write.reset();
  err_write.reset();
  null_fd->reset();

  Captured result;
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  int status = 0;
  if (!drain(out_read, err_read, out, err, options.output_limit, deadline) ||
      !wait_until(pid, deadline, status)) {
    result.timed_out = true;
    // The whole group: a command's own children would otherwise hold the
    // pipes or keep running after it.
    ::kill(-pid, SIGKILL);
    status = wait_for(pid);
  }
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  result.out = text::to_valid_utf8_lossy(out);
  result.err = text::to_valid_utf8_lossy(err);
  return result;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachOptions& options) {
  if (argv.empty()) return fail(fs::os_error_text(EINVAL));
  SpawnSetup setup;
  int rc = setup.prepare(options.new_session);
  OwnedFd null_fd;
  if (rc == 0 && options.null_streams) {
    auto opened = open_dev_null();
    if (!opened) return fail(opened.error());
    null_fd = std::move(*opened);
    for (int target = 0; target < 3 && rc == 0; ++target) rc = setup.dup_to(null_fd.get(), target);
  }
  if (rc == 0) rc = setup.close_from_three();
  pid_t pid = -1;
  if (rc == 0) rc = setup.spawn(pid, argv);
  if (rc != 0) return fail(fs::os_error_text(rc));
  auto reap = [pid, on_exit = options.on_exit] {
    int status = wait_for(pid);
    if (on_exit) on_exit(status);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Waiting here could hang the caller on a child that waits for us (the
    // replacement script does); a zombie until the process ends is the
    // lesser harm when no thread can be had.
  }
  return pid;
}

}  // namespace ruk::process
