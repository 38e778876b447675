// What a hostile machine on the studio's network can do through request
// bodies, client headers and log lines, tried against the real program on
// loopback: each attempt must leave the program answering, its memory and
// files bounded and its logs true.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::ServerProcess;
using test::usage_of;

std::string photo_directory(const std::filesystem::path& path) {
  return R"([{"id":"p","dirType":"photo","path":")" + path.string() +
         R"(","current":true,"createdAt":"2024-01-01 00:00:00"}])";
}

std::string json_post_head(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" + framing +
         "\r\n";
}

std::string form_field(const std::string& name, const std::string& value) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string upload_head(std::uint64_t length) {
  return "POST /api/photos/upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
         "boundary=B\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A whole upload of an original; `photo_id` as sent.
std::string upload_request(const std::string& photo_id, const std::string& content,
                           bool server_variants = false) {
  std::string body = form_field("kind", "original") + form_field("orderId", "O") +
                     form_field("orderLineId", "L") + form_field("photoId", photo_id) +
                     form_field("fileName", "x.jpg") + form_field("directoryType", "photo");
  if (server_variants) body += form_field("variantSource", "server");
  body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.jpg\"\r\n\r\n" + content +
          "\r\n--B--\r\n";
  return upload_head(body.size()) + body;
}

long uploads_in_progress(const ServerProcess& server) {
  auto answer = server.get("/api/service/concurrency");
  if (answer.status != 200) return -1;
  return nlohmann::json::parse(answer.body)["used"].get<long>();
}

// Several connections announce a gigabyte of JSON, or send one without a
// length, as fast as loopback goes: each is refused with the framework's
// length refusal, the announced ones unread, and the program holds no more
// than the 16 MiB it may gather for one request.
TEST(HostileClients, GigabyteJsonBodiesAreRefusedWithoutBeingHeld) {
  ServerProcess server(test::seeded_config());
  server.start();
  const pid_t pid = server.pid();
  const long rest_kb = usage_of(pid).rss_kb;
  test::PeakMemory watch(pid);

  constexpr int kEach = 4;
  constexpr int kMiBSent = 128;
  const std::string mib(1024 * 1024, ' ');
  const std::string chunk = "100000\r\n" + mib + "\r\n";
  std::vector<int> statuses(2 * kEach);
  std::vector<std::string> bodies(2 * kEach);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kEach; ++i) {
    clients.emplace_back([&, i] {
      const bool announced = i < kEach;
      Connection c(server.port(), 30000);
      std::thread sender([&] {
        if (!c.send_all(json_post_head("/api/tasks/t/cancel", announced
                                                                  ? "Content-Length: 1073741824\r\n"
                                                                  : "Transfer-Encoding: chunked\r\n"))) {
          return;
        }
        for (int k = 0; k < kMiBSent; ++k) {
          if (!c.send_all(announced ? mib : chunk)) return;
        }
      });
      statuses[i] = c.read_answer();
      bodies[i] = c.body();
      sender.join();
    });
  }
  for (auto& t : clients) t.join();
  const long peak_kb = watch.stop();

  for (int i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(statuses[i], 413) << i;
    EXPECT_EQ(bodies[i], "Failed to buffer the request body: length limit exceeded") << i;
  }
  std::printf("gigabyte JSON bodies: rss %ld kB at rest, %ld kB at most\n", rest_kb, peak_kb);
  // Gathering 16 MiB in a growing buffer may hold twice that for a moment.
  const long bound_kb = (test::kExactMemory ? 4 * 32 + 128 : 1024) * 1024;
  EXPECT_LT(peak_kb - rest_kb, bound_kb) << "from " << rest_kb << " kB to " << peak_kb << " kB";
  EXPECT_EQ(server.get("/api/health").status, 200);
}

// More connections than the blocking pool has threads (512) each send one
// byte of a JSON body and then nothing: a request that needs the pool is
// still answered at once. They come from three addresses, as one address
// may hold no more than 256 connections.
TEST(HostileClients, TricklingJsonBodiesLeaveThePoolToOthers) {
  ServerProcess server(test::seeded_config());
  server.start();
  std::vector<std::unique_ptr<Connection>> tricklers;
  for (int i = 0; i < 530; ++i) {
    auto c = std::make_unique<Connection>(server.port(), 30000, INADDR_LOOPBACK + 1 + i % 3);
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send_all(json_post_head("/api/tasks/t" + std::to_string(i) + "/cancel",
                                           "Content-Length: 100\r\n") +
                            "{"));
    tricklers.push_back(std::move(c));
  }
  ASSERT_TRUE(test::eventually(
      [&] { return test::established_connections(server.pid()) >= 530; }, 30s));

  // Far sooner than any time limit of the connections would free a thread.
  Connection valid(server.port(), static_cast<int>(test::scaled(5s).count()));
  ASSERT_TRUE(valid.send_all(json_post_head("/api/tasks/none/cancel", "Content-Length: 2\r\n") + "{}"));
  EXPECT_EQ(valid.read_answer(), 404);
  EXPECT_EQ(valid.body(), "任务不存在");
}

// With the rule shortened to 16 KiB/s over 2 s after 1 s: bodies that
// trickle close their connections, and an upload that trickles gives back
// the one upload permit it held.
TEST(HostileClients, TricklingBodiesAreClosedAndAnUploadGivesBackItsPermit) {
  test::TempDir photos;
  ServerProcess server(test::seeded_config(photo_directory(photos.path()), "",
                                           R"(,"concurrency":{"maxUploadConcurrency":1})"),
                       {"RUK_TEST_BODY_RATE=1,2,16384"});
  server.start();

  Connection upload(server.port(), 30000);
  ASSERT_TRUE(upload.send_all(upload_head(100000) + form_field("kind", "original") +
                              "--B\r\nContent-Disposition: form-data; name=\"orderId\"\r\n\r\n"));
  std::vector<std::unique_ptr<Connection>> json;
  for (int i = 0; i < 20; ++i) {
    json.push_back(std::make_unique<Connection>(server.port(), 30000));
    ASSERT_TRUE(json.back()->send_all(json_post_head("/api/tasks/t/cancel", "Content-Length: 1000\r\n")));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      upload.send_all("o");
      for (auto& c : json) c->send_all(" ");
      std::this_thread::sleep_for(300ms);
    }
  });

  ASSERT_TRUE(test::eventually([&] { return uploads_in_progress(server) == 1; }));
  Connection refused(server.port(), 30000);
  ASSERT_TRUE(refused.send_all(upload_request("p2", "jpeg")));
  EXPECT_EQ(refused.read_answer(), 429);
  EXPECT_EQ(refused.body(), "上传并发已满，请稍后重试");

  // The rule closes the trickling upload, and its permit comes back.
  EXPECT_TRUE(test::eventually([&] { return uploads_in_progress(server) == 0; }, 20s));
  trickling = false;
  trickle.join();
  EXPECT_TRUE(upload.closed_by_server());
  for (auto& c : json) EXPECT_TRUE(c->closed_by_server());

  Connection next(server.port(), 30000);
  ASSERT_TRUE(next.send_all(upload_request("p3", "jpeg")));
  EXPECT_EQ(next.read_answer(), 200);
}

// An upload of nothing but fields: its form ends at 1,000 parts, however
// much more the body announces, and its permit comes back.
TEST(HostileClients, AnUploadOfFieldsAloneEndsAtTheFormsLimit) {
  test::TempDir photos;
  ServerProcess server(test::seeded_config(photo_directory(photos.path()), "",
                                           R"(,"concurrency":{"maxUploadConcurrency":1})"));
  server.start();
  std::string fields;
  for (int i = 0; i < 1001; ++i) fields += form_field("f" + std::to_string(i), "v");
  Connection c(server.port(), static_cast<int>(test::scaled(10s).count()));
  ASSERT_TRUE(c.send_all(upload_head(1073741824) + fields));
  EXPECT_EQ(c.read_answer(), 400);
  EXPECT_EQ(c.body(), "缺少上传文件");
  EXPECT_TRUE(test::eventually([&] { return uploads_in_progress(server) == 0; }));
}

// Five thousand requests, each with a fresh client id and headers of some
// kilobytes: the registry keeps 1,024 clients with texts of at most 256
// bytes, and memory, the client list and the log stay small.
TEST(HostileClients, FreshClientIdsKeepMemoryTheListAndTheLogBounded) {
  ServerProcess server(test::seeded_config());
  server.start();
  const pid_t pid = server.pid();
  ASSERT_EQ(server.get("/api/health").status, 200);
  const long rest_kb = usage_of(pid).rss_kb;

  constexpr int kThreads = 8;
  constexpr int kEach = 625;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      Connection c(server.port(), 30000);
      for (int i = 0; i < kEach; ++i) {
        std::string id = "client-" + std::to_string(t * kEach + i) + "-";
        id.resize(3900, 'i');
        std::string request = "GET /api/health HTTP/1.1\r\nHost: h\r\nx-client-id: " + id +
                              "\r\nx-client-name: " + std::string(3900, 'n') +
                              "\r\nx-client-user: " + std::string(3900, 'u') +
                              "\r\nx-client-version: " + std::string(3900, 'v') + "\r\n\r\n";
        if (!c.send_all(request) || c.read_answer() != 200) return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kThreads * kEach);

  auto list = server.get("/api/clients");
  ASSERT_EQ(list.status, 200);
  EXPECT_LT(list.body.size(), 2u * 1024 * 1024);
  auto clients_seen = nlohmann::json::parse(list.body);
  EXPECT_EQ(clients_seen.size(), 1024u);
  std::size_t longest_id = 0;
  std::set<std::string> names;
  for (const auto& view : clients_seen) {
    longest_id = std::max(longest_id, view["clientId"].get<std::string>().size());
    names.insert(view["clientName"].get<std::string>());
  }
  EXPECT_EQ(longest_id, 256u);
  EXPECT_EQ(names, std::set<std::string>{std::string(256, 'n')});

  std::uintmax_t log_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.data_dir() / "logs")) {
    if (entry.path().filename().string().starts_with("ruk-photo-service-")) log_bytes += entry.file_size();
  }
  EXPECT_LT(log_bytes, 4u * 1024 * 1024);
  std::printf("fresh client ids: rss %ld kB at rest, %ld kB after; %zu bytes of service log\n",
              rest_kb, usage_of(pid).rss_kb, static_cast<std::size_t>(log_bytes));
  if (test::kExactMemory) {
    const long grown_kb = usage_of(pid).rss_kb - rest_kb;
    EXPECT_LT(grown_kb, 32 * 1024) << "from " << rest_kb << " kB";
  }
}

// A photo id with a line feed once made the variant log show a line of the
// client's own, with a time of its choosing.
TEST(HostileClients, APhotoIdCannotForgeALogLine) {
  test::TempDir photos;
  ServerProcess server(test::seeded_config(photo_directory(photos.path())));
  server.start();
  Connection c(server.port(), 30000);
  ASSERT_TRUE(c.send_all(upload_request("p1\n2001-01-01 00:00:00 伪造的一行", "no image", true)));
  ASSERT_EQ(c.read_answer(), 200);
  ASSERT_TRUE(server.wait_for_log("variant", "photo_id=p1 2001-01-01 00:00:00 伪造的一行: "));

  auto logs = server.get("/api/logs?kind=variant");
  ASSERT_EQ(logs.status, 200);
  auto items = nlohmann::json::parse(logs.body)["items"];
  ASSERT_EQ(items.size(), 1u) << logs.body;
  EXPECT_NE(items[0]["time"], "2001-01-01 00:00:00");
  EXPECT_TRUE(items[0]["message"].get<std::string>().starts_with(
      "生成变体异常 photo_id=p1 2001-01-01 00:00:00 伪造的一行: "))
      << items[0]["message"];
}

}  // namespace
}  // namespace ruk
