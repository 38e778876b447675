// What requests without the access token can write into the logs: a flood
// of new client ids, as any machine on the studio's network can send,
// against the real program.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

std::uintmax_t log_bytes(const test::ServerProcess& server) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(server.data_dir() / "logs", ec)) {
    bytes += entry.file_size(ec);
  }
  return bytes;
}

TEST(LogGrowth, ThirtyThousandNewClientsInTenSecondsAddAtMostAMebibyte) {
  test::ServerProcess server(test::seeded_config("[]", "tok"));
  server.start();
  ASSERT_EQ(server.get("/api/health", false, {"-H", "Authorization: Bearer tok"}).status, 200);
  ASSERT_TRUE(server.wait_for_log("service", "启动步骤: 临时资源清理线程已启动"));
  const std::uintmax_t before = log_bytes(server);

  // Each with an id of a new client, none with the token: about ten seconds
  // here, longer where the program runs slower (the sanitizers, a loaded
  // machine), which only lets more lines through.
  constexpr int kThreads = 8;
  constexpr int kEach = 3750;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + test::scaled(60s);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      test::Connection c(server.port(), 30000);
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < end; ++i) {
        const std::string request = "GET /api/config/public HTTP/1.1\r\nHost: h\r\nx-client-id: " +
                                    std::string(36, 'c') + "-" + std::to_string(t * kEach + i) + "\r\n\r\n";
        if (!c.send_all(request) || c.read_answer() != 401) return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(answered.load(), kThreads * kEach);
  const std::uintmax_t grown = log_bytes(server) - before;
  EXPECT_LE(grown, 1u << 20) << grown << " bytes";

  // The lines left out are counted in the next line of a new client.
  int next = 0;
  EXPECT_TRUE(test::eventually([&] {
    server.get("/api/health", false, {"-H", "x-client-id: after-" + std::to_string(next++)});
    return server.log_text("service").find("客户端连接日志过于频繁，已略去 ") != std::string::npos;
  }));
  std::printf("%d requests of new clients in %lld ms: %ju bytes of log\n", answered.load(),
              static_cast<long long>(took.count()), grown);
}

}  // namespace
}  // namespace ruk
