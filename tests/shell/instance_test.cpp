// The single-instance socket and its lock lie in a folder of the user's
// alone, where no other user of the machine can reach the socket or take
// its name first. These tests act as another user and need root for that.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_support.hpp"
#include "shell/instance.hpp"

namespace ruk {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

int connect_to(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False when the other end closed before taking all of it.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The exit code of a forked child.
int child_exit(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SecondStarts, OnlyWholeHandOversOfTheSameUserReachTheRunningStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  auto claim = shell::claim_single_instance(dir.path(), {});
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(claim->first);
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(claim->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  struct Seen {
    std::mutex mutex;
    std::vector<std::vector<std::string>> args;
  };
  // The serving thread outlives the test.
  auto seen = std::make_shared<Seen>();
  shell::serve_second_starts(claim->listen_fd, [seen](std::vector<std::string> args, std::string) {
    std::lock_guard lock(seen->mutex);
    seen->args.push_back(std::move(args));
  });

  // Another user's program cannot even reach the socket to send arguments
  // of its own.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(kOtherUser) != 0) ::_exit(1);
    int fd = connect_to(addr, len);
    if (fd < 0) ::_exit(errno == EACCES ? 0 : 2);
    (void)send_all(fd, std::string("/\0--from-another-user\0", 22));
    ::_exit(3);
  }
  ASSERT_EQ(child_exit(child), 0);
  // Far more than any start sends.
  int large = connect_to(addr, len);
  ASSERT_GE(large, 0);
  (void)send_all(large, std::string("/") + '\0' + std::string(200 * 1024, 'a'));
  ::close(large);
  // A connection that sends nothing and stays open holds the next one only for a while.
  int silent = connect_to(addr, len);
  ASSERT_GE(silent, 0);

  auto second = shell::claim_single_instance(dir.path(), {"--background"});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->first);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->args.empty();
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->args, std::vector<std::vector<std::string>>{{"--background"}});
  ::close(silent);
}

// Another user's program that takes the name an older build listened on
// (an abstract socket, which any user could take first) and then does
// `more`, whose answer (a character) it reports; it runs until the squatter
// goes. Its pipes are kept from programs the test starts meanwhile.
class Squatter {
 public:
  Squatter(const std::filesystem::path& data_dir, std::function<char()> more = [] { return 'x'; }) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ != 0) {
      ::close(ready_[1]);
      ::close(hold_[0]);
      if (::read(ready_[0], &answer_, 1) != 1) answer_ = 0;
      return;
    }
    ::close(ready_[0]);
    ::close(hold_[1]);
    if (::setuid(kOtherUser) != 0) ::_exit(1);
    char name[64];
    int length = std::snprintf(name, sizeof name, "ruk-photo-server-%016zx",
                               std::hash<std::string>{}(data_dir.string()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name, static_cast<std::size_t>(length));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    int squat = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(squat, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(squat, 1) != 0) ::_exit(2);
    char c = more();
    (void)!::write(ready_[1], &c, 1);
    (void)!::read(hold_[0], &c, 1);
    ::_exit(0);
  }
  ~Squatter() {
    ::close(hold_[1]);
    ::close(ready_[0]);
    if (child_ > 0) (void)child_exit(child_);
  }
  // What `more` answered; 0 when the child never got that far.
  char answer() const { return answer_; }

 private:
  int ready_[2] = {-1, -1}, hold_[2] = {-1, -1};
  pid_t child_ = -1;
  char answer_ = 0;
};

TEST(SecondStarts, AnotherUsersProgramCannotKeepTheStartFromRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Its own start for the same data directory, too.
  Squatter squatter(dir.path(), [&] { return shell::claim_single_instance(dir.path(), {}) ? 't' : 'f'; });
  ASSERT_NE(squatter.answer(), 0) << "the other user's program did not get that far";
  EXPECT_EQ(squatter.answer(), 'f') << "another user's program claimed this data directory's instance";

  auto claim = shell::claim_single_instance(dir.path(), {"--background"});
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_TRUE(claim->first);
  auto second = shell::claim_single_instance(dir.path(), {});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->first);
}

// The folder of the socket: $XDG_RUNTIME_DIR only when it is the user's
// alone, else a folder of its own in the data directory, made so.
TEST(SecondStarts, TheSocketLiesInAFolderOfTheUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  test::TempDir runtime;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> runtime_dir;  // nothing: unset
    bool in_runtime_dir;
  };
  const Case cases[] = {
      {"the user's alone", [&] { ::chmod(runtime.path().c_str(), 0700); return runtime.path().string(); }, true},
      {"unset", [] { return std::nullopt; }, false},
      {"readable by others", [&] { ::chmod(runtime.path().c_str(), 0755); return runtime.path().string(); }, false},
      {"another user's", [&] {
         ::chmod(runtime.path().c_str(), 0700);
         (void)!::chown(runtime.path().c_str(), kOtherUser, kOtherUser);
         return runtime.path().string();
       }, false},
      {"relative", [] { return std::string("run"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!::chown(runtime.path().c_str(), 0, 0);
    if (auto value = c.runtime_dir()) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    test::TempDir data;
    auto claim = shell::claim_single_instance(data.path(), {});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(claim->first);
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(claim->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::filesystem::path socket(addr.sun_path);
    auto folder = c.in_runtime_dir ? runtime.path() : data.path() / "instance";
    EXPECT_EQ(socket.parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // A second start finds it.
    auto second = shell::claim_single_instance(data.path(), {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->first);
    ::close(claim->listen_fd);
  }
  if (kept) {
    ::setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// The real program, started while another user's program squats on the
// name older builds listened on: it starts, and a second start of its own
// user hands its arguments over to it and ends with 0.
TEST(SecondStarts, TheProgramStartsWhileAnotherUserSquatsAndTakesItsOwnSecondStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  for (bool with_runtime_dir : {false, true}) {
    SCOPED_TRACE(with_runtime_dir ? "in XDG_RUNTIME_DIR" : "in the data directory");
    std::vector<std::string> env;
    if (with_runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    test::ServerProcess server(test::seeded_config(), env);
    Squatter squatter(server.data_dir());
    ASSERT_NE(squatter.answer(), 0) << "the other user's program did not take the name";

    server.start();
    EXPECT_EQ(server.get("/api/health").status, 200);
    EXPECT_EQ(server.run_again({"--background"}), 0);
    EXPECT_TRUE(server.running());
  }
}

}  // namespace
}  // namespace ruk
