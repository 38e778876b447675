// The single-instance socket is an abstract local socket: it has no file
// rights, so any user of the machine can reach it or take its name first.
// These tests act as another user and need root for that.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/eventually.hpp"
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

  // Another user's program sends arguments of its own.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(kOtherUser) != 0) ::_exit(1);
    int fd = connect_to(addr, len);
    if (fd < 0) ::_exit(2);
    // Refused, the connection may close before all of it is sent.
    (void)send_all(fd, std::string("/\0--from-another-user\0", 22));
    ::_exit(0);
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

TEST(SecondStarts, ANameTakenByAnotherUsersProgramFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setuid(kOtherUser) != 0) ::_exit(1);
    auto taken = shell::claim_single_instance(dir.path(), {});
    if (!taken || !taken->first) ::_exit(2);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's program did not take the name";

  // Handing the arguments over to it and ending with 0 would leave the
  // studio without its server.
  auto claim = shell::claim_single_instance(dir.path(), {"--background"});
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), "single-instance socket: its name is held by another user's program");

  ::close(hold[1]);
  ::close(ready[0]);
  EXPECT_EQ(child_exit(child), 0);
}

}  // namespace
}  // namespace ruk
