#include <gtest/gtest.h>

#include "http/answers.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/transport/body_pipe.hpp"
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

// The router with one JSON route and one upload route on a pool that only
// records what it is given: a request's body arrives through a pipe, as the
// connections deliver it.
struct JsonBodyFixture : ::testing::Test {
  JsonBodyFixture() : router([this](std::function<void()> f) { spawned.push_back(std::move(f)); }) {
    auto whole_body = [](RouteContext& c) {
      auto body = read_whole_body(c.request, kJsonBodyLimit);
      return body ? plain_answer(200, *body) : body.error();
    };
    router.add("POST", "/api/tasks/:task_id/cancel", whole_body);
    router.add("POST", "/api/photos/upload", whole_body);
  }
  std::shared_ptr<BodyPipe> send(const std::string& path, const std::string& content_type,
                                 std::optional<std::uint64_t> length = std::nullopt) {
    auto request = std::make_shared<Request>();
    request->method = "POST";
    request->target = path;
    split_target(*request);
    request->headers.add("content-type", content_type);
    if (length) request->headers.add("content-length", std::to_string(*length));
    auto pipe = std::make_shared<BodyPipe>(
        BodyPipe::Flow::kResume, 1024 * 1024, length, [this](std::size_t) { ++resumed; },
        [this] { ++continued; });
    request->body = pipe;
    router.dispatch(request, [this](Response r) { answers.push_back(std::move(r)); });
    return pipe;
  }
  // Runs what the pool was given; the answer it gave.
  Response run_spawned() {
    EXPECT_EQ(spawned.size(), 1u);
    if (spawned.empty()) return {};
    auto work = std::move(spawned.front());
    spawned.clear();
    work();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Response{} : answers.back();
  }
  std::vector<std::function<void()>> spawned;
  std::vector<Response> answers;
  int resumed = 0;
  int continued = 0;
  Router router;
};

// A JSON body is read whole on the connection's thread before its handler
// takes a pool thread: one that trickles in holds no thread while it does.
TEST_F(JsonBodyFixture, TheHandlerTakesAPoolThreadOnlyOnceTheBodyIsIn) {
  auto pipe = send("/api/tasks/t1/cancel", "application/json; charset=utf-8");
  EXPECT_EQ(continued, 1);  // a client waiting for 100 Continue is asked for the body
  const std::string body = R"({"reason":")" + std::string(3 * 1024 * 1024, 'r') + R"("})";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    // Never held against the window: nobody else reads these bytes.
    ASSERT_EQ(pipe->push(body.data() + at, std::min<std::size_t>(1000, body.size() - at)),
              BodyPipe::Push::kAccepted);
    ASSERT_TRUE(spawned.empty());
  }
  EXPECT_EQ(pipe->buffered(), 0u);
  pipe->finish();
  Response r = run_spawned();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, body);

  // Uploads stream on the pool as before: their handler starts at once.
  send("/api/photos/upload", "multipart/form-data; boundary=B");
  EXPECT_EQ(spawned.size(), 1u);
}

// A quick handler that hands its work on (a ping waiting for its turn) runs
// on the connection's thread once its JSON body is in, and takes no pool
// thread at all.
TEST_F(JsonBodyFixture, AnInlineHandlerAfterItsBodyRunsOnceTheBodyIsInWithoutAPoolThread) {
  std::vector<std::string> seen;
  router.add_deferred(
      "POST", "/api/network/ping",
      [&seen](RouteContext& c, Responder answer) {
        auto body = read_whole_body(c.request, kJsonBodyLimit);
        seen.push_back(body ? *body : "failed");
        answer(plain_answer(200, seen.back()));
      },
      Execution::kInlineAfterBody);
  auto pipe = send("/api/network/ping", "application/json");
  pipe->push(R"({"target":)", 10);
  EXPECT_TRUE(seen.empty());
  pipe->push(R"("10.0.0.1"})", 11);
  pipe->finish();
  EXPECT_EQ(seen, std::vector<std::string>{R"({"target":"10.0.0.1"})"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, R"({"target":"10.0.0.1"})");
  EXPECT_TRUE(spawned.empty());
}

TEST_F(JsonBodyFixture, MoreThan16MiBOfJsonIsRefusedWithTheLengthRefusal) {
  const std::string refusal = "Failed to buffer the request body: length limit exceeded";
  // Sent without a length: gathered up to the limit, the rest dropped.
  auto pipe = send("/api/tasks/t1/cancel", "application/json");
  const std::string chunk(64 * 1024, ' ');
  for (std::uint64_t sent = 0; sent < kJsonBodyLimit; sent += chunk.size()) {
    ASSERT_EQ(pipe->push(chunk.data(), chunk.size()), BodyPipe::Push::kAccepted);
  }
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(pipe->push("x", 1), BodyPipe::Push::kDropped);
  EXPECT_EQ(pipe->push(chunk.data(), chunk.size()), BodyPipe::Push::kDropped);
  Response r = run_spawned();
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, refusal);
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");

  // Announced above it: refused at once, nothing read.
  answers.clear();
  pipe = send("/api/tasks/t1/cancel", "application/json", 1073741824);
  r = run_spawned();
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, refusal);

  // Exactly the limit is accepted.
  answers.clear();
  pipe = send("/api/tasks/t1/cancel", "application/json", kJsonBodyLimit);
  for (std::uint64_t sent = 0; sent < kJsonBodyLimit; sent += chunk.size()) {
    pipe->push(chunk.data(), chunk.size());
  }
  pipe->finish();
  EXPECT_EQ(run_spawned().status, 200u);
}

TEST_F(JsonBodyFixture, ABodyThatEndsEarlyIsTheReadersFailure) {
  auto pipe = send("/api/tasks/t1/cancel", "application/json");
  pipe->push("{", 1);
  pipe->fail(BodyError::kClientGone, "connection closed before the body was complete");
  Response r = run_spawned();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body,
            "Failed to buffer the request body: connection closed before the body was complete");
}

// HTTP/2 credit of gathered bytes goes back as they arrive, in batches, so
// that a body larger than the stream's window keeps flowing.
TEST(BodyPipeCollect, GivesCreditBackForWhatItGathers) {
  std::size_t credited = 0;
  BodyPipe pipe(BodyPipe::Flow::kReport, 64 * 1024, std::nullopt,
                [&](std::size_t n) { credited += n; }, nullptr);
  const std::string early(10000, 'a');
  pipe.push(early.data(), early.size());
  std::optional<std::string> got;
  pipe.collect(1024 * 1024, [&](BodyReader::Whole whole) {
    EXPECT_FALSE(whole.error);
    got = std::move(whole.bytes);
  });
  EXPECT_EQ(credited, early.size());  // what waited is handed back at once
  const std::string chunk(16 * 1024, 'b');
  for (int i = 0; i < 20; ++i) pipe.push(chunk.data(), chunk.size());
  EXPECT_GE(credited, early.size() + 256 * 1024);
  EXPECT_FALSE(got);
  pipe.finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), early.size() + 20 * chunk.size());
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
