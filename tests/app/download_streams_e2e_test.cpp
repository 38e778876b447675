// HTTP/2 downloads that their client never reads, opened by the hundred on
// connections from one address without a token (the defaults): the program
// keeps its descriptors and its memory for everyone else, and health from
// another address is answered within a second all the while.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/raw_http2.hpp"
#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 128;
constexpr long kFileLimit = 4096;

// One connection's worth of requests for the photo's original, opened and
// then left alone: nothing read, no window given beyond `window`.
std::unique_ptr<test::Connection> unread_downloads(std::uint16_t port, const std::string& path,
                                                   std::uint32_t window) {
  auto c = std::make_unique<test::Connection>(port, 2000);
  std::string hello = test::h2::preface() +
                      test::h2::settings({{test::h2::kInitialWindowSize, window}}) +
                      test::h2::settings_ack();
  for (int i = 0; i < kStreams; ++i) hello += test::h2::request(1 + 2 * i, "GET", path, {}, true);
  if (!c->ok() || !c->send_all(hello)) return nullptr;
  return c;
}

// Health from 127.0.0.2 on a new connection: how long it took (an hour when
// it did not come).
Clock::duration health_from_elsewhere(std::uint16_t port) {
  auto asked = Clock::now();
  test::Connection c(port, 5000, INADDR_LOOPBACK + 1);
  if (!c.ok() || !c.send_all("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n") || c.read_answer() != 200) {
    return 1h;
  }
  return Clock::now() - asked;
}

long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(DownloadStreamFloods, StreamsNobodyReadsHoldNeitherTheDescriptorsNorTheMemory) {
  test::TempDir photos, scratch;
  test::ServerProcess server(test::seeded_config(
      R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
      R"(","current":true,"createdAt":"t"}])"));
  // A soft and hard limit of 4,096 open files, as many desktops have.
  server.set_shell_prelude("ulimit -n " + std::to_string(kFileLimit));
  server.start();
  // Thumbnail and preview first: the index shows a photo once it is whole.
  for (const char* kind : {"thumb", "preview", "original"}) {
    auto body = scratch.path() / kind;
    const std::string bytes = kind == std::string("original") ? std::string(4 * 1024 * 1024, 'x') : "v";
    test::write_text(body, test::form_body("B", {{"kind", kind}, {"orderId", "O"}, {"orderLineId", "L"},
                                                 {"photoId", "p1"}, {"fileName", "a.jpg"},
                                                 {"directoryType", "photo"}},
                                           bytes));
    auto uploaded = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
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

  // 30 connections of 128 downloads each: without a bound, 3,840 files open.
  {
    std::vector<std::unique_ptr<test::Connection>> flood;
    for (int i = 0; i < 30; ++i) {
      auto c = unread_downloads(server.port(), original, 65535);
      ASSERT_NE(c, nullptr);
      flood.push_back(std::move(c));
    }
    long most_files = 0;
    Clock::duration slowest{};
    test::sample_for(8s, 100ms, [&] {
      most_files = std::max(most_files, test::usage_of(pid).open_files);
      slowest = std::max(slowest, health_from_elsewhere(server.port()));
    });
    EXPECT_LT(most_files, kFileLimit * 3 / 4);
    EXPECT_LT(slowest, test::scaled(1s)) << ms(slowest) << " ms";
  }

  // 40 connections whose streams have one byte of window each.
  const long rest_kb = test::usage_of(pid).rss_kb;
  {
    std::vector<std::unique_ptr<test::Connection>> flood;
    for (int i = 0; i < 40; ++i) {
      auto c = unread_downloads(server.port(), original, 1);
      ASSERT_NE(c, nullptr);
      flood.push_back(std::move(c));
    }
    long most_kb = rest_kb;
    Clock::duration slowest{};
    test::sample_for(8s, 100ms, [&] {
      most_kb = std::max(most_kb, test::usage_of(pid).rss_kb);
      slowest = std::max(slowest, health_from_elsewhere(server.port()));
    });
    if (test::kExactMemory) {
      EXPECT_LE(most_kb - rest_kb, 128 * 1024);
    }
    EXPECT_LT(slowest, test::scaled(1s)) << ms(slowest) << " ms";
  }

  // Once they are gone, downloads are served whole again.
  EXPECT_TRUE(test::eventually(served_whole));
}

}  // namespace
}  // namespace ruk
