// Checks on demand against the real program: a caller that asks for them
// as fast as it can, while the update server never answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "../support/raw_connection.hpp"
#include "../support/server_process.hpp"
#include "loopback_server.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

using namespace std::chrono_literals;

TEST(ChecksOnDemand, ThousandsOfRequestsHoldOneCheckAndAHandfulOfThreads) {
  test::LoopbackServer silent;
  silent.serve("/latest.json", test::Reply{.body = "{}", .head_delay = 120s});
  std::string config = test::seeded_config();
  const std::string off = R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json")";
  config.replace(config.find(off), off.size(),
                 R"("update":{"enabled":true,"updateUrl":")" + silent.url("/latest.json") + "\"");
  test::ServerProcess server(config);
  server.start();
  // The checker's own check at start waits on the server too.
  ASSERT_TRUE(test::eventually([&] { return silent.requests().size() == 1; }));
  ASSERT_EQ(server.get("/api/health").status, 200);
  // Threads counted apart: the allocator's purging threads come with the
  // arenas that new threads take, up to one per core, and the blocking pool's
  // come with the work in flight, while a caller that asks again the moment
  // it has its answer can find the thread that answered still finishing: a
  // few more, never one per request. A pool thread just made carries the
  // name of the connection's thread that made it until it names itself.
  const pid_t pid = server.pid();
  auto own_threads = [&] {
    return std::ranges::count_if(test::thread_names(pid), [](const std::string& name) {
      return name != "jemalloc_bg_thd" && name != "ruk-blocking";
    });
  };
  auto check_threads = [&] { return std::ranges::count(test::thread_names(pid), "ruk-check"); };
  const auto threads_before = own_threads();
  const long files_before = test::usage_of(pid).open_files;

  test::Connection client(server.port(), 10'000);
  ASSERT_TRUE(client.ok());
  const std::string request = "POST /api/service/update/check HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  long most_pool = 0, most_files = 0;
  std::ptrdiff_t most_checks = 0;
  bool threads_held = true;
  auto sample = [&] {
    most_checks = std::max(most_checks, check_threads());
    threads_held = threads_held && test::eventually([&] { return own_threads() <= threads_before + 1; });
    most_pool = std::max(most_pool, test::blocking_pool_threads(pid));
    most_files = std::max(most_files, test::usage_of(pid).open_files);
  };
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(client.send_all(request));
    ASSERT_EQ(client.read_answer(), 200) << i;
    if (i % 100 == 0) sample();
  }
  EXPECT_TRUE(client.body().ends_with(R"("phase":"idle"})")) << client.body();
  sample();
  EXPECT_EQ(most_checks, 1);
  EXPECT_EQ(check_threads(), 1);
  EXPECT_TRUE(threads_held) << "threads before: " << threads_before << ", now " << own_threads();
  EXPECT_LE(most_pool, 16);
  EXPECT_LE(most_files, files_before + 4) << "open files before: " << files_before;
  // The checker's and one check on demand.
  EXPECT_TRUE(test::eventually([&] { return silent.requests().size() == 2; }));
  EXPECT_EQ(silent.requests().size(), 2u);
}

}  // namespace
}  // namespace ruk::update
