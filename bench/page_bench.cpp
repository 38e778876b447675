// The settings window under load: with task files of 50,000 file items and
// the page's polls running, how long the window's main loop is ever held up,
// and how long one command takes through the page's bridge. Drives the real
// program through WebKitWebDriver; run under xvfb-run and dbus-run-session
// (bench/page_bench.sh).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_program.hpp"
#include "support/eventually.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
namespace test = ruk::test;

namespace {

constexpr int kItems = 50'000;

json file_items(const std::string& from, const std::string& to) {
  json files = json::array();
  for (int i = 0; i < kItems; ++i) {
    const std::string name = "/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
    files.push_back({{"sourcePath", from + name}, {"targetPath", to + name},
                     {"tempPath", to + name + ".ruk-backup-tmp"}, {"fileSize", 4'000'000},
                     {"mtime", "2024-05-01 09:00:00"}, {"md5", "0123456789abcdef0123456789abcdef"},
                     {"status", "success"}, {"message", nullptr}});
  }
  return files;
}

void seed_tasks(const std::filesystem::path& data) {
  json backup = {{"id", "b-50k"}, {"taskType", "backup"}, {"taskStatus", "success"},
                 {"backupTypes", {"photo"}}, {"totalCount", kItems}, {"successCount", kItems},
                 {"failCount", 0}, {"skippedCount", 0}, {"currentFileName", nullptr},
                 {"startedAt", "2024-05-01 12:00:00"}, {"finishedAt", "2024-05-01 13:00:00"},
                 {"interruptedAt", nullptr}, {"message", "备份完成"},
                 {"files", file_items("/srv/photos", "/srv/backup")}};
  json migration = {{"id", "m-50k"}, {"directoryId", "gone"}, {"directoryKind", "photo"},
                    {"dirType", "photo"}, {"sourcePath", "/srv/old"}, {"targetPath", "/srv/new"},
                    {"taskStatus", "success"}, {"totalCount", kItems}, {"successCount", kItems},
                    {"failCount", 0}, {"currentFileName", nullptr},
                    {"startedAt", "2024-05-01 14:00:00"}, {"finishedAt", "2024-05-01 15:00:00"},
                    {"interruptedAt", nullptr}, {"message", "迁移完成"},
                    {"files", file_items("/srv/old", "/srv/new")}};
  test::write_text(data / "backup-tasks.json", json::array({backup}).dump());
  test::write_text(data / "migration-tasks.json", json::array({migration}).dump());
}

// The longest main-loop gap in ms the program has written since the last
// reset, once a write after `since` is there.
double longest_gap_ms(const std::filesystem::path& file) {
  std::string text = test::slurp(file);
  auto at = text.find("longest_gap_us ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + 15)) / 1000.0;
}

void reset_gaps(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  test::write_text(file.string() + ".reset", "");
  test::eventually([&] { return !std::filesystem::exists(file.string() + ".reset") &&
                                std::filesystem::exists(file); },
                   10s);
}

// Holds a tab for `seconds`, the page's polls running, and reports the
// longest gap of the main loop in that time.
double phase(test::WebDriverSession& session, const std::filesystem::path& gaps,
             const std::string& tab, int seconds) {
  session.execute("document.querySelector(`[data-tab='${arguments[0]}']`).click();",
                  json::array({tab}));
  reset_gaps(gaps);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // a measuring window, not a wait
  std::filesystem::remove(gaps);
  test::eventually([&] { return std::filesystem::exists(gaps); }, 10s);
  return longest_gap_ms(gaps);
}

struct RoundTrips {
  double mean = 0, median = 0, p95 = 0, longest = 0;
};

RoundTrips round_trips(test::WebDriverSession& session, const std::string& command, int count) {
  auto times = session.execute_async(
      "const [command, count, done] = arguments;"
      "(async () => {"
      "  const times = [];"
      "  const first = performance.now();"
      "  for (let i = 0; i < count; ++i) {"
      "    const start = performance.now();"
      "    await window.webkit.messageHandlers.ruk.postMessage(JSON.stringify({command, args: {}}));"
      "    times.push(performance.now() - start);"
      "  }"
      "  done({times, total: performance.now() - first});"
      "})().catch((e) => done({times: [], total: 0, error: String(e)}));",
      json::array({command, count}));
  std::vector<double> ms;
  for (const auto& t : times["times"]) ms.push_back(t.get<double>());
  if (ms.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", command.c_str(), times.dump().c_str());
    std::exit(1);
  }
  std::sort(ms.begin(), ms.end());
  // The page's clock counts whole milliseconds: the mean comes from the total.
  return {times["total"].get<double>() / count, ms[ms.size() / 2], ms[ms.size() * 95 / 100],
          ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  const int calls = argc > 2 ? std::stoi(argv[2]) : 200;
  test::TempDir work;
  const auto gaps = work.path() / "gaps";
  test::DesktopProgram program({"--automation"}, {"RUK_BENCH_MAIN_LOOP_GAPS=" + gaps.string()});
  seed_tasks(program.server.data_dir() / "data");
  program.server.start();
  test::DrivenWindow window(program);
  auto& session = window.session;

  std::printf("task files: %d file items each (backup and migration)\n", kItems);
  // The seeded tasks must be what the page reads, or the figures say nothing.
  for (const char* command : {"load_backup_status", "load_migration_statuses"}) {
    auto answer = test::call_command(session, command);
    std::printf("%s: %.300s\n", command, answer.dump().c_str());
  }
  for (const char* tab : {"backup", "logs", "transfers"}) {
    std::printf("longest main-loop gap, %s tab, %d s: %.1f ms\n", tab, seconds,
                phase(session, gaps, tab, seconds));
  }
  for (const char* command : {"load_backup_status", "load_migration_statuses", "load_clients"}) {
    auto r = round_trips(session, command, calls);
    std::printf("round trip %s x%d: mean %.2f ms, median %.0f ms, p95 %.0f ms, longest %.0f ms\n",
                command, calls, r.mean, r.median, r.p95, r.longest);
  }
  reset_gaps(gaps);
  round_trips(session, "load_backup_status", calls);
  std::filesystem::remove(gaps);
  test::eventually([&] { return std::filesystem::exists(gaps); }, 10s);
  std::printf("longest main-loop gap during the round trips: %.1f ms\n", longest_gap_ms(gaps));
  return 0;
}
