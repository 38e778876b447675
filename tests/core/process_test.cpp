/*
 * Tests how child processes are started and ended. run_captured waits for a command and returns
 * its exit code and both outputs, held to a time limit and an output limit; spawn_detached returns
 * the pid at once and reports the end through on_exit. Small shell scripts serve as the commands,
 * and /proc shows what a child was given or what became of it. A command that cannot start is an
 * error in both, not an exit code.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Signal 0 is not delivered and merely asks whether the process exists. A zombie still exists, so
// this turns true after it has been reaped; a refusal for lack of rights (EPERM) does not count as
// gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether /proc lists the process as a zombie (state Z).
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the state
  // is sought after the last one: in "12 (sh) Z 1" it is two bytes on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunCaptured, ExitCodesOutputsAndCommandsThatCannotStart) {
  auto ok = process::run_captured({"sh", "-c", "printf 'a\\377b'; printf err >&2; exit 0"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_TRUE(ok->succeeded());
  EXPECT_FALSE(ok->timed_out);
  // The byte 0xFF (octal 377) comes back as U+FFFD, three bytes. The literal is split because "b"
  // would otherwise be read as a further digit of \xBD.
  EXPECT_EQ(ok->out, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ok->err, "err");

  auto failed = process::run_captured({"sh", "-c", "read x; echo \"[$x]\"; exit 3"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_FALSE(failed->succeeded());
  // Standard input is empty, never the server's own.
  EXPECT_EQ(failed->out, "[]\n");

  auto missing = process::run_captured({"ruk-no-such-command-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunCaptured, CommandPastItsLimitIsKilledWithItsChildren) {
  test::TempDir tmp;
  auto pid_file = tmp.path() / "child.pid";
  std::string script = "sleep 300 & echo $! > '" + pid_file.string() + "'; echo started; wait";
  process::CaptureOptions options;
  options.time_limit = 300ms;
  auto result = process::run_captured({"sh", "-c", script}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_FALSE(result->succeeded());
  EXPECT_EQ(result->out, "started\n");
  pid_t child = std::stoi(test::slurp(pid_file));
  // The grandchild was in the command's group; it is killed and, once its
  // parent is gone, reaped by init.
  EXPECT_TRUE(test::eventually([&] { return process_gone(child) || is_zombie(child); }, 10s));
}

TEST(RunCaptured, CommandThatClosesItsOutputsIsStillHeldToItsLimit) {
  process::CaptureOptions options;
  options.time_limit = 300ms;
  // The exec drops the shell's hold on both pipes, so their end is reached while the command still
  // runs. The limit must therefore also cover the wait for its exit.
  auto result =
      process::run_captured({"sh", "-c", "echo before; exec >/dev/null 2>&1; sleep 300"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_EQ(result->out, "before\n");
}

TEST(RunCaptured, LargeOutputsOnBothStreamsDoNotDeadlockAndAreCapped) {
  std::string script =
      "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' o; "
      "head -c 100000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; echo done >&2";
  process::CaptureOptions options;
  // Each stream carries 4000000 bytes against a cap of 1048576 and far more than a pipe holds, so
  // reading one to its end before the other would block both sides. The exit code of 0 shows that
  // the command still ran to its end.
  options.output_limit = 1 << 20;
  options.time_limit = 60s;
  auto result = process::run_captured({"sh", "-c", script}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->out.size(), std::size_t{1} << 20);
  EXPECT_EQ(result->err.size(), std::size_t{1} << 20);
  EXPECT_EQ(result->out.find_first_not_of('o'), std::string::npos);
}

TEST(Spawn, ChildrenGetNoDescriptorOfOursAndAnEmptySignalMask) {
  // A descriptor without close-on-exec, as accepted client sockets are.
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 3);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // A blocked mask and ignored signals pass through fork and exec, so a child would start with
  // both unless they are reset. They are put back before the first ASSERT on the results, which
  // could leave the test early.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  // The shell's descriptors, and the mask of a command started directly (a
  // shell blocks signals itself while it waits for its children).
  auto fds = process::run_captured({"sh", "-c", "ls /proc/$$/fd"});
  auto status = process::run_captured({"cat", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);

  ASSERT_TRUE(fds.has_value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(fds->out, "0\n1\n2\n");
  EXPECT_NE(status->out.find("SigBlk:\t0000000000000000"), std::string::npos) << status->out;
  // SIGINT (bit 2), SIGPIPE (bit 13) and SIGTERM (bit 15) are not ignored.
  auto ign = status->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(status->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & ((1ULL << 1) | (1ULL << 12) | (1ULL << 14)), 0ULL) << status->out;
}

TEST(Spawn, DetachedChildIsReapedAndReportsItsStatus) {
  std::atomic<int> status{-1};
  std::atomic<bool> ended{false};
  process::DetachOptions options;
  options.null_streams = true;
  options.on_exit = [&](int s) {
    // The status is stored before the flag, so whoever sees ended as true also finds the status.
    status = s;
    ended = true;
  };
  auto pid = process::spawn_detached({"sh", "-c", "exit 7"}, options);
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 10s));
  EXPECT_TRUE(WIFEXITED(status.load()));
  EXPECT_EQ(WEXITSTATUS(status.load()), 7);
  // No waiting here: by the time on_exit has run, the child must already be reaped, as a zombie
  // would still answer the signal.
  EXPECT_TRUE(process_gone(*pid));

  auto missing = process::spawn_detached({"ruk-no-such-command-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, DetachedChildInANewSessionRunsApart) {
  test::TempDir tmp;
  auto out = tmp.path() / "sid";
  std::atomic<bool> ended{false};
  process::DetachOptions options;
  options.new_session = true;
  options.null_streams = true;
  options.on_exit = [&](int) { ended = true; };
  auto pid = process::spawn_detached(
      {"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > '" + out.string() + "'"}, options);
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 10s));
  // Field 6 of the stat line is the session id, and the leader of a new session has its own pid
  // there. In the session of the test it would be another number.
  EXPECT_EQ(std::stoi(test::slurp(out)), *pid);
}

}  // namespace
}  // namespace ruk
