// What requests without the access token can write into the logs: a flood
// of new client ids, as any machine on the studio's network can send,
// against the real program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/scoped_mount.hpp"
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

// The day's service log on a disk of its own that fills up: a line the disk
// takes only in part, cut inside a character, would leave the file no UTF-8,
// and the log reader passes over such a file whole, for the rest of the day.
TEST(LogGrowth, TheDaysLinesAreListedAgainOnceAFullDiskHasRoomAgain) {
  if (!test::private_mount_namespace()) GTEST_SKIP() << "a private mount namespace needs root";
  test::ServerProcess server(test::seeded_config());
  const auto logs = server.data_dir() / "logs";
  test::ScopedMount disk;
  ASSERT_TRUE(disk.tmpfs(logs, "64k"));
  server.start();
  ASSERT_TRUE(server.wait_for_log("service", "启动步骤: 临时资源清理线程已启动"));
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("ruk-photo-service-")) file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  auto size = [&] { return static_cast<std::size_t>(std::filesystem::file_size(file)); };
  // Each new client logs "客户端开始连接... -> (127.0.0.1)" and then
  // "客户端连接OK -> <name> (127.0.0.1)"; the name, percent-encoded, is ours.
  int clients = 0;
  auto new_client = [&](const std::string& encoded_name) {
    return server
        .get("/api/config/public", false,
             {"-H", "x-client-id: disk-" + std::to_string(clients++), "-H",
              "x-client-name: " + encoded_name})
        .status;
  };
  auto grow_by_a_client = [&](std::size_t name_bytes) {
    const std::size_t before = size();
    ASSERT_EQ(new_client(std::string(name_bytes, 'n')), 200);
    ASSERT_TRUE(test::eventually([&] { return size() > before; }));
  };
  // The room left in the page the file ends in: lines that fit there are
  // still taken whole once the disk is full, and the first that does not is
  // taken up to the page's end.
  auto room = [&] { return 4096 - size() % 4096; };
  while (room() == 4096 || room() < 600) grow_by_a_client(256);
  {
    const auto filler = logs / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  while (room() > 340) grow_by_a_client(std::clamp<std::size_t>(room() - 314, 1, 256));
  // The next client's first line (60 bytes) fits; its second, whose name
  // begins 101 bytes into the room, is cut at the page's end inside one of
  // the name's three-byte characters.
  const std::size_t left = room();
  ASSERT_GE(left, 110u);
  std::size_t pad = 0;
  while ((left - 101 - pad) % 3 != 1) ++pad;
  std::string name(pad, 'x');
  for (int i = 0; i < 84; ++i) name += "%E5%9B%BE";  // 图
  const std::size_t before = size();
  ASSERT_EQ(new_client(name), 200);
  const std::string text = test::slurp(file);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.size(), before + 60) << "only the line that fitted";

  // Room again: the next lines go in, and the day's lines are listed.
  std::filesystem::remove(logs / "filler");
  ASSERT_EQ(new_client("after-space"), 200);
  ASSERT_TRUE(server.wait_for_log("service", "客户端连接OK -> after-space (127.0.0.1)"));
  auto listed = server.get("/api/logs?kind=service&limit=5000");
  ASSERT_EQ(listed.status, 200);
  auto doc = nlohmann::json::parse(listed.body);
  std::vector<std::string> messages;
  for (const auto& item : doc["items"]) messages.push_back(item["message"].get<std::string>());
  EXPECT_NE(std::ranges::find(messages, "客户端连接OK -> after-space (127.0.0.1)"), messages.end())
      << messages.size() << " lines listed";
  EXPECT_TRUE(std::ranges::any_of(
      messages, [](const std::string& m) { return m.starts_with("HTTP 服务启动: "); }));
}

}  // namespace
}  // namespace ruk
