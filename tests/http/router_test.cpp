#include <gtest/gtest.h>

#include "http/answers.hpp"
#include "http/router.hpp"
#include "http/transport/connection.hpp"

namespace ruk::http {
namespace {

// A router of echo routes on some of the table's patterns; each answers its
// name and the parameters it got.
struct RouterFixture : ::testing::Test {
  RouterFixture()
      : router([](std::function<void()> f) { f(); },
               [this](const Request& r) { hooked.push_back(r.path); }) {
    auto echo = [](const char* name) {
      return [name](RouteContext& c) {
        std::string body = name;
        for (const auto& p : c.params) body += "|" + p;
        return plain_answer(200, body);
      };
    };
    router.add("GET", "/api/health", echo("health"), Execution::kInline);
    router.add("GET", "/api/photos/orders/:order_id/lines/:order_line_id/manifest", echo("manifest"));
    router.add("GET", "/api/photos/:photo_id/thumb", echo("thumb"), Execution::kInline);
    router.add("POST", "/api/photos/upload/init", echo("init"));
    router.add("POST", "/api/photos/upload", echo("upload"));
    router.add("DELETE", "/api/photos/:photo_id", echo("delete"));
    router.add("GET", "/api/service/update/config", echo("config-get"));
    router.add("POST", "/api/service/update/config", echo("config-post"));
  }
  Response call(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    r.target = target;
    split_target(r);
    r.peer_ip = "127.0.0.1";
    return router.handle_now(r);
  }
  std::vector<std::string> hooked;
  Router router;
};

TEST_F(RouterFixture, RoutesByPathThenMethod) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/api/photos/p1/thumb", 200, "thumb|p1", nullptr},
      {"GET", "/api/photos/%E7%85%A7%20x/thumb", 200, "thumb|照 x", nullptr},
      {"GET", "/api/photos/a+b%2F/thumb", 200, "thumb|a+b/", nullptr},
      {"POST", "/api/photos/upload", 200, "upload", nullptr},
      {"POST", "/api/photos/upload/init", 200, "init", nullptr},
      {"DELETE", "/api/photos/upload", 405, "", "POST"},
      {"GET", "/api/photos/upload", 405, "", "POST"},
      {"DELETE", "/api/photos/p9", 200, "delete|p9", nullptr},
      {"GET", "/api/photos/orders/o1/lines/l2/manifest", 200, "manifest|o1|l2", nullptr},
      {"PUT", "/api/service/update/config", 405, "", "GET,HEAD,POST"},
      {"POST", "/api/service/update/config", 200, "config-post", nullptr},
      {"POST", "/api/health", 405, "", "GET,HEAD"},
      {"GET", "/api/health/", 404, "", nullptr},
      {"GET", "/API/HEALTH", 404, "", nullptr},
      {"GET", "/api//health", 404, "", nullptr},
      {"GET", "/api/photos//thumb", 404, "", nullptr},
      {"GET", "/api/photos/%FF/thumb", 400, "Invalid URL: Invalid UTF-8 in `photo_id`", nullptr},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    const std::string* allow = r.header("allow");
    EXPECT_EQ(allow ? *allow : std::string("-"), c.allow ? c.allow : "-") << c.target;
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(*r.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
  Response refused = call("GET", "/api/photos/%FF/thumb");
  EXPECT_EQ(*refused.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(RouterFixture, OptionsIsAnsweredByTheCorsLayerAloneAndHeadDropsTheBody) {
  Response pre = call("OPTIONS", "/api/photos/upload");
  EXPECT_EQ(pre.status, 200u);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(*pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(*pre.header("access-control-allow-headers"), "*");
  EXPECT_TRUE(hooked.empty());

  Response head = call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.omit_body);
  EXPECT_EQ(head.body, "health");
  // Fallbacks pass the hook's layer too.
  call("GET", "/nowhere");
  EXPECT_EQ(hooked, (std::vector<std::string>{"/api/health", "/nowhere"}));
}

TEST(CorsLayer, ReplacesTheOriginAndAppendsToVary) {
  Response r;
  r.headers = {{"access-control-allow-origin", "https://a"}, {"vary", "accept"}};
  add_cors_headers(r);
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(*r.header("vary"),
            "accept, origin, access-control-request-method, access-control-request-headers");
}

}  // namespace
}  // namespace ruk::http

#include "http/listen_address.hpp"

namespace ruk::http {
namespace {

TEST(ListenAddress, AcceptsOnlySocketAddressSyntax) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0:18765"},
      {"127.0.0.1", "127.0.0.1:18765"},
      {"[::]", "[::]:18765"},
      {"[::FFFF:10.0.0.5]", "[::ffff:10.0.0.5]:18765"},
      {"localhost", "invalid socket address syntax"},
      {"::", "invalid socket address syntax"},
      {" 0.0.0.0", "invalid socket address syntax"},
      {"0.0.0.0 ", "invalid socket address syntax"},
      {"", "invalid socket address syntax"},
      {"1.2.3", "invalid socket address syntax"},
      {"[::1", "invalid socket address syntax"},
  };
  for (const auto& [host, expected] : cases) {
    auto parsed = parse_listen_address(host, 18765);
    EXPECT_EQ(parsed ? parsed->display : parsed.error(), expected) << host;
  }
}

}  // namespace
}  // namespace ruk::http
