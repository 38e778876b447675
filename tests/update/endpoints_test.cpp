// The update routes over HTTP/1.1 and h2c, on a server of this test's own.

#include <gtest/gtest.h>

#include <thread>

#include "../support/server_process.hpp"
#include "core/config_file.hpp"
#include "core/logs.hpp"
#include "http/router.hpp"
#include "http/transport/connection.hpp"
#include "http/transport/runtime.hpp"
#include "http/transport/server.hpp"
#include "update/routes.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

namespace stdfs = std::filesystem;

// The router with the update routes, served on a free loopback port.
class EndpointsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Builds from the bottom up: the router hands work to the runtime, the routes are registered
  // before the first request can arrive, and the server is bound before its thread starts.
  void SetUp() override {
    world.state.config->with([](PhotoServerConfig& c) {
      // The spaces are deliberate: call() sends the bare word, so the tests pass only if the
      // configured token is trimmed before the comparison.
      c.accessToken = " secret ";
      c.update = UpdateConfig{false, "http://127.0.0.1:9/latest.json", 24};
    });
    http::Runtime::Options options;
    options.io_threads = 1;
    runtime = std::move(*http::Runtime::create(options));
    router = std::make_unique<http::Router>(
        [this](std::function<void()> work) { runtime->spawn_blocking(std::move(work)); },
        [](const http::Request&) {});
    register_update_routes(*router, world.state);
    // Port 0 lets the system pick a free one, which call() reads back through local_port().
    server = std::move(*http::Server::bind(*runtime, "127.0.0.1", 0));
    // serve() holds its thread while the server runs, so it gets one of its own and the test body
    // stays free to send requests.
    serving = std::thread([this] {
      server->serve([this](std::shared_ptr<http::Request> r, http::Responder respond) {
        router->dispatch(std::move(r), std::move(respond));
      });
    });
  }
  // Stopping the runtime lets serve() return, which the join needs. The server goes before the
  // runtime it was bound on, and both only after the thread that uses them has ended.
  void TearDown() override {
    runtime->stop();
    serving.join();
    server.reset();
    runtime.reset();
  }

  // Sends one request with curl, over HTTP/1.1 or h2c as the test parameter says. With token false
  // no bearer is added, so a test can pass its own header in extra.
  test::CurlResult call(const std::string& method, const std::string& target,
                        std::vector<std::string> extra = {}, bool token = true) {
    std::vector<std::string> args = {"-X", method};
    if (token) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer secret");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(server->local_port()) + target);
    return test::curl_request(args, GetParam());
  }
  test::CurlResult post_json(const std::string& target, const std::string& body, bool token = true) {
    return call("POST", target, {"-H", "Content-Type: application/json", "--data-binary", body}, token);
  }
  // Writes the shared state directly, so a test can start in any phase without a download.
  void set_state(UpdatePhase phase, std::optional<PendingUpdate> pending, std::optional<std::string> latest) {
    world.state.update_state->with([&](UpdateState& s) {
      s.phase = phase;
      s.pending = std::move(pending);
      s.latestVersion = std::move(latest);
    });
  }
  // Names the package and backup paths but creates neither file. A test that needs the package on
  // disk writes it itself.
  PendingUpdate record() {
    PendingUpdate p;
    p.version = "1.3.0";
    p.notes = "";
    p.executableName = "ruk-photo-server";
    p.packagePath = (world.data_dir() / "update" / "download" / "1.3.0" / "ruk-photo-server").string();
    p.backupPath = (world.data_dir() / "update" / "backup" / "ruk-photo-server.1.3.0.bak").string();
    return p;
  }

  test::UpdateWorld world;
  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TEST_P(EndpointsTest, EveryRouteChecksTheTokenFirst) {
  for (auto [method, target] : {std::pair{"POST", "/api/service/update/check"},
                                std::pair{"POST", "/api/service/update/apply"},
                                std::pair{"GET", "/api/service/update/config"},
                                std::pair{"GET", "/api/service/update/logs"}}) {
    // No header, a wrong token, a lower-case scheme and a doubled space: the header must match
    // exactly, although the configured token is trimmed.
    for (const std::vector<std::string>& header :
         {std::vector<std::string>{}, {"-H", "Authorization: Bearer wrong"}, {"-H", "Authorization: bearer secret"},
          {"-H", "Authorization: Bearer  secret"}}) {
      auto r = call(method, target, header, /*token=*/false);
      EXPECT_EQ(r.status, 401) << target;
      EXPECT_EQ(r.body, "Invalid access token");
      EXPECT_EQ(r.header("content-type"), "-");
    }
  }
  // The body would be accepted with a token, so the refusal can come only from the access check,
  // and the unchanged address shows that nothing was applied.
  auto r = post_json("/api/service/update/config", R"({"enabled":true,"updateUrl":"x","checkIntervalHours":1})",
                     /*token=*/false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(world.state.config->snapshot().update.updateUrl, "http://127.0.0.1:9/latest.json");
  // Nothing was started by a refused request.
  EXPECT_EQ(world.state.update_state->snapshot().phase, UpdatePhase::kIdle);
}

TEST_P(EndpointsTest, SettingsAreReadCheckedAndSaved) {
  auto got = call("GET", "/api/service/update/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.body, R"({"enabled":false,"updateUrl":"http://127.0.0.1:9/latest.json","checkIntervalHours":24})");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The first row breaks two rules and is answered for the address, which is therefore checked
  // before the interval. The interval may be 1 to 168 hours. Columns count from 1 and point at the
  // last character read: 55 is the digit of -1, 32 the closing brace, 25 the closing quote of the
  // second key, and 16 the end of the cut-off text. Broken JSON and broken rules answer 400, JSON
  // of the wrong shape 422.
  const Case cases[] = {
      {R"({"enabled":true,"updateUrl":"   ","checkIntervalHours":0})", 400, "更新源地址不能为空"},
      {R"({"enabled":true,"updateUrl":"u","checkIntervalHours":0})", 400, "检测间隔不能小于 1 小时"},
      {R"({"enabled":true,"updateUrl":"u","checkIntervalHours":169})", 400, "检测间隔不能大于 168 小时"},
      {R"({"enabled":true,"updateUrl":"u","checkIntervalHours":-1})", 422,
       "Failed to deserialize the JSON body into the target type: checkIntervalHours: invalid value: "
       "integer `-1`, expected u64 at line 1 column 55"},
      {R"({"enabled":true,"updateUrl":"u"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `checkIntervalHours` at "
       "line 1 column 32"},
      {R"({"enabled":true,"enabled":true})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `enabled` at line 1 "
       "column 25"},
      {R"({"enabled":true,)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 16"},
      {R"({"enabled":true,"updateUrl":" https://u.test/l.json ","checkIntervalHours":168,"x":1})", 200,
       R"({"ok":true})"},
      {R"({"enabled":false,"updateUrl":"v","checkIntervalHours":1})", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = post_json("/api/service/update/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      // Reads the file back, so that the disk and the running settings are shown to agree after
      // each accepted row.
      auto saved = load_config(world.data_dir());
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(saved->update, world.state.config->snapshot().update);
    }
  }
  // The last accepted row is what remains, as each save replaces the whole section.
  EXPECT_EQ(world.state.config->snapshot().update, (UpdateConfig{false, "v", 1}));
  // The framework's refusal comes before the access check.
  EXPECT_EQ(post_json("/api/service/update/config", "[", /*token=*/false).status, 400);

  // A failed save answers 500 and the new section stays in effect.
  std::error_code ec;
  stdfs::remove(world.data_dir() / "config.json", ec);
  // A folder in place of the file makes the write fail.
  stdfs::create_directories(world.data_dir() / "config.json");
  auto failed = post_json("/api/service/update/config",
                          R"({"enabled":true,"updateUrl":" kept ","checkIntervalHours":5})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("写入配置失败: ")) << failed.body;
  EXPECT_EQ(failed.header("content-type"), "-");
  // The address keeps its surrounding spaces: blanks count only when deciding whether it is empty.
  EXPECT_EQ(world.state.config->snapshot().update, (UpdateConfig{true, " kept ", 5}));
}

// Without a token every request passes the access check, so the address the
// program takes its own code from moves only from the window; the other two
// settings are still saved over HTTP.
TEST_P(EndpointsTest, WithoutATokenTheUpdateAddressCannotBeMovedOverHttp) {
  const UpdateConfig running{false, "http://127.0.0.1:9/latest.json", 24};
  // Spaces and a tab trim to nothing, which counts as no token at all.
  world.state.config->with([](PhotoServerConfig& c) { c.accessToken = " \t "; });
  struct Case {
    std::string url;
    int status;
    std::string answer;
    UpdateConfig after;
  };
  // A leading space or other letter case already makes a different address, so the comparison is
  // by exact text. The blank one answers 400 and not 401, which puts the empty check before this
  // one. The last row repeats the running address and may therefore change the switch and take the
  // interval from 24 to 6.
  const Case cases[] = {
      {"http://attacker.test/latest.json", 401, "Invalid access token", running},
      {" http://127.0.0.1:9/latest.json", 401, "Invalid access token", running},
      {"http://127.0.0.1:9/LATEST.json", 401, "Invalid access token", running},
      {"   ", 400, "更新源地址不能为空", running},
      {"http://127.0.0.1:9/latest.json", 200, R"({"ok":true})", UpdateConfig{true, running.updateUrl, 6}},
  };
  // The accepted row has to come last: it writes config.json, and the refused rows before it check
  // that the file does not exist.
  for (const auto& c : cases) {
    auto r = post_json("/api/service/update/config",
                       R"({"enabled":true,"updateUrl":")" + c.url + R"(","checkIntervalHours":6})",
                       /*token=*/false);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.answer) << c.url;
    EXPECT_EQ(world.state.config->snapshot().update, c.after) << c.url;
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "-");
      EXPECT_FALSE(stdfs::exists(world.data_dir() / "config.json")) << "nothing is written";
    }
  }
  auto saved = load_config(world.data_dir());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->update, (UpdateConfig{true, running.updateUrl, 6}));

  // With a token configured, its bearer moves the address.
  world.state.config->with([](PhotoServerConfig& c) { c.accessToken = "secret"; });
  auto moved = post_json("/api/service/update/config",
                         R"({"enabled":true,"updateUrl":"https://u.test/l.json","checkIntervalHours":6})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(world.state.config->snapshot().update.updateUrl, "https://u.test/l.json");
}

TEST_P(EndpointsTest, CheckAnswersTheStatusAsItStands) {
  struct Case {
    UpdatePhase phase;
    bool with_record;
    bool package_on_disk;
    std::optional<std::string> latest;
    std::string status;
  };
  const std::string package = record().packagePath;
  // cachePackage depends on the file and not on the phase: the ready row has a record but no file
  // and gets null. Its size of 11 is the length of "new program". Notes are null without a record,
  // but an empty string when the record's notes are empty. The keys come in alphabetical order.
  const Case cases[] = {
      {UpdatePhase::kIdle, false, false, std::nullopt,
       R"({"cachePackage":null,"currentVersion":"1.2.2","latestVersion":null,"notes":null,"pendingVersion":null,"phase":"idle"})"},
      {UpdatePhase::kReady, true, false, "1.3.0",
       R"({"cachePackage":null,"currentVersion":"1.2.2","latestVersion":"1.3.0","notes":"","pendingVersion":"1.3.0","phase":"ready"})"},
      {UpdatePhase::kApplying, true, true, "1.3.0",
       R"({"cachePackage":{"path":")" + package +
           R"(","sizeBytes":11,"version":"1.3.0"},"currentVersion":"1.2.2","latestVersion":"1.3.0","notes":"","pendingVersion":"1.3.0","phase":"applying"})"},
  };
  for (const auto& c : cases) {
    set_state(c.phase, c.with_record ? std::optional(record()) : std::nullopt, c.latest);
    // The file stays for later rows, so the row that expects no package must come before this one.
    if (c.package_on_disk) test::write_text(package, "new program");
    auto r = call("POST", "/api/service/update/check");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.status);
  }
}

TEST_P(EndpointsTest, ApplyAnswers409500And200) {
  // Has to be in place before the apply that succeeds. Its count of exits shows that the apply got
  // as far as ending the program.
  test::StubbedApply stub;
  set_state(UpdatePhase::kIdle, std::nullopt, std::nullopt);
  auto idle = call("POST", "/api/service/update/apply");
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, "当前状态不可应用更新（idle）");
  EXPECT_EQ(idle.header("content-type"), "-");

  set_state(UpdatePhase::kReady, record(), "1.3.0");
  test::write_text(record().packagePath, "new program");
  // One running upload is enough to refuse. The count must be back at 0 before the next steps, or
  // they would get this 409 as well.
  world.state.active_uploads->store(1);
  auto busy = call("POST", "/api/service/update/apply");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "存在正在运行任务，暂不能更新");
  world.state.active_uploads->store(0);

  // Whether tasks are running is also read from this file. When it cannot be parsed the answer is
  // 500, not a guess that nothing runs, and the phase stays ready, as the later success shows.
  test::write_text(world.data_dir() / "data" / "migration-tasks.json", "not json");
  auto broken = call("POST", "/api/service/update/apply");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with("解析数据失败: ")) << broken.body;
  stdfs::remove(world.data_dir() / "data" / "migration-tasks.json");

  auto applying = call("POST", "/api/service/update/apply");
  EXPECT_EQ(applying.status, 200);
  EXPECT_EQ(applying.body, R"({"applying":true})");
  EXPECT_EQ(applying.header("content-type"), "application/json");
  // Polled, because the 200 may reach the client before the exit is counted.
  EXPECT_TRUE(test::eventually([&] { return stub.exits == 1; }));
  // The successful apply left the phase at applying, which refuses a second one.
  auto again = call("POST", "/api/service/update/apply");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "当前状态不可应用更新（applying）");
}

TEST_P(EndpointsTest, LogsAnswerTheLastLinesWithinTheLimits) {
  std::string text;
  // 250 lines exceed the upper limit of 200, so the limit and not the length of the file decides
  // the count below.
  for (int i = 1; i <= 250; ++i) text += "2024-05-01 10:00:00 line " + std::to_string(i) + "\n";
  test::write_text(world.data_dir() / "logs" / "ruk-photo-update-2024-05-01.log", text);
  // Each line brings two quotes and the key "lines" two more: 20 lines make 42 quotes, 42 / 2 - 1
  // = 20. This holds while no line contains a quote itself.
  auto count = [](const std::string& body) { return std::count(body.begin(), body.end(), '"') / 2 - 1; };
  struct Case {
    const char* query;
    long lines;
  };
  // Without a limit 20 lines are answered. 0 is raised to 1 and 1000 lowered to 200, neither being
  // refused.
  for (auto c : {Case{"", 20}, Case{"?limit=0", 1}, Case{"?limit=1000", 200}, Case{"?limit=7", 7}}) {
    auto r = call("GET", std::string("/api/service/update/logs") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(count(r.body), c.lines) << c.query;
    // The newest line comes last, whatever the limit cuts from the front.
    EXPECT_TRUE(r.body.ends_with(R"("2024-05-01 10:00:00 line 250"]})")) << r.body;
  }
  EXPECT_EQ(call("GET", "/api/service/update/logs?limit=1").body,
            R"({"lines":["2024-05-01 10:00:00 line 250"]})");
  // Sent without a token and still answered 400, so the query is parsed before the access check.
  auto bad = call("GET", "/api/service/update/logs?limit=-1", {}, /*token=*/false);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
}

// A stopping program's pool drops the read unrun: the request is still
// answered, not left waiting for good.
TEST(UpdateLogRoute, AReadThePoolDropsIsAnsweredAsFailed) {
  test::UpdateWorld world;
  world.state.config->with([](PhotoServerConfig& c) { c.accessToken = "secret"; });
  // Takes the work and destroys it without calling it, as a pool does that is shutting down.
  http::Router router([](std::function<void()>) {}, [](const http::Request&) {});
  register_update_routes(router, world.state);
  http::Request request;
  request.method = "GET";
  request.target = "/api/service/update/logs";
  // Works on the target, so it has to follow the assignment above.
  http::split_target(request);
  // A valid token takes the request past the access check. Without it the answer would be 401 and
  // the log read would not be reached.
  request.headers.add("authorization", "Bearer secret");
  http::Response r = router.handle_now(request);
  EXPECT_EQ(r.status, 500);
  // The text tells this 500 apart from one caused by a read that ran and failed.
  EXPECT_NE(r.body.find(kLogReadNotRun), std::string::npos) << r.body;
}

// Runs each EndpointsTest case twice, with the parameter that call() passes on to curl.
INSTANTIATE_TEST_SUITE_P(Protocols, EndpointsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

}  // namespace
}  // namespace ruk::update
