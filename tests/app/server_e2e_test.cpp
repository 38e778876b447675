// The real program on loopback, driven with curl over HTTP/1.1 and h2c.

#include <gtest/gtest.h>

#include "../support/server_process.hpp"
#include "core/json/record.hpp"

namespace ruk {
namespace {

using test::CurlResult;
using test::ServerProcess;

// Checks the program from outside, by exact status, header and body text, so a change of wording
// in an answer fails here. Tests built on this fixture run twice, once per protocol: the parameter
// reaches each request through h2(), and one set of expectations has to hold for both. The last
// two tests are plain ones and run once. Every test seeds a config, starts a process of its own
// from it and then sends requests or rewrites files in its data directory, so clients, logs and
// tasks never carry over between tests.
class ServerE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool h2() const { return GetParam(); }
};

// The generator turns the parameter into a readable suffix, so a failure names its protocol, as in
// Protocols/ServerE2E.TracksClientsAndListsTransfersAndLogs/h2c.
INSTANTIATE_TEST_SUITE_P(Protocols, ServerE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

TEST_P(ServerE2E, HealthConfigAndTheFrameworksOwnAnswers) {
  // Two seeded values are not in their final form: the token is padded with spaces though requests
  // send it bare, and the directory type "raw" must come back as "photo" in the public config.
  ServerProcess server(test::seeded_config(
      R"([{"id":"d1","dirType":"raw","path":"/srv/photos","current":true,"createdAt":"2024-01-01 00:00:00"}])",
      "  s3cret  "));
  server.start();
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer s3cret"};

  auto health = server.get("/api/health", h2(), auth);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"1.2.2","serverSideVariants":true})");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");

  auto config = server.get("/api/config/public", h2(), auth);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body,
            R"({"bindHost":"127.0.0.1","port":)" + std::to_string(server.port()) +
                R"(,"photoDirectories":[{"id":"d1","dirType":"photo","path":"/srv/photos","current":true,)"
                R"("createdAt":"2024-01-01 00:00:00"}],"backup":{"enabled":false,"types":["photo"],)"
                R"("time":"12:00","shutdownAfterFinished":false},"limits":{"transferConcurrency":3,)"
                R"("imageWorkerConcurrency":2}})");

  // The same path as the first request, now without the token: the 401 shows that even health is
  // guarded once a token is configured.
  auto no_token = server.get("/api/health", h2());
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "Invalid access token");
  EXPECT_EQ(no_token.header("content-type"), "-");

  // HEAD must announce the length GET would have sent: the health JSON above is 59 bytes, while no
  // body follows.
  auto head = server.curl({"-I", "-H", "Authorization: Bearer s3cret", server.url("/api/health")}, h2());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "59");
  EXPECT_TRUE(head.body.empty());

  // Sent without a token and still answered 200, since a browser's preflight carries no
  // credentials.
  auto options = server.curl({"-X", "OPTIONS", server.url("/api/photos/upload")}, h2());
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("access-control-allow-methods"), "*");
  EXPECT_EQ(options.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");

  // The trailing slash makes this a different path. The answer is 404 rather than 401 although no
  // token is sent, and it still carries the CORS header so that a browser page can read the
  // status.
  auto not_found = server.get("/api/health/", h2());
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(not_found.body.empty());
  EXPECT_EQ(not_found.header("access-control-allow-origin"), "*");

  auto wrong_method = server.curl({"-X", "DELETE", server.url("/api/photos/upload")}, h2());
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "POST");

  // Refusals of the framework come before the access check.
  auto bad_query = server.get("/api/transfers?limit=-1", h2());
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(bad_query.body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(bad_query.header("content-type"), "text/plain; charset=utf-8");

  // %FF decodes to the single byte 0xFF, which never occurs in valid UTF-8, so the path parameter
  // is refused.
  auto bad_path = server.get("/api/photos/%FF/thumb", h2());
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(bad_path.body, "Invalid URL: Invalid UTF-8 in `photo_id`");

  // The next four requests separate the stages of reading a JSON body: a wrong content type gives
  // 415 even though {} is valid JSON, broken syntax gives 400, and valid JSON of the wrong shape
  // gives 422.
  auto no_json = server.curl({"-X", "POST", "--data-binary", "{}", "-H", "Content-Type: text/plain",
                              server.url("/api/tasks/x/cancel")}, h2());
  EXPECT_EQ(no_json.status, 415);
  EXPECT_EQ(no_json.body, "Expected request with `Content-Type: application/json`");

  auto syntax = server.curl({"-X", "POST", "--data-binary", "{\"a\":", "-H",
                             "Content-Type: application/json", server.url("/api/tasks/x/cancel")}, h2());
  EXPECT_EQ(syntax.status, 400);
  // The column is where the input ran out: {"a": is five characters long.
  EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: a: EOF while parsing a value at line 1 column 5");

  auto shape = server.curl({"-X", "POST", "--data-binary", "null", "-H",
                            "Content-Type: application/json", server.url("/api/tasks/x/cancel")}, h2());
  EXPECT_EQ(shape.status, 422);
  EXPECT_EQ(shape.body,
            "Failed to deserialize the JSON body into the target type: invalid type: null, expected "
            "struct CancelTaskRequest at line 1 column 4");

  auto nested = server.curl({"-X", "POST", "--data-binary",
                             R"({"orderId":"o","orderLineId":"l","photoIds":["a",5],"targetDir":""})", "-H",
                             "Content-Type: application/json", server.url("/api/photos/export-selected")},
                            h2());
  EXPECT_EQ(nested.status, 422);
  // The path counts array elements from zero, so the second one is photoIds[1]; its digit 5 is the
  // 50th character of the body.
  EXPECT_EQ(nested.body,
            "Failed to deserialize the JSON body into the target type: photoIds[1]: invalid type: "
            "integer `5`, expected a string at line 1 column 50");

  // The multipart route answers 400 here, not the 415 of the JSON routes: what it misses is the
  // boundary parameter, which text/plain does not have.
  auto no_boundary = server.curl({"-X", "POST", "--data-binary", "x", "-H", "Content-Type: text/plain",
                                  server.url("/api/photos/upload")}, h2());
  EXPECT_EQ(no_boundary.status, 400);
  EXPECT_EQ(no_boundary.body, "Invalid `boundary` for `multipart/form-data` request");
}

// The task file is rewritten under a running server, so each answer must reflect the file as it is
// now, not as it was at startup.
TEST_P(ServerE2E, MigrationMakesHealthRefuseAndAFaultyTaskFileIsReported) {
  ServerProcess server(test::seeded_config());
  server.start();
  auto tasks = server.data_dir() / "data" / "migration-tasks.json";
  test::write_text(tasks, R"([{"id":"m","directoryId":"d","directoryKind":"photo","dirType":"photo",)"
                          R"("sourcePath":"/a","targetPath":"/b","taskStatus":"running","totalCount":0,)"
                          R"("successCount":0,"failCount":0,"startedAt":"t","files":[]}])");
  auto migrating = server.get("/api/health", h2());
  EXPECT_EQ(migrating.status, 503);
  EXPECT_EQ(migrating.body, "服务端正在迁移，暂时不可用！");
  test::write_text(tasks, "[{]");
  auto broken = server.get("/api/health", h2());
  EXPECT_EQ(broken.status, 500);
  // Only the prefix is compared; the parser's own detail follows it.
  EXPECT_EQ(broken.body.rfind("解析数据失败: ", 0), 0u) << broken.body;
  // A blank file counts as no tasks, unlike the malformed one before it, so health recovers
  // without a restart.
  test::write_text(tasks, "  ");
  EXPECT_EQ(server.get("/api/health", h2()).status, 200);
}

TEST_P(ServerE2E, TracksClientsAndListsTransfersAndLogs) {
  ServerProcess server(test::seeded_config());
  server.start();
  // The name travels percent-encoded because it is not ASCII: these six bytes decode to the two
  // characters expected below.
  server.get("/api/health", h2(), {"-H", "x-client-id: A1", "-H", "x-client-name: %E5%89%8D%E5%8F%B0",
                                   "-H", "x-client-version: 3.1"});
  // The log, transfer and client paths do not register their caller.
  server.get("/api/logs?limit=5", h2(), {"-H", "x-client-id: B2"});
  auto clients = server.get("/api/clients", h2());
  ASSERT_EQ(clients.status, 200);
  auto list = nlohmann::json::parse(clients.body);
  // One entry proves two things: B2 was not registered by its log request, and neither was the
  // caller of this listing.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["clientId"], "A1");
  EXPECT_EQ(list[0]["clientName"], "前台");
  EXPECT_EQ(list[0]["ip"], "127.0.0.1");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["lastPath"], "/api/health");

  auto transfers = server.get("/api/transfers", h2());
  EXPECT_EQ(transfers.status, 200);
  EXPECT_EQ(transfers.body, "[]");

  // Waiting for this entry first keeps the log query below from racing the writing of the log.
  ASSERT_TRUE(server.wait_for_log("service", "客户端连接OK -> 前台 (127.0.0.1)"));
  auto logs = server.get("/api/logs?kind=service&limit=50", h2());
  ASSERT_EQ(logs.status, 200);
  auto doc = nlohmann::json::parse(logs.body);
  EXPECT_EQ(doc["kinds"], nlohmann::json::array({"service"}));
  bool found = false;
  // Searched for rather than taken from a fixed position, because other service entries share the
  // list.
  for (const auto& item : doc["items"]) {
    if (item["message"] == "HTTP 服务启动: 127.0.0.1:" + std::to_string(server.port())) found = true;
  }
  EXPECT_TRUE(found) << logs.body;
  EXPECT_EQ(server.get("/api/logs?limit=1&limit=2", h2()).body,
            "Failed to deserialize query string: duplicate field `limit`");
}

// The sweep runs every 15 seconds and marks a client offline after more than
// a minute of silence; this test waits for that in real time (the rule itself
// is tested with a moved clock in the service tests).
TEST(ServerE2ESweep, SilentClientGoesOfflineAndIsWelcomedBack) {
  using namespace std::chrono_literals;
  ServerProcess server(test::seeded_config());
  server.start();
  server.get("/api/health", false, {"-H", "x-client-id: quiet"});
  // A minute of silence plus up to 15 seconds until the next sweep comes to about 75 seconds; 100
  // leaves room for a slow machine.
  ASSERT_TRUE(server.wait_for_log("service", "客户端已断开: quiet (127.0.0.1)", 100s));
  // Asking for the list does not register the caller, so it neither adds an entry nor brings the
  // quiet client back online.
  auto list = nlohmann::json::parse(server.get("/api/clients").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["online"], false);
  // The client returns over the other protocol, and its id alone must be enough to recognise it.
  server.get("/api/health", true, {"-H", "x-client-id: quiet"});
  EXPECT_TRUE(server.wait_for_log("service", "客户端重新连接: quiet (127.0.0.1)"));
}

TEST(ServerE2EStart, AnAddressThatIsNoSocketAddressIsLoggedAndNothingListens) {
  std::string config = test::seeded_config();
  config.replace(config.find("127.0.0.1"), 9, "localhost");
  ServerProcess server(config);
  // Nothing listens, so there is no port to wait for; wait for the log.
  server.start_without_waiting();
  EXPECT_TRUE(server.wait_for_log("service", "监听地址无效 localhost:" + std::to_string(server.port()) +
                                                 ": invalid socket address syntax"));
  // Checked after the log entry, so it shows that the process outlives the failed start of its
  // listener.
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace ruk
