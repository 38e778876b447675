// Times one backup or one migration of a folder through the library, as the
// server's threads run them, for bench/backup_bench.sh.
//
//   backup_bench backup    <source> <target> <data dir>
//   backup_bench migration <source> <target> <data dir>
//   backup_bench resume    <source> <target> <data dir>
//   backup_bench status    <data dir>
//
// "resume" makes the migration's task, takes it for one that a stop left
// before its first file moved, and resumes it: the run lists the source
// again against the task's whole list before it moves anything.
//
// Prints "seconds=<s> files=<n> peak_rss_mb=<m>", the resident memory before
// the run and a second after it, once the allocator has handed back what it
// no longer uses ("before_rss_mb=... rest_rss_mb=..."), and, for backups, the
// rate of each half of the files ("first_half_files_per_s=... second_half_...").
// The status mode times the window's backup status poll over the task file
// that a run left: each poll after the file changed on disk (read again),
// and polls of an unchanged file ("changed_poll_ms=... unchanged_poll_us=...").

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/file_copy.hpp"
#include "backup/migration_run.hpp"
#include "backup/status.hpp"
#include "backup/task_records.hpp"
#include "backup/task_repair.hpp"
#include "core/clock.hpp"
#include "core/config_file.hpp"
#include "core/ids.hpp"
#include "core/startup.hpp"

using namespace ruk;
using Clock = std::chrono::steady_clock;

namespace {

double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0;
}
double peak_rss_mb() { return status_mb("VmHWM:"); }

// What the process holds at rest: the allocator hands pages back a second
// after they were freed (src/app/allocator_settings.cpp).
double resting_rss_mb() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return status_mb("VmRSS:");
}

std::string memory_fields(double before) {
  char text[128];
  std::snprintf(text, sizeof text, "before_rss_mb=%.1f peak_rss_mb=%.1f rest_rss_mb=%.1f", before,
                peak_rss_mb(), resting_rss_mb());
  return text;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// The files of the task that are done.
std::uint32_t done_files(const std::filesystem::path& data_dir, const std::string& id) {
  std::uint32_t done = 0;
  (void)read_backup_tasks(data_dir, [&](const std::vector<StoredBackupTask>& tasks) {
    for (const auto& t : tasks) {
      if (t.id == id) done = t.successCount + t.failCount + t.skippedCount;
    }
  });
  return done;
}

// The newest backup task's status, count and message.
struct Newest {
  std::string status;
  std::uint32_t total = 0;
  std::string message;
};
Newest newest_backup(const std::filesystem::path& data_dir) {
  Newest out;
  (void)read_backup_tasks(data_dir, [&](const std::vector<StoredBackupTask>& tasks) {
    if (tasks.empty()) return;
    out = {tasks.back().taskStatus, tasks.back().totalCount, tasks.back().message.value_or("")};
  });
  return out;
}

int run_backup(const PhotoServerState& state, const PhotoServerConfig& config) {
  const double before = status_mb("VmRSS:");
  auto start = Clock::now();
  auto id = create_backup_task(state, config);
  if (!id) die("no backup task: " + id.error());
  if (!*id) die("no backup task: " + newest_backup(state.data_dir).message);
  const std::uint32_t total = newest_backup(state.data_dir).total;
  VoidResult ran;
  std::thread run([&] { ran = run_backup_task(state, **id, BackupRunMode::kFresh); });
  // When each tenth of the files was done, watched from beside the run.
  auto copy_start = Clock::now();
  std::vector<double> tenth_at;
  for (std::uint32_t k = 1; k < 10; ++k) {
    while (done_files(state.data_dir, **id) < total * k / 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tenth_at.push_back(seconds_since(copy_start));
  }
  run.join();
  if (!ran) die("backup failed: " + ran.error());
  tenth_at.push_back(seconds_since(copy_start));
  double all = seconds_since(start);
  if (auto ended = newest_backup(state.data_dir).status; ended != "success") {
    die("backup ended " + ended);
  }
  double half = tenth_at[4];
  std::string tenths;
  for (std::size_t k = 0; k < tenth_at.size(); ++k) {
    double span = tenth_at[k] - (k == 0 ? 0 : tenth_at[k - 1]);
    tenths += (k ? "," : "") + std::to_string(static_cast<long>((total / 10) / span));
  }
  std::printf(
      "seconds=%.3f files=%u %s first_half_files_per_s=%.0f "
      "second_half_files_per_s=%.0f tenths_files_per_s=%s\n",
      all, total, memory_fields(before).c_str(), (total / 2) / half,
      (total - total / 2) / (tenth_at.back() - half), tenths.c_str());
  return 0;
}

int run_migration(const PhotoServerState& state, const std::string& source,
                  const std::string& target, bool resumed) {
  const double before = status_mb("VmRSS:");
  auto start = Clock::now();
  StoredMigrationTask task{.id = new_uuid_v4(),
                     .directoryId = "b1",
                     .directoryKind = "backup",
                     .dirType = "photo",
                     .sourcePath = source,
                     .targetPath = target,
                     .taskStatus = "running",
                     .startedAt = now_local_string(),
                     .message = std::string("正在迁移")};
  FileItems items;
  if (auto walked = collect_backup_files(source, source, target, {target}, items); !walked)
    die(walked.error());
  task.totalCount = static_cast<std::uint32_t>(items.size());
  task.files = TaskFiles(std::move(items));
  const std::string id = task.id;
  const std::uint32_t total = task.totalCount;
  auto saved = edit_migration_tasks(
      state.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
        list.tasks().push_back(std::move(task));
        return TaskSave::kNow;
      });
  if (!saved) die(saved.error());
  if (resumed) {
    auto stopped = edit_migration_tasks(
        state.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          list.find(id)->taskStatus = "interrupted";
          return TaskSave::kNow;
        });
    if (!stopped) die(stopped.error());
    if (auto prepared = prepare_migration_resume(state.data_dir, id); !prepared)
      die(prepared.error());
  }
  if (auto ran = run_migration_task(state, id); !ran) die("migration failed: " + ran.error());
  const double seconds = seconds_since(start);
  std::printf("seconds=%.3f files=%u %s\n", seconds, total, memory_fields(before).c_str());
  return 0;
}

int run_status_polls(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "data" / "backup-tasks.json";
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) die("no task file: " + ec.message());
  if (auto first = build_backup_status(data_dir); !first) die(first.error());
  const double before = status_mb("VmRSS:");
  constexpr int kChanged = 10;
  double changed = 0;
  for (int i = 0; i < kChanged; ++i) {
    // Another hand's change: new times, so that the poll reads the file again.
    if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) die("cannot touch the task file");
    auto start = Clock::now();
    if (auto status = build_backup_status(data_dir); !status) die(status.error());
    changed += seconds_since(start);
  }
  constexpr int kUnchanged = 1000;
  auto start = Clock::now();
  for (int i = 0; i < kUnchanged; ++i) {
    if (auto status = build_backup_status(data_dir); !status) die(status.error());
  }
  const double unchanged = seconds_since(start);
  std::printf("file_mb=%.1f changed_poll_ms=%.1f unchanged_poll_us=%.1f %s\n",
              static_cast<double>(bytes) / (1 << 20), changed / kChanged * 1000,
              unchanged / kUnchanged * 1e6, memory_fields(before).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "status") return run_status_polls(argv[2]);
  if (argc != 5) {
    die("usage: backup_bench backup|migration|resume <source> <target> <data dir>"
        " | status <data dir>");
  }
  std::string mode = argv[1], source = argv[2], target = argv[3];
  std::filesystem::path data_dir = argv[4];
  // A backup directory must exist: a missing one is a disk that is not there.
  if (mode == "backup") std::filesystem::create_directories(target);
  PhotoServerConfig config;
  config.photoDirectories = {{"p1", "photo", source, true, ""}};
  config.backupDirectories = {{"b1", "photo", mode == "backup" ? target : source, true, ""}};
  config.backup.types = {"photo"};
  if (auto s = save_config(data_dir, config); !s) die(s.error());
  PhotoServerState state = build_state(data_dir, config, {});
  if (mode == "backup") return run_backup(state, config);
  return run_migration(state, source, target, mode == "resume");
}
