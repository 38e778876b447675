// Answers their clients never read, asked for by the thousand on HTTP/2
// connections that grant a byte of window now and then, from four addresses
// without a token (the defaults): the client list of a full registry, and
// downloads of an original. The program's memory stays bounded, health and
// well-behaved clients elsewhere are answered all the while, and once the
// held downloads have fallen below the minimum rate for a window a
// well-behaved download is served again.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/raw_http2.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace h2 = test::h2;

constexpr int kAddresses = 4;
constexpr std::uint32_t kFirstAddress = INADDR_LOOPBACK + 2;  // 127.0.0.2 to .5
constexpr std::uint32_t kElsewhere = INADDR_LOOPBACK + 9;

long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Connections from four addresses, each asking `streams` times for `path`
// with no window for any answer; a thread gives every stream one byte of
// window each second until stop() or the connection's end.
class UnreadAnswers {
 public:
  UnreadAnswers(std::uint16_t port, int connections, int streams, const std::string& path) {
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<test::Connection>(port, 2000, kFirstAddress + i % kAddresses);
      std::string hello =
          h2::preface() + h2::settings({{h2::kInitialWindowSize, 0}}) + h2::settings_ack();
      for (int s = 0; s < streams; ++s) hello += h2::request(1 + 2 * s, "GET", path, {}, true);
      ok_ = ok_ && c->ok() && c->send_all(hello);
      connections_.push_back(std::move(c));
    }
    trickle_ = std::thread([this, streams] {
      std::string bytes;
      for (int s = 0; s < streams; ++s) bytes += h2::window_update(1 + 2 * s, 1);
      while (!stopped_) {
        for (auto& c : connections_) {
          if (c->ok()) c->send_all(bytes);
        }
        for (int i = 0; i < 10 && !stopped_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~UnreadAnswers() { stop(); }

  bool ok() const { return ok_; }
  // Ends the flood, from any thread: the program sees every connection end.
  void stop() {
    std::call_once(stop_once_, [this] {
      stopped_ = true;
      trickle_.join();
      for (auto& c : connections_) ::shutdown(c->fd(), SHUT_RDWR);
    });
  }

 private:
  std::vector<std::unique_ptr<test::Connection>> connections_;
  std::atomic<bool> stopped_{false};
  std::once_flag stop_once_;
  bool ok_ = true;
  std::thread trickle_;
};

// Health on a new connection from another address: how long it took (an
// hour when it did not come).
Clock::duration health_from_elsewhere(std::uint16_t port) {
  auto asked = Clock::now();
  test::Connection c(port, 5000, kElsewhere);
  if (!c.ok() || !c.send_all("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n") ||
      c.read_answer() != 200) {
    return 1h;
  }
  return Clock::now() - asked;
}

// 1,024 clients, each with texts of the longest kept: a client list of
// some 1.5 MB.
void fill_the_registry(const test::ServerProcess& server) {
  constexpr int kThreads = 8;
  constexpr int kEach = 130;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      test::Connection c(server.port(), 30000);
      for (int i = 0; i < kEach; ++i) {
        std::string id = "client-" + std::to_string(t * kEach + i) + "-";
        id.resize(300, 'i');
        std::string request = "GET /api/" + std::string(300, 'p') +
                              " HTTP/1.1\r\nHost: h\r\nx-client-id: " + id +
                              "\r\nx-client-name: " + std::string(300, 'n') +
                              "\r\nx-client-user: " + std::string(300, 'u') +
                              "\r\nx-client-version: " + std::string(300, 'v') + "\r\n\r\n";
        if (!c.send_all(request) || c.read_answer() != 404) return;
      }
    });
  }
  for (auto& t : clients) t.join();
}

// 64 connections of 32 requests each for the client list, which nobody
// reads: without a bound, 3 GB of answers held. (Slow tests: the suite's
// name falls under the label's filter.)
TEST(HostileHttp2Readers, ClientListsNobodyReadsHoldAQuarterGibibyteAtMost) {
  test::ServerProcess server(test::seeded_config());
  server.start();
  const pid_t pid = server.pid();
  fill_the_registry(server);
  const auto list = server.get("/api/clients");
  ASSERT_EQ(list.status, 200);
  ASSERT_GT(list.body.size(), 1400u * 1024);
  const std::size_t list_size = list.body.size();
  ASSERT_TRUE(test::eventually([&] { return test::established_connections(pid) == 0; }));
  const long rest_kb = test::usage_of(pid).rss_kb;
  constexpr long kBoundKb = 256 * 1024;

  test::PeakMemory peak(pid);
  UnreadAnswers flood(server.port(), 64, 32, "/api/clients");
  ASSERT_TRUE(flood.ok());
  // Against a program without the bound the flood is stopped as soon as it
  // has crossed it, before it takes the machine's memory.
  test::Sampler guard(10ms, [&] {
    if (peak.peak_kb() - rest_kb > kBoundKb) flood.stop();
  });
  Clock::duration slowest_health{}, slowest_list{};
  int lists = 0;
  test::sample_for(15s, 200ms, [&] {
    slowest_health = std::max(slowest_health, health_from_elsewhere(server.port()));
    // A well-behaved client's list, taken whole, every second.
    if (++lists % 5 == 0) {
      auto asked = Clock::now();
      test::Connection c(server.port(), 10000, kElsewhere + 1);
      bool whole = c.ok() && c.send_all("GET /api/clients HTTP/1.1\r\nHost: h\r\n\r\n") &&
                   c.read_answer() == 200 && c.body().size() > list_size / 2;
      slowest_list = std::max(slowest_list, whole ? Clock::now() - asked : Clock::duration(1h));
    }
  });
  guard.stop();
  const long peak_kb = peak.stop();
  flood.stop();
  std::printf(
      "unread client lists: rss %ld kB at rest, peak %ld kB; health within %ld ms, the "
      "list within %ld ms\n",
      rest_kb, peak_kb, ms(slowest_health), ms(slowest_list));
  if (test::kExactMemory) {
    EXPECT_LE(peak_kb - rest_kb, kBoundKb);
  }
  EXPECT_LT(slowest_health, test::scaled(1s)) << ms(slowest_health) << " ms";
  EXPECT_LT(slowest_list, test::scaled(2s)) << ms(slowest_list) << " ms";
}

// 80 connections of 32 downloads each, which nobody reads, hold every file
// an answer may (an eighth of 4,096): well-behaved downloads are refused
// until the held ones have fallen below the rate (here 1 KiB/s over 3 s
// after 2 s) and are reset.
TEST(HostileHttp2Readers, HeldDownloadsEndAtTheRateAndAWellBehavedDownloadIsServed) {
  test::TempDir photos, scratch;
  test::ServerProcess server(
      test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
                          R"(","current":true,"createdAt":"t"}])"),
      {"RUK_TEST_ANSWER_RATE=2,3,1024"});
  server.set_shell_prelude("ulimit -n 4096");
  server.start();
  // Thumbnail and preview first: the index shows a photo once it is whole.
  for (const char* kind : {"thumb", "preview", "original"}) {
    auto body = scratch.path() / kind;
    const std::string bytes =
        kind == std::string("original") ? std::string(4 * 1024 * 1024, 'x') : "v";
    test::write_text(body, test::form_body("B",
                                           {{"kind", kind},
                                            {"orderId", "O"},
                                            {"orderLineId", "L"},
                                            {"photoId", "p1"},
                                            {"fileName", "a.jpg"},
                                            {"directoryType", "photo"}},
                                           bytes));
    auto uploaded =
        server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                     "--data-binary", "@" + body.string(), server.url("/api/photos/upload")});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  }
  const std::string original = "/api/photos/p1/original";
  const pid_t pid = server.pid();
  auto served_whole = [&] {
    auto answer = server.get(original, true);
    return answer.status == 200 && answer.body.size() == 4u * 1024 * 1024;
  };
  ASSERT_TRUE(served_whole());
  const long rest_files = test::usage_of(pid).open_files;

  Clock::duration slowest{};
  test::Sampler health(200ms,
                       [&] { slowest = std::max(slowest, health_from_elsewhere(server.port())); });
  const auto flooded = Clock::now();
  UnreadAnswers flood(server.port(), 80, 32, original);
  ASSERT_TRUE(flood.ok());
  // The flood holds the files it may.
  ASSERT_TRUE(test::eventually([&] { return test::usage_of(pid).open_files >= rest_files + 500; }));
  // Within 5 s of the rate's first window after its grace.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(flooded + 2s + 3s + 5s - Clock::now());
  const bool served = test::eventually(served_whole, std::max(left, 0ms));
  const auto served_after = Clock::now() - flooded;
  health.stop();
  flood.stop();
  EXPECT_TRUE(served) << "no download within " << ms(served_after) << " ms";
  EXPECT_LT(slowest, test::scaled(1s)) << ms(slowest) << " ms";
  std::printf(
      "held downloads: a download served %ld ms after the flood began; health within "
      "%ld ms\n",
      ms(served_after), ms(slowest));
}

}  // namespace
}  // namespace ruk
