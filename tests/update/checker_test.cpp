// The checker's passes and the announcement to the window.

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "update/checker.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

using namespace std::chrono_literals;

// Covers what surrounds a single check: the periodic pass, the check on demand and the
// announcement to the window. A pass is called directly and returns the time to sleep instead of
// sleeping, so long periods are tested at once, with requests and log lines showing what it did.
// Checks on demand run on the calling thread or on one of their own, where a flag in the shared
// update state keeps a second from starting beside the first. The announcement is read back from a
// recording window.
PhotoServerConfig with_update(bool enabled, std::string url, std::uint64_t hours) {
  PhotoServerConfig config;
  config.update = UpdateConfig{enabled, std::move(url), hours};
  return config;
}

TEST(Checker, PassSleepsItsPeriodAndLogsOnlyItsOwnFailures) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  test::LoopbackServer server;
  const std::string missing = server.url("/missing.json");
  struct Case {
    const char* name;
    PhotoServerConfig config;
    std::chrono::seconds sleep;
    // How many requests this case adds. One server is shared by all of them, so the loop compares
    // its total with a running sum.
    std::size_t requests;
    std::vector<std::string> log;
  };
  const std::string failed =
      "更新检测失败: 拉取更新信息失败: HTTP status 404 Not Found for url (" + missing + ")";
  // Held whole in memory, the document is refused past 1 MiB: an address
  // that answers without end fails the check instead of filling the memory.
  const std::string document = R"({"version":"1.2.2"})";
  // Trailing blanks are valid JSON, so padding changes the size and nothing else: 19 bytes of
  // document and 1048557 blanks make exactly 1048576, the largest size still accepted.
  server.serve("/full.json", test::Reply{.body = document + std::string((1 << 20) - document.size(), ' ')});
  server.serve("/huge.json", test::Reply{.body = document + std::string(8 << 20, ' ')});
  // When switched off, the pass looks again after 30 s whatever the interval. Otherwise hours
  // become seconds, 168 giving 604800, even when the address is blank and nothing is asked. The
  // largest interval times 3600 would overflow, so it is capped at the longest time the type can
  // hold.
  const Case cases[] = {
      {"off", with_update(false, missing, 1), 30s, 0, {}},
      {"blank address", with_update(true, " \t ", 1), 3600s, 0, {}},
      {"interval 0 means a day", with_update(true, "", 0), 86400s, 0, {}},
      {"failing check", with_update(true, missing, 168), 168 * 3600s, 1, {failed}},
      {"interval past the clock", with_update(true, "", UINT64_MAX), std::chrono::seconds(INT64_MAX), 0, {}},
      {"document of 1 MiB", with_update(true, server.url("/full.json"), 1), 3600s, 1,
       {"当前版本 1.2.2 已是最新，跳过更新"}},
      {"document past 1 MiB", with_update(true, server.url("/huge.json"), 1), 3600s, 1,
       {"更新检测失败: 读取更新信息失败: the update information is larger than 1048576 bytes"}},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpdateWorld world(c.config);
    EXPECT_EQ(update_checker_pass(world.state), c.sleep);
    requests += c.requests;
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(world.log_lines("update"), c.log);
  }
}

TEST(Checker, CheckOnDemandDropsItsFailure) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  test::LoopbackServer server;
  test::UpdateWorld world(with_update(true, server.url("/missing.json"), 24));
  // Run on this thread, so the check is over when the call returns and the count can be compared
  // at once. The 404 is not logged, unlike in a periodic pass.
  update_check_thread(world.state.clone());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(world.log_lines("update").empty());

  // Started on its own thread, the route's and the command's way.
  start_update_check_thread(world.state);
  EXPECT_TRUE(test::eventually([&] { return server.requests().size() == 2; }));
}

// While a check on demand waits for an update server, further requests for
// one start nothing: no thread, no connection. Once it has ended, the next
// request checks again.
TEST(Checker, OneCheckOnDemandAtATime) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  test::LoopbackServer server;
  // The head is held back long enough for the calls below to meet a running check. `{}` names no
  // version, so the check then fails and never reaches the ready phase, which would block the next
  // one.
  server.serve("/slow.json", test::Reply{.body = "{}", .head_delay = 1500ms});
  test::UpdateWorld world(with_update(true, server.url("/slow.json"), 24));
  for (int i = 0; i < 200; ++i) start_update_check_thread(world.state);
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
  EXPECT_TRUE(world.state.update_state->snapshot().check_on_demand);
  for (int i = 0; i < 200; ++i) start_update_check_thread(world.state);
  EXPECT_EQ(server.requests().size(), 1u);
  // Calls made while the first check still waits are dropped, so the request is repeated until one
  // takes hold. That one is then held back as well, which keeps the count at 2.
  EXPECT_TRUE(test::eventually([&] {
    start_update_check_thread(world.state);
    return server.requests().size() == 2;
  }));
}

TEST(Announcement, NothingBeforeTheWindowExistsThenShowAndEvent) {
  test::UpdateWorld world;
  // Without a window the announcement is dropped, not kept for later: the window set afterwards is
  // shown twice, for the two calls that follow, and not three times.
  emit_update_ready(world.state, "1.3.0", "");
  auto window = std::make_shared<test::RecordingWindow>();
  world.state.app_handle->set(window);
  emit_update_ready(world.state, "1.3.0", "");
  // The quotation mark and the line break have to arrive escaped, or the payload would no longer
  // be valid JSON.
  emit_update_ready(world.state, "2.0", "引号\"与\n换行");
  std::lock_guard lock(window->mutex);
  EXPECT_EQ(window->shown, 2);
  ASSERT_EQ(window->events.size(), 2u);
  EXPECT_EQ(window->events[0],
            (std::pair<std::string, std::string>{"photo-server-update-ready",
                                                 R"({"currentVersion":"1.2.2","notes":"","version":"1.3.0"})"}));
  EXPECT_EQ(window->events[1].second,
            R"({"currentVersion":"1.2.2","notes":"引号\"与\n换行","version":"2.0"})");
}

}  // namespace
}  // namespace ruk::update
