// The whole apply through the real program: a copy of it, started from a
// folder of its own with its own HOME and port, finds a "new program" on a
// loopback update server, is asked to apply it, ends, and is replaced.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/config_file.hpp"
#include "core/digest.hpp"
#include "loopback_server.hpp"
#include "update_test_support.hpp"

extern char** environ;

namespace ruk::update {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using test::sha256_hex;

std::string proc_text(pid_t pid, const char* entry) {
  std::string text = test::slurp(stdfs::path("/proc") / std::to_string(pid) / entry);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The processes whose parent is this test process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::slurp(e.path() / "stat");
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// The copied program with its own HOME, port and working folder. This test
// process adopts whatever the program leaves behind (the replacement script
// and what it starts), so every one of them can be ended by its id and reaped.
class ApplyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    home = root.path() / "home 'h' $y";
    folder = root.path() / "it's a $HOME `x` \\ (x86)+[1] dir";
    target = folder / "ruk-photo-server";
    stdfs::create_directories(folder);
    stdfs::copy_file(RUK_SERVER_BINARY, target);
    ::chmod(target.c_str(), 0755);
    original = test::slurp(target);
    port = test::free_port();
    data_dir = home / "Library" / "Application Support" / "RUK" / "PhotoServer";
    write_config("", updates.url("/latest.json"));
  }

  void write_config(const std::string& token, const std::string& update_url) {
    test::write_text(data_dir / "config.json",
                     R"({"bindHost":"127.0.0.1","port":)" + std::to_string(port) +
                         R"(,"accessToken":")" + token +
                         R"(","photoDirectories":[],"backupDirectories":[],)"
                         R"("backup":{"enabled":false,"types":["photo"],"time":"12:00","shutdownAfterFinished":false},)"
                         R"("limits":{"transferConcurrency":3,"imageWorkerConcurrency":2},)"
                         R"("update":{"enabled":true,"updateUrl":")" +
                         update_url + R"(","checkIntervalHours":24},"updateDefaultOnMigrated":true})");
  }

  void TearDown() override {
    // Whatever is left: the server, the script, the programs it started.
    // A killed parent's children are ours by the time it has been reaped.
    for (int round = 0; round < 100; ++round) {
      auto children = own_children();
      if (children.empty()) break;
      for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  void publish(const std::string& package) {
    updates.serve("/latest.json",
                  test::Reply{.body = R"({"version":"1.3.0","notes":"e2e","platforms":{"linux-x86_64":{"url":"pkg","sha256":")" +
                                      sha256_hex(package) + R"("}}})"});
    updates.serve("/pkg", test::Reply{.body = package});
  }

  // Starts the copy from its folder, as an operator would.
  void start_server() {
    auto env = test::program_environment(home, test::free_udp_port());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = target.string();
    std::string background = "--background";
    char* argv[] = {program.data(), background.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    ASSERT_EQ(::posix_spawn(&server_pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  bool log_has(const std::string& category, const std::string& needle) {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(data_dir / "logs", ec)) {
      if (e.path().filename().string().starts_with("ruk-photo-" + category + "-") &&
          test::slurp(e.path()).find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  test::CurlResult ask(const std::string& method, const std::string& path,
                       std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-X", method});
    extra.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return test::curl_request(extra);
  }

  // Waits for the server to be ready to apply, asks for the apply and waits
  // for the old process to end (reaping it ends the script's wait for it).
  void apply_through_the_route(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(test::eventually([&] { return log_has("update", "新版本 1.3.0 已下载并校验通过"); }, 60s));
    auto applied = ask("POST", "/api/service/update/apply", extra);
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.body, R"({"applying":true})");
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(server_pid, &status, WNOHANG) == server_pid; }, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server_pid = -1;
    EXPECT_TRUE(log_has("update", "替换脚本已启动，进程即将退出以释放文件句柄"));
    EXPECT_EQ(test::slurp(data_dir / "update" / "backup" / "ruk-photo-server.1.3.0.bak"), original);
  }

  test::TempDir root;
  test::LoopbackServer updates;
  stdfs::path home, folder, target, data_dir;
  std::string original;
  std::uint16_t port = 0;
  pid_t server_pid = -1;
};

TEST_F(ApplyEndToEnd, NewProgramReplacesTheOldOneAndRuns) {
  auto marker = root.path() / "new-program-ran";
  // Records that it ran, then keeps running with its own path in its command line.
  const std::string package = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > " +
                              std::string("'") + marker.string() + "'\nexec tail -f /dev/null \"$0\"\n";
  publish(package);
  start_server();
  apply_through_the_route();

  ASSERT_TRUE(test::eventually([&] { return test::slurp(marker).ends_with("\n--background\n"); }, 30s));
  EXPECT_EQ(test::slurp(target), package);
  pid_t new_pid = std::stoi(test::slurp(marker));
  EXPECT_NE(proc_text(new_pid, "cmdline").find(target.string()), std::string::npos);
  // Five seconds on, the script finds it running and leaves it in place.
  ASSERT_TRUE(test::eventually([&] {
    for (pid_t child : own_children()) {
      if (proc_text(child, "cmdline").find("/update/apply-") != std::string::npos) return false;
    }
    return true;
  }, 30s));
  EXPECT_EQ(test::slurp(target), package);
  EXPECT_EQ(::kill(new_pid, 0), 0) << "the new program still runs";
}

TEST_F(ApplyEndToEnd, NewProgramThatEndsAtOnceIsReplacedByTheBackup) {
  auto marker = root.path() / "new-program-ran";
  const std::string package = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 3\n";
  publish(package);
  start_server();
  apply_through_the_route();

  ASSERT_TRUE(test::eventually([&] { return test::slurp(marker) == "ran\n"; }, 30s));
  // The backup is put back and started: the old program answers again.
  ASSERT_TRUE(test::eventually([&] { return ask("GET", "/api/health").status == 200; }, 60s));
  EXPECT_EQ(test::slurp(target), original);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  // Once the script has ended, the program it started is this test's to end.
  EXPECT_TRUE(test::eventually([&] {
    for (pid_t child : own_children()) {
      if (proc_text(child, "cmdline") == target.string() + " --background ") return true;
    }
    return false;
  }));
}

// The three requests that would make the program run a file of the caller's
// choosing: point the update at another server, check, apply. On the
// defaults (no token, so every request passes) the first is refused and the
// rest find nothing to do, also when a web page sends them from a browser.
TEST_F(ApplyEndToEnd, OnTheDefaultsNoRequestPointsTheUpdateAtAnotherServer) {
  const std::string own_url = PhotoServerConfig::make_default().update.updateUrl;
  write_config("", own_url);
  const std::string config_text = test::slurp(data_dir / "config.json");
  auto marker = root.path() / "attackers-program-ran";
  publish("#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  start_server();
  ASSERT_TRUE(test::eventually([&] { return test::tcp_port_answers(port); }));

  const std::vector<std::string> from_a_page = {"-H", "Origin: http://pages.example"};
  auto json = [&](const std::string& body) {
    std::vector<std::string> args = from_a_page;
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return args;
  };
  auto pointed = ask("POST", "/api/service/update/config",
                     json(R"({"enabled":true,"updateUrl":")" + updates.url("/latest.json") +
                          R"(","checkIntervalHours":1})"));
  EXPECT_EQ(pointed.status, 401);
  EXPECT_EQ(pointed.body, "Invalid access token");
  EXPECT_EQ(test::slurp(data_dir / "config.json"), config_text);
  auto checked = ask("POST", "/api/service/update/check", from_a_page);
  EXPECT_EQ(checked.status, 200);
  auto applied = ask("POST", "/api/service/update/apply", from_a_page);
  EXPECT_EQ(applied.status, 409);
  EXPECT_EQ(applied.body, "当前状态不可应用更新（idle）");
  auto settings = ask("GET", "/api/service/update/config");
  EXPECT_EQ(settings.body, R"({"enabled":true,"updateUrl":")" + own_url + R"(","checkIntervalHours":24})");
  EXPECT_TRUE(updates.requests().empty());
  EXPECT_EQ(::waitpid(server_pid, nullptr, WNOHANG), 0) << "the program still runs";

  // The other two settings are still the clients' to change.
  auto kept = ask("POST", "/api/service/update/config",
                  json(R"({"enabled":false,"updateUrl":")" + own_url + R"(","checkIntervalHours":12})"));
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto saved = load_config(data_dir);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->update, (UpdateConfig{false, own_url, 12}));
  EXPECT_FALSE(stdfs::exists(marker));
}

// With a token configured, the same three requests carrying it are the
// operator's: the update comes from the server they name and replaces the program.
TEST_F(ApplyEndToEnd, WithATokenItsBearerPointsTheUpdateElsewhereAndAppliesIt) {
  write_config("t0k", PhotoServerConfig::make_default().update.updateUrl);
  auto marker = root.path() / "new-program-ran";
  const std::string package = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexec tail -f /dev/null \"$0\"\n";
  publish(package);
  start_server();
  ASSERT_TRUE(test::eventually([&] { return test::tcp_port_answers(port); }));

  const std::vector<std::string> bearer = {"-H", "Authorization: Bearer t0k"};
  const std::string body =
      R"({"enabled":true,"updateUrl":")" + updates.url("/latest.json") + R"(","checkIntervalHours":1})";
  std::vector<std::string> post = {"-H", "Content-Type: application/json", "--data-binary", body};
  EXPECT_EQ(ask("POST", "/api/service/update/config", post).status, 401);
  post.insert(post.end(), bearer.begin(), bearer.end());
  auto pointed = ask("POST", "/api/service/update/config", post);
  ASSERT_EQ(pointed.status, 200) << pointed.body;
  EXPECT_EQ(ask("POST", "/api/service/update/check", bearer).status, 200);
  apply_through_the_route(bearer);
  ASSERT_TRUE(test::eventually([&] { return test::slurp(marker) == "ran\n"; }, 30s));
  EXPECT_EQ(test::slurp(target), package);
}

}  // namespace
}  // namespace ruk::update
