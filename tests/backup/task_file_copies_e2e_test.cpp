// A task file rewritten in place by another program while the real program
// reads it: a copy of a large library's migration history put back over the
// file again and again, as `cp` does (the file truncated, then written), while
// a client asks for the health answer, which reads that file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

// A migration history of `bytes` or a little more in the program's own
// written form: four ended or interrupted tasks (none running, so health
// answers 200), the first three listing many files.
std::string migration_history(std::size_t bytes) {
  const char* statuses[] = {"success", "partial_success", "interrupted", "success"};
  const std::size_t per_task = bytes / 3;
  std::string out = "[";
  for (int t = 0; t < 4; ++t) {
    out += fmt::format(
        "{}\n  {{\n    \"id\": \"m{}\",\n    \"directoryId\": \"d{}\",\n"
        "    \"directoryKind\": \"photo\",\n    \"dirType\": \"photo\",\n"
        "    \"sourcePath\": \"/photos/{}\",\n    \"targetPath\": \"/moved/{}\",\n"
        "    \"taskStatus\": \"{}\",\n",
        t ? "," : "", t, t, t, t, statuses[t]);
    std::string files = "[";
    std::size_t count = 0, failed_count = 0;
    const std::size_t start = out.size();
    while (t < 3 && out.size() + files.size() - start < per_task) {
      const bool failed = t == 1 && count % 50000 == 7;
      failed_count += failed;
      const char* status = failed ? "failed" : (t == 2 && count % 2 ? "waiting" : "success");
      files += fmt::format(
          "{}\n      {{\n        \"sourcePath\": \"/photos/{}/O{}_L_1/{}.jpg\",\n"
          "        \"targetPath\": \"/moved/{}/O{}_L_1/{}.jpg\",\n"
          "        \"tempPath\": \"/moved/{}/O{}_L_1/{}.jpg.ruk-backup-tmp\",\n"
          "        \"fileSize\": 2048,\n        \"mtime\": \"1714528800\",\n"
          "        \"md5\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
          "        \"status\": \"{}\",\n        \"message\": {}\n      }}",
          count ? "," : "", t, count % 10, count, t, count % 10, count, t, count % 10, count,
          status, failed ? "\"迁移文件校验失败\"" : "null");
      ++count;
    }
    files += count ? "\n    ]" : "]";
    out += fmt::format(
        "    \"totalCount\": {},\n    \"successCount\": {},\n    \"failCount\": {},\n"
        "    \"currentFileName\": null,\n    \"startedAt\": \"2024-05-0{} 03:00:00\",\n"
        "    \"finishedAt\": {},\n    \"interruptedAt\": {},\n    \"message\": \"{}\",\n"
        "    \"files\": {}\n  }}",
        count, t == 2 ? count / 2 : count - failed_count, failed_count, t + 1,
        t == 2 ? "null" : "\"2024-05-01 04:00:00\"", t == 2 ? "\"2024-05-03 04:00:00\"" : "null",
        t == 1 ? "迁移失败，部分文件未完成" : (t == 2 ? "迁移中断，点击继续迁移" : "迁移完成"),
        files);
  }
  return out + "\n]";
}

// Puts `text` over the file the way `cp` does: the file is opened with
// O_TRUNC, then written in pieces.
void copy_over(const std::filesystem::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, std::min<std::size_t>(text.size() - at, 128 << 10));
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Every 0.3 s for a minute the 55 MB migration history is copied over
// itself in place while health is asked without pause: the program lives,
// each answer is 200 or the 500 of a task file that could not be read or
// parsed, its memory never holds a copy of the file, and once the copying
// stops health answers 200.
TEST(TaskFileCopiedOver, HealthLivesThroughALargeHistoryCopiedOverItselfAgainAndAgain) {
  ServerProcess server(test::seeded_config());
  const std::string history = migration_history(55 << 20);
  const auto file = server.data_dir() / "data" / "migration-tasks.json";
  std::filesystem::create_directories(file.parent_path());
  copy_over(file, history);
  server.start();
  ASSERT_TRUE(test::eventually([&] { return server.get("/api/health").status == 200; }, 30s));
  const pid_t pid = server.pid();
  const long rest_kb = test::usage_of(pid).rss_kb;

  std::atomic<bool> copying{true};
  std::atomic<bool> program_ended{false};
  test::PeakMemory memory(pid, 10ms);
  int copies = 0;
  std::thread copier([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (auto next = std::chrono::steady_clock::now(); next < end && !program_ended;
         next += 300ms) {
      std::this_thread::sleep_until(next);  // the copies' pace
      copy_over(file, history);
      ++copies;
    }
    copying = false;
  });

  std::map<std::string, int> answers;  // "status body" (body cut short) to count
  std::vector<std::string> unexpected;
  while (copying && !program_ended) {
    auto health = server.get("/api/health");
    const bool fine = health.status == 200 ||
                      (health.status == 500 && (health.body.starts_with("读取数据失败: ") ||
                                                health.body.starts_with("解析数据失败: ")));
    std::string seen = std::to_string(health.status) + " " + health.body.substr(0, 80);
    ++answers[health.status == 200 ? "200" : seen];
    if (!fine && unexpected.size() < 5) unexpected.push_back(seen);
    program_ended = !fine && !server.running();
  }
  copier.join();
  const long peak_kb = memory.stop();

  for (const auto& [answer, count] : answers) std::printf("%6d x %s\n", count, answer.c_str());
  std::printf("%d copies; memory %ld kB at rest, %ld kB at most\n", copies, rest_kb, peak_kb);
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  ASSERT_TRUE(!program_ended && server.running())
      << "the program ended while the file was copied over";
  EXPECT_TRUE(test::eventually([&] { return server.get("/api/health").status == 200; }, 20s));
  if (test::kExactMemory) {
    // A whole copy of the file would be 55 MB; the reader holds well under
    // a megabyte of it on each of the threads that read it.
    EXPECT_LT(peak_kb - rest_kb, 20 * 1024) << "from " << rest_kb << " kB to " << peak_kb << " kB";
  }
}

}  // namespace
}  // namespace ruk
