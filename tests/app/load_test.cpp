// Many keep-alive clients and a few slow ones against the real program on
// loopback. RUK_LOAD_SECONDS sets how long the load lasts (a short run by
// default; a minute for the full run).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/server_process.hpp"
#include "core/json/record.hpp"
#include "photos/photo_meta.hpp"

namespace ruk {
namespace {

using Clock = std::chrono::steady_clock;
using test::blocking_pool_threads;
using test::Connection;
using test::established_connections;
using test::ProcessUsage;
using test::usage_of;

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: load\r\nx-client-id: load\r\n\r\n";
}

std::string upload_request(const std::string& photo_id, const std::string& kind, std::size_t size) {
  std::string body;
  for (auto [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"kind", kind},
                                                        {"orderId", "LOAD"},
                                                        {"orderLineId", "L"},
                                                        {"photoId", photo_id},
                                                        {"fileName", photo_id + ".nef"},
                                                        {"directoryType", "photo"}}) {
    body += "--B\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
          std::string(size, 'x') + "\r\n--B--\r\n";
  return "POST /api/photos/upload HTTP/1.1\r\nHost: load\r\nContent-Type: multipart/form-data; "
         "boundary=B\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Under the address sanitizer everything runs several times slower: less
// load and more patience, the same checks.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kClients = 50;
constexpr int kProbeTimeoutMs = 15000;
#else
constexpr int kClients = 200;
constexpr int kProbeTimeoutMs = 3000;
#endif

std::vector<std::string> server_env() {
  if (const char* t = std::getenv("RUK_LOAD_TUNABLES")) return {std::string("GLIBC_TUNABLES=") + t};
  return {};
}

TEST(Load, KeepsAnsweringUnderLoadAndReturnsToRest) {
  const char* configured = std::getenv("RUK_LOAD_SECONDS");
  const int seconds = configured ? std::atoi(configured) : 4;
  test::TempDir photos;
  test::ServerProcess server(
      test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
                              R"(","current":true,"createdAt":"t"}])",
                          "", R"(,"concurrency":{"maxUploadConcurrency":32})"),
      server_env());
  std::vector<PhotoMeta> seeded;
  for (int i = 0; i < 50; ++i) {
    PhotoMeta p;
    p.photoId = "t" + std::to_string(i);
    p.orderId = "O";
    p.orderLineId = "L";
    p.thumbPath = (photos.path() / "thumbs" / (p.photoId + ".jpg")).string();
    test::write_text(p.thumbPath, std::string(30 * 1024, static_cast<char>(i)));
    seeded.push_back(p);
  }
  test::write_text(server.data_dir() / "data" / "photos.json", json::to_pretty(seeded));
  server.start();

  // The resting level: after a few requests of each kind.
  {
    Connection warm(server.port(), 5000);
    for (int i = 0; i < 20; ++i) {
      warm.send_all(get_request("/api/photos/t" + std::to_string(i) + "/thumb"));
      ASSERT_EQ(warm.read_answer(), 200);
    }
    warm.send_all(upload_request("warm", "original", 1024));
    ASSERT_EQ(warm.read_answer(), 200);
  }
  const pid_t pid = server.pid();
  ASSERT_TRUE(test::eventually([&] { return established_connections(pid) == 0; }));
  const ProcessUsage rest = usage_of(pid);

  // One spell of load; returns the usage once the server has settled again.
  auto spell = [&](int round) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> answered{0}, failed{0}, slow_sent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto conn = std::make_unique<Connection>(server.port(), 30000);
        for (int n = 0; Clock::now() < deadline; ++n) {
          // An answer given before its request body was read closes the connection.
          if (conn->closing()) conn = std::make_unique<Connection>(server.port(), 30000);
          if (!conn->ok()) {
            ++failed;
            std::fprintf(stderr, "client %d: no connection\n", c);
            return;
          }
          std::string request;
          int expect = 200;
          switch ((c + n) % 4) {
            case 0:
              request = get_request("/api/health");
              break;
            case 1:
              request = get_request("/api/photos/orders/O/lines/L/manifest");
              break;
            case 2:
              request = get_request("/api/photos/t" + std::to_string((c * 7 + n) % 50) + "/thumb");
              break;
            default: {
              static const char* kinds[] = {"thumb", "preview", "original"};
              // A bounded set of photos, so that the index itself does not grow.
              request = upload_request("u" + std::to_string(c % 20), kinds[(n / 4) % 3], 64 * 1024);
              expect = 0;  // 200, or 429 when every permit is taken
            }
          }
          if (!conn->send_all(request)) {
            ++failed;
            std::fprintf(stderr, "client %d request %d: send failed\n", c, n);
            return;
          }
          int status = conn->read_answer();
          if (status == expect || (expect == 0 && (status == 200 || status == 429))) {
            ++answered;
          } else {
            ++failed;
            std::fprintf(stderr, "client %d request %d (%d): status %d\n", c, n, (c + n) % 4,
                         status);
            return;
          }
        }
      });
    }
    // Slow clients: heads and bodies a byte at a time.
    for (int s = 0; s < 20; ++s) {
      clients.emplace_back([&, s] {
        Connection conn(server.port(), 30000);
        std::string request = s % 2 == 0
                                  ? get_request("/api/health")
                                  : upload_request("slow" + std::to_string(s), "thumb", 2048);
        for (char ch : request) {
          if (Clock::now() >= deadline || !conn.send_all(std::string_view(&ch, 1))) return;
          ++slow_sent;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        conn.read_answer();
      });
    }
    // Meanwhile a separate client must always get its answer quickly.
    int probe_failures = 0, probes = 0;
    while (Clock::now() < deadline) {
      Connection probe(server.port(), kProbeTimeoutMs);
      ++probes;
      if (!probe.send_all(get_request("/api/health")) || probe.read_answer() != 200)
        ++probe_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto& t : clients) t.join();

    EXPECT_EQ(probe_failures, 0) << "of " << probes << " probes";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(answered.load(), 200);
    EXPECT_GT(slow_sent.load(), 100);

    // Back to rest: every connection closed, memory near its earlier level once
    // the pool's idle threads have gone.
    EXPECT_TRUE(test::eventually(
        [&] {
          return established_connections(pid) == 0 && blocking_pool_threads(pid) == 0 &&
                 usage_of(pid).open_files <= rest.open_files + 2;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)));
    const ProcessUsage after = usage_of(pid);
    EXPECT_LE(after.open_files, rest.open_files + 2) << "resting at " << rest.open_files;
    std::printf(
        "load round %d: %ld answers, %d probes; rss %ld -> %ld kB; files %ld -> %ld; threads %ld "
        "-> %ld\n",
        round, answered.load(), probes, rest.rss_kb, after.rss_kb, rest.open_files,
        after.open_files, rest.threads, after.threads);
    return after;
  };
  // The allocator keeps some of what a busy spell freed; a second spell must
  // not add to it, and neither may keep files open.
  ProcessUsage first = spell(1);
  ProcessUsage second = spell(2);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds freed memory in quarantine on purpose.
  (void)first;
  (void)second;
#else
  EXPECT_LE(first.rss_kb, rest.rss_kb + 64 * 1024) << "resting at " << rest.rss_kb << " kB";
  EXPECT_LE(second.rss_kb, first.rss_kb + 8 * 1024)
      << "after the first spell " << first.rss_kb << " kB";
#endif
  EXPECT_EQ(server.get("/api/health").status, 200);
}

}  // namespace
}  // namespace ruk
