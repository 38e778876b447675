// Pings of a target that never answers asked for in a burst, as any machine
// on the studio's network can ask for them: against the real program, with
// the machine's own ping inside a network namespace where nobody answers.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "../support/isolated_ping.hpp"
#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes that have reached the program's sockets and that it has not read
// yet, over all of its TCP connections.
long unread_bytes(pid_t pid) {
  long unread = 0;
  for (const auto& [inode, socket] : test::tcp_sockets(pid)) unread += socket.unread;
  return unread;
}

TEST(PingBurst, TwoThousandPingsOfASilentTargetRunAFewAtATimeOnAHandfulOfThreads) {
  if (!test::isolated_ping_available()) GTEST_SKIP() << "needs iputils-ping and network namespaces";
  constexpr int kRequests = 2048;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);

  test::StubCommands stubs(false);
  stubs.add("ping", test::kIsolatedPing);
  test::ServerProcess server(test::seeded_config(), {"PATH=" + stubs.dir().string()});
  server.start();
  ASSERT_EQ(server.get("/api/health").status, 200);
  const pid_t pid = server.pid();
  // The allocator's purging threads come and go with the arenas of new
  // threads: counted apart, as they are no work of the program's.
  auto threads = [&] {
    return static_cast<long>(
        std::ranges::count_if(test::thread_names(pid),
                              [](const std::string& name) { return name != "jemalloc_bg_thd"; }));
  };
  const long threads_before = threads();

  // From sixteen addresses: one address may hold 256 connections.
  const std::string body = R"({"target":"192.0.2.1"})";
  const std::string request =
      "POST /api/network/ping HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<test::Connection>> clients;
  for (int i = 0; i < kRequests; ++i) {
    auto c =
        std::make_unique<test::Connection>(server.port(), 60'000, INADDR_LOOPBACK + 1 + i % 16);
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send_all(request)) << i;
    clients.push_back(std::move(c));
  }
  // Every request has been read once the program holds every connection and
  // nothing is left unread on them.
  EXPECT_TRUE(test::eventually(
      [&] { return test::established_connections(pid) >= kRequests && unread_bytes(pid) == 0; },
      30s));

  // While they wait: other requests are served at once, and the program
  // holds about the threads it had.
  long most_threads = threads();
  Clock::duration slowest{};
  test::sample_for(1000ms, 100ms, [&] {
    slowest = std::max(slowest, test::manifest_answer_time(server.port()));
    most_threads = std::max(most_threads, threads());
  });
  EXPECT_LT(slowest, test::scaled(1s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_LE(most_threads, threads_before + 64) << "threads before: " << threads_before;

  // The pings that had their turn are answered as the route answers a
  // target that does not reply.
  std::vector<pollfd> first(64);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = {clients[i]->fd(), POLLIN, 0};
  ASSERT_GT(::poll(first.data(), first.size(), static_cast<int>(test::scaled(30s).count())), 0);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if ((first[i].revents & POLLIN) == 0) continue;
    ASSERT_EQ(clients[i]->read_answer(), 200);
    EXPECT_TRUE(clients[i]->body().starts_with(
        R"({"reachable":false,"latencyMs":null,"output":"PING 192.0.2.1)"))
        << clients[i]->body();
    break;
  }
  std::printf(
      "threads %ld before, at most %ld while %d pings waited; slowest other request %lld ms\n",
      threads_before, most_threads, kRequests,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
}  // namespace ruk
