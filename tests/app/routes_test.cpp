// The router the program serves, composed of every feature's routes.

#include <gtest/gtest.h>

#include "../support/memory_body.hpp"
#include "../support/test_support.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "http/transport/connection.hpp"
#include "services/clients.hpp"

namespace ruk {
namespace {

struct ComposedRouter : ::testing::Test {
  ComposedRouter()
      : state(build_state(tmp.path(), PhotoServerConfig{}, {})),
        router(build_router(state, [](std::function<void()> f) { f(); })) {}
  http::Response call(const std::string& method, const std::string& target) {
    http::Request r;
    r.method = method;
    r.target = target;
    http::split_target(r);
    r.peer_ip = "127.0.0.1";
    r.body = std::make_shared<test::MemoryBody>("");
    return router->handle_now(r);
  }
  test::TempDir tmp;
  PhotoServerState state;
  std::unique_ptr<http::Router> router;
};

TEST_F(ComposedRouter, EveryPathOfTheTableReachesItsFeatureAndTheUnbuiltOnesAnswer501) {
  struct Route {
    const char* method;
    const char* target;
    bool built;
  };
  const Route table[] = {
      {"GET", "/api/health", true},
      {"GET", "/api/config/public", true},
      {"GET", "/api/photos/orders/o/lines/l/manifest", true},
      {"POST", "/api/photos/orders/o/lines/l/consistency", true},
      {"GET", "/api/photos/p/thumb", true},
      {"GET", "/api/photos/p/preview", true},
      {"GET", "/api/photos/p/original", true},
      {"POST", "/api/photos/upload/init", true},
      {"POST", "/api/photos/upload", true},
      {"POST", "/api/photos/export-selected", true},
      {"DELETE", "/api/photos/p", true},
      {"GET", "/api/tasks/t", true},
      {"POST", "/api/tasks/t/cancel", true},
      {"GET", "/api/network/info", false},
      {"GET", "/api/network/firewall", false},
      {"POST", "/api/network/ping", false},
      {"POST", "/api/network/fix", false},
      {"POST", "/api/service/update/check", false},
      {"POST", "/api/service/update/apply", false},
      {"GET", "/api/service/update/config", false},
      {"POST", "/api/service/update/config", false},
      {"GET", "/api/service/update/logs", false},
      {"GET", "/api/service/concurrency", true},
      {"GET", "/api/clients", true},
      {"GET", "/api/logs", true},
      {"GET", "/api/transfers", true},
  };
  for (const auto& route : table) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    http::Response r = call(route.method, route.target);
    if (route.built) {
      // The router's own 404 and 405 come without a body; a feature's 404
      // ("照片不存在", "任务不存在") says what is missing.
      EXPECT_FALSE((r.status == 404 || r.status == 405) && r.body.empty()) << r.status;
      EXPECT_NE(r.status, 501u);
    } else {
      EXPECT_EQ(r.status, 501u);
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.header("content-type"), nullptr);
    }
  }
}

TEST_F(ComposedRouter, OptionsIsAnsweredByTheCorsLayerAloneAndHeadDropsTheBody) {
  http::Response pre = call("OPTIONS", "/api/photos/upload");
  EXPECT_EQ(pre.status, 200u);
  EXPECT_TRUE(state.clients->records.empty());

  http::Response head = call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.omit_body);
  EXPECT_EQ(head.body, R"({"status":"ok","version":"1.2.2","serverSideVariants":true})");
  EXPECT_EQ(call("POST", "/api/health").status, 405u);
  // Fallbacks pass the tracking layer too.
  call("GET", "/nowhere");
  EXPECT_EQ(state.clients->records.count("ip:127.0.0.1"), 1u);
}

// The health answer follows the migration task file however it is written,
// also when it is rewritten in place without a change of size.
TEST_F(ComposedRouter, HealthFollowsTheMigrationTaskFileAsItChanges) {
  const auto file = tmp.path() / "data" / "migration-tasks.json";
  auto task = [](const char* status) {
    return std::string(R"([{"id":"m","directoryId":"d","directoryKind":"photo","dirType":"photo",)"
                       R"("sourcePath":"/a","targetPath":"/b","taskStatus":")") +
           status + R"(","totalCount":0,"successCount":0,"failCount":0,"startedAt":"t","files":[]}])";
  };
  EXPECT_EQ(call("GET", "/api/health").status, 200u);
  for (int round = 0; round < 3; ++round) {
    test::write_text(file, task("running"));
    EXPECT_EQ(call("GET", "/api/health").status, 503u);
    EXPECT_EQ(call("GET", "/api/health").body, "服务端正在迁移，暂时不可用！");
    test::write_text(file, task("success"));
    EXPECT_EQ(call("GET", "/api/health").status, 200u);
  }
  test::write_text(file, "[{]");
  EXPECT_EQ(call("GET", "/api/health").status, 500u);
  std::filesystem::remove(file);
  EXPECT_EQ(call("GET", "/api/health").status, 200u);
}

}  // namespace
}  // namespace ruk
