// Runs the real program with a temporary HOME. Tests that let it start its
// services seed a configuration on a free loopback port; those that run it
// with the defaults ask for the window alone (PHOTO_SERVER_UI_ONLY), so that
// nothing binds the default port.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_support.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"

extern char** environ;

namespace ruk {
namespace {

using namespace std::chrono_literals;

std::filesystem::path data_dir_of(const std::filesystem::path& home) {
  return home / "Library/Application Support/RUK/PhotoServer";
}

pid_t start_program(const std::filesystem::path& home, std::vector<std::string> args = {},
                    std::vector<std::string> extra_env = {}) {
  // Discovery on a port of its own: 18766 may be in use beside the tests.
  extra_env.push_back("PATH=/usr/bin:/bin");
  std::vector<std::string> env_storage =
      test::program_environment(home, test::free_udp_port(), extra_env);
  std::vector<char*> env;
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

// The exit code, 128 + the signal for a program a signal ended, or -1 for
// one that did not end in time (it is killed then).
int wait_exit(pid_t pid) {
  int status = 0;
  pid_t reaped = 0;
  test::eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) == pid; }, 20s);
  if (reaped != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// A field of /proc/<pid>/status, e.g. "SigBlk".
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "";
}

// The first thing main does is to catch SIGINT and SIGTERM, then block them:
// from then on the program is seen to run its own code.
bool main_has_begun(pid_t pid) {
  // posix_spawn's child blocks every signal until just before its exec: the
  // mask alone would be seen while the test binary is still the one running.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe != std::filesystem::weakly_canonical(RUK_SERVER_BINARY)) return false;
  // Blocked alone they may still be the mask of the exec (the spawning
  // side's): caught, they are main's own.
  const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  for (const char* field : {"SigCgt", "SigBlk"}) {
    std::string mask = status_field(pid, field);
    if (mask.empty() || (std::stoull(mask, nullptr, 16) & wanted) != wanted) return false;
  }
  return true;
}

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The program listens on its single-instance socket: a second start now
// reaches it.
bool listens_for_second_starts(pid_t pid) {
  auto inodes = socket_inodes(pid);
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    constexpr unsigned long kAcceptingConnections = 0x10000;
    // A socket file in a folder of the user's alone, named after the data directory.
    if (std::filesystem::path(path).filename().string().starts_with("ruk-photo-server-") &&
        path.ends_with(".sock") && inodes.contains(inode) &&
        (std::stoul(flags, nullptr, 16) & kAcceptingConnections) != 0) {
      return true;
    }
  }
  return false;
}

TEST(Program, FirstStartWritesTheDefaultsAndRunsUntilTerminated) {
  test::TempDir home;
  auto config = data_dir_of(home.path()) / "config.json";
  const std::vector<std::string> window_only = {"PHOTO_SERVER_UI_ONLY=1"};
  pid_t pid = start_program(home.path(), {"--background"}, window_only);
  ASSERT_TRUE(test::eventually([&] { return listens_for_second_starts(pid); }));
  EXPECT_EQ(test::slurp(config), config_file_text(PhotoServerConfig::make_default()));
  ASSERT_TRUE(still_running(pid));
  // Without a display the window's toolkit and browser engine stay unmapped.
  std::string maps = test::slurp("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);

  // A second start hands over to the running one and leaves at once.
  pid_t second = start_program(home.path(), {}, window_only);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(still_running(pid));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(Program, AStartOnAConfigurationThatDoesNotReadSaysWhyAndLeavesTheFile) {
  test::TempDir home;
  auto config = data_dir_of(home.path()) / "config.json";
  const std::string malformed = R"({"port":19000,"accessToken":"studio-secret")";
  test::write_text(config, malformed);
  pid_t pid = start_program(home.path(), {"--background"}, {"PHOTO_SERVER_UI_ONLY=1"});
  ASSERT_TRUE(test::eventually([&] { return listens_for_second_starts(pid); }));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(data_dir_of(home.path()) / "logs")) {
    if (e.path().filename().string().starts_with("ruk-photo-service-"))
      log += test::slurp(e.path());
  }
  EXPECT_NE(
      log.find("配置文件无法使用，本次以默认配置运行: " + config.string() + ": 解析配置失败: "),
      std::string::npos)
      << log;
  EXPECT_EQ(test::slurp(config), malformed);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(Program, InterruptEndsTheProgramWithExitCodeZero) {
  test::TempDir home;
  pid_t pid = start_program(home.path(), {"--background"}, {"PHOTO_SERVER_UI_ONLY=1"});
  ASSERT_TRUE(test::eventually([&] { return listens_for_second_starts(pid); }));
  ASSERT_TRUE(still_running(pid));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A stop signal at any moment of start-up ends the program with 0 and leaves
// its configuration whole, also while the start-up rewrites it.
TEST(Program, StopSignalsAtEveryMomentOfStartUpEndItWithZero) {
  struct Moment {
    const char* name;
    std::function<bool(pid_t, const std::filesystem::path& home, std::uint16_t port)> reached;
  };
  const Moment moments[] = {
      {"main has begun", [](pid_t pid, auto&, auto) { return main_has_begun(pid); }},
      {"configuration rewritten",
       [](pid_t, const std::filesystem::path& home, auto) {
         return test::slurp(data_dir_of(home) / "config.json")
                    .find(R"("updateDefaultOnMigrated": true)") != std::string::npos;
       }},
      {"second starts are heard", [](pid_t pid, auto&, auto) { return listens_for_second_starts(pid); }},
      {"HTTP port open",
       [](pid_t, auto&, std::uint16_t port) {
         return test::run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                  std::to_string(port) + "/api/health") == "200";
       }},
  };
  for (const auto& moment : moments) {
    for (int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(moment.name) + ", signal " + std::to_string(signal));
      test::TempDir home;
      const std::uint16_t port = test::free_port();
      // The one-time update step rewrites the file at every start.
      std::string seeded = test::seeded_config();
      seeded.replace(seeded.find("${PORT}"), 7, std::to_string(port));
      seeded.replace(seeded.find(R"("updateDefaultOnMigrated":true)"), 30,
                     R"("updateDefaultOnMigrated":false)");
      test::write_text(data_dir_of(home.path()) / "config.json", seeded);

      pid_t pid = start_program(home.path(), {"--background"});
      ASSERT_TRUE(test::eventually([&] { return moment.reached(pid, home.path(), port); }, 20s));
      ::kill(pid, signal);
      EXPECT_EQ(wait_exit(pid), 0);
      auto text = test::slurp(data_dir_of(home.path()) / "config.json");
      auto parsed = parse_config_text(text);
      EXPECT_TRUE(parsed) << text;
    }
  }
}

}  // namespace
}  // namespace ruk
