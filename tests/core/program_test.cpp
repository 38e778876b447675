// Runs the real program with a temporary HOME.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/config.hpp"
#include "core/config_file.hpp"
#include "../support/server_process.hpp"
#include "../support/test_support.hpp"

// Runs the server binary as child processes and judges it from outside: by the config file it
// writes, whether it stays up, and its exit code. start_program spawns it, still_running polls it,
// and wait_exit collects the code. A child can be reaped only once, so wait_exit has to be the
// last call on a pid.
extern char** environ;

namespace ruk {
namespace {

using test::free_udp_port;

pid_t start_program(const std::filesystem::path& home, std::vector<std::string> args = {}) {
  // Discovery on a port of its own: 18766 may be in use beside the tests.
  std::vector<std::string> env_storage =
      test::program_environment(home, free_udp_port(), {"PATH=/usr/bin:/bin"});
  std::vector<char*> env;
  // The pointers lead into env_storage, which must not change or go away before the spawn; the
  // null ends the list.
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  std::string binary = RUK_SERVER_BINARY;
  std::vector<char*> argv = {binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
  return pid;
}

int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by signal gives 128 plus its number: an unhandled SIGTERM (15) yields 143, so a 0
    // means a real exit.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // No exit code is negative, so -1 can only mean that the limit passed.
  return -1;
}

// Zero means the child has not ended; one that has is reaped here, and its exit code is lost to
// wait_exit.
bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(Program, FirstStartWritesTheDefaultsAndRunsUntilTerminated) {
  test::TempDir home;
  auto config = home.path() / "Library/Application Support/RUK/PhotoServer/config.json";
  pid_t pid = start_program(home.path(), {"--background"});
  for (int i = 0; i < 500 && !std::filesystem::exists(config); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::slurp(config), config_file_text(PhotoServerConfig::make_default()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(still_running(pid));

  // A second start hands over to the running one and leaves at once.
  pid_t second = start_program(home.path());
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(still_running(pid));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(Program, InterruptEndsTheProgramWithExitCodeZero) {
  test::TempDir home;
  pid_t pid = start_program(home.path(), {"--background"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(still_running(pid));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace ruk
