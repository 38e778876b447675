// Checks on demand against the real program: a caller that asks for them
// as fast as it can, while the update server never answers.

#include <gtest/gtest.h>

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
  const test::ProcessUsage before = test::usage_of(server.pid());

  test::Connection client(server.port(), 10'000);
  ASSERT_TRUE(client.ok());
  const std::string request = "POST /api/service/update/check HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  long most_threads = 0, most_files = 0;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(client.send_all(request));
    ASSERT_EQ(client.read_answer(), 200) << i;
    if (i % 100 == 0) {
      auto now = test::usage_of(server.pid());
      most_threads = std::max(most_threads, now.threads);
      most_files = std::max(most_files, now.open_files);
    }
  }
  EXPECT_TRUE(client.body().ends_with(R"("phase":"idle"})")) << client.body();
  auto after = test::usage_of(server.pid());
  most_threads = std::max(most_threads, after.threads);
  most_files = std::max(most_files, after.open_files);
  EXPECT_LE(most_threads, before.threads + 4) << "threads before: " << before.threads;
  EXPECT_LE(most_files, before.open_files + 4) << "open files before: " << before.open_files;
  // The checker's and one check on demand.
  EXPECT_TRUE(test::eventually([&] { return silent.requests().size() == 2; }));
  EXPECT_EQ(silent.requests().size(), 2u);
}

}  // namespace
}  // namespace ruk::update
