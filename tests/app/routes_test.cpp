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

// Every handler checks the token first, so a request without it reaches its
// feature and changes nothing there (no update check, no diagnostics).
PhotoServerConfig guarded_config() {
  PhotoServerConfig config;
  config.accessToken = "secret";
  config.update.updateUrl = "http://127.0.0.1:9/latest.json";
  return config;
}

struct ComposedRouter : ::testing::Test {
  ComposedRouter()
      : ComposedRouter(PhotoServerConfig{}) {}
  explicit ComposedRouter(PhotoServerConfig config)
      : state(build_state(tmp.path(), std::move(config), {})),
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

struct GuardedRouter : ComposedRouter {
  GuardedRouter() : ComposedRouter(guarded_config()) {}
};

TEST_F(GuardedRouter, EveryPathOfTheTableReachesItsFeature) {
  struct Route {
    const char* method;
    const char* target;
  };
  const Route table[] = {
      {"GET", "/api/health"},
      {"GET", "/api/config/public"},
      {"GET", "/api/photos/orders/o/lines/l/manifest"},
      {"POST", "/api/photos/orders/o/lines/l/consistency"},
      {"GET", "/api/photos/p/thumb"},
      {"GET", "/api/photos/p/preview"},
      {"GET", "/api/photos/p/original"},
      {"POST", "/api/photos/upload/init"},
      {"POST", "/api/photos/upload"},
      {"POST", "/api/photos/export-selected"},
      {"DELETE", "/api/photos/p"},
      {"GET", "/api/tasks/t"},
      {"POST", "/api/tasks/t/cancel"},
      {"GET", "/api/network/info"},
      {"GET", "/api/network/firewall"},
      {"POST", "/api/network/ping"},
      {"POST", "/api/network/fix"},
      {"POST", "/api/service/update/check"},
      {"POST", "/api/service/update/apply"},
      {"GET", "/api/service/update/config"},
      {"POST", "/api/service/update/config"},
      {"GET", "/api/service/update/logs"},
      {"GET", "/api/service/concurrency"},
      {"GET", "/api/clients"},
      {"GET", "/api/logs"},
      {"GET", "/api/transfers"},
  };
  for (const auto& route : table) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    http::Response r = call(route.method, route.target);
    // The router's own 404 and 405 come without a body; a route that
    // reached its handler answers its token refusal or the framework's
    // refusal of a missing body.
    EXPECT_FALSE((r.status == 404 || r.status == 405) && r.body.empty()) << r.status;
    EXPECT_NE(r.status, 501u);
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
