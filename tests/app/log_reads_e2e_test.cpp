// Many reads of a day's log at its cap at once, as any machine on the
// studio's network can ask for them (the logs route needs no token by
// default), against the real program.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

TEST(LogReadFlood, SixtyFourReadsOfA64MiBLogHoldLittleAndListTheNewestLines) {
  test::ServerProcess server(test::seeded_config());
  // The day's service log at its cap: client lines, times ascending, eleven
  // lines a second.
  const auto file = server.data_dir() / "logs" / "ruk-photo-service-2024-05-06.log";
  std::filesystem::create_directories(file.parent_path());
  std::vector<std::string> newest;  // the last 1000 messages
  {
    std::ofstream out(file, std::ios::binary);
    std::size_t size = 0;
    std::string line;
    for (int i = 0; size < (std::size_t{64} << 20); ++i) {
      char time[32];
      const int s = i / 11;
      std::snprintf(time, sizeof time, "2024-05-06 %02d:%02d:%02d ", s / 3600 % 24, s / 60 % 60,
                    s % 60);
      std::string message = "客户端连接OK -> 前台电脑" + std::to_string(i) + " (192.168.1." +
                            std::to_string(i % 250) + ")";
      line = time + message + "\n";
      out << line;
      size += line.size();
      newest.push_back(std::move(message));
      if (newest.size() > 2000) newest.erase(newest.begin(), newest.begin() + 1000);
    }
  }
  newest.erase(newest.begin(), newest.end() - 1000);
  server.start();
  const pid_t pid = server.pid();
  const long rest_kb = test::usage_of(pid).rss_kb;

  // The program's memory is watched as the reads go on; past the bound the
  // program is ended at once, since a program that reads every file whole
  // would go on to take gigabytes.
  const long bound_kb = test::kExactMemory ? 256 * 1024 : 1024 * 1024;
  std::atomic<long> peak_kb{rest_kb};
  std::atomic<bool> crossed{false};
  test::Sampler watch(10ms, [&] {
    const long kb = test::usage_of(pid).rss_kb;
    peak_kb = std::max(peak_kb.load(), kb);
    if (kb - rest_kb > bound_kb && !crossed.exchange(true)) ::kill(pid, SIGKILL);
  });

  constexpr int kReads = 64;
  std::vector<std::unique_ptr<test::Connection>> readers;
  for (int i = 0; i < kReads; ++i) {
    auto c = std::make_unique<test::Connection>(server.port(),
                                                static_cast<int>(test::scaled(120s).count()));
    ASSERT_TRUE(c->ok()) << i;
    readers.push_back(std::move(c));
  }
  for (auto& c : readers) {
    ASSERT_TRUE(
        c->send_all("GET /api/logs?date=2024-05-06&kind=service HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  int answered = 0;
  std::string first_wrong;
  for (auto& c : readers) {
    if (c->read_answer() != 200) continue;
    ++answered;
    auto doc = nlohmann::json::parse(c->body(), nullptr, false);
    std::vector<std::string> messages;
    if (doc.is_object()) {
      for (const auto& item : doc["items"]) messages.push_back(item["message"].get<std::string>());
    }
    if (messages != newest && first_wrong.empty()) first_wrong = c->body().substr(0, 300);
  }
  watch.stop();
  EXPECT_FALSE(crossed.load()) << "the program passed +" << bound_kb / 1024 << " MiB and was ended";
  EXPECT_LE(peak_kb - rest_kb, bound_kb);
  EXPECT_EQ(answered, kReads);
  EXPECT_TRUE(first_wrong.empty()) << first_wrong;
  std::printf("%d reads of a 64 MiB log at once: peak +%ld MiB\n", kReads,
              (peak_kb - rest_kb) / 1024);
}

}  // namespace
}  // namespace ruk
