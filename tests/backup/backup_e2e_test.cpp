// The scheduled backup through the real program: its set-up starts the
// scheduler, the scheduler the run, the run the (stub) shutdown; and a
// program killed during a backup marks the task interrupted when it starts
// again.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "../support/server_process.hpp"
#include "backup/backup_run.hpp"
#include "backup/file_copy.hpp"
#include "backup/task_repair.hpp"
#include "backup_fixture.hpp"
#include "core/config_file.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::ServerProcess;
using test::slurp;
using test::write_text;

class BackupProgram : public ::testing::Test {
 protected:
  BackupProgram() {
    // The program and this test must agree on the local time.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", "UTC", 1);
    ::tzset();
    photos = tmp.path() / "photos";
    backups = tmp.path() / "backups";
    std::filesystem::create_directories(backups);
    for (int i = 0; i < 8; ++i) {
      std::string rel = "O" + std::to_string(i % 3) + "_L_1/" + std::to_string(i) + ".jpg";
      std::string bytes = test::pattern_bytes(50000 + i * 1000, static_cast<unsigned>(i));
      write_text(photos / rel, bytes);
      originals[rel] = md5_of(bytes);
    }
    // A stub first on the search path: the program's shutdown only leaves a line.
    bin = tmp.path() / "bin";
    marker = tmp.path() / "shutdown-called";
    write_text(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + marker.string() + "'\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    // Runs of this process itself never turn anything off either.
    power::testing::set_shutdown_command({(bin / "systemctl").string(), "poweroff"});
  }
  ~BackupProgram() override { power::testing::set_shutdown_command({}); }

  // A configuration whose backup time is the next minute of the clock (the
  // one after when this one is nearly over).
  std::string config_for_next_minute() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::time_t at = now + (local.tm_sec >= 50 ? 120 : 60);
    std::tm next{};
    localtime_r(&at, &next);
    char hm[8];
    std::strftime(hm, sizeof hm, "%H:%M", &next);
    auto dir = [](const char* id, const std::filesystem::path& p) {
      return std::string(R"({"id":")") + id + R"(","dirType":"photo","path":")" + p.string() +
             R"(","current":true,"createdAt":"2024-01-01 00:00:00"})";
    };
    return R"({"bindHost":"127.0.0.1","port":${PORT},"accessToken":"","photoDirectories":[)" +
           dir("p1", photos) + R"(],"backupDirectories":[)" + dir("b1", backups) +
           R"(],"backup":{"enabled":true,"types":["photo"],"time":")" + hm +
           R"(","shutdownAfterFinished":true},"limits":{"transferConcurrency":3,"imageWorkerConcurrency":2},)"
           R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json","checkIntervalHours":24},)"
           R"("updateDefaultOnMigrated":true})";
  }

  // Starts the program with the stub ahead of everything else on PATH.
  void start(ServerProcess& server) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    server.start();
    ::setenv("PATH", path.c_str(), 1);
  }

  std::string log_text(const ServerProcess& server, const std::string& category) const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server.data_dir() / "logs", ec)) {
      if (e.path().filename().string().starts_with("ruk-photo-" + category + "-"))
        out += slurp(e.path());
    }
    return out;
  }

  std::optional<BackupTask> last_task(const ServerProcess& server) const {
    auto text = slurp(server.data_dir() / "data" / "backup-tasks.json");
    auto tasks = json::read_text<std::vector<BackupTask>>(text);
    if (!tasks || tasks->empty()) return std::nullopt;
    return tasks->back();
  }

  bool everything_backed_up() const {
    for (const auto& [rel, md5] : originals) {
      if (!std::filesystem::exists(backups / rel) || test::md5_of_file(backups / rel) != md5)
        return false;
    }
    return true;
  }

  test::TempDir tmp;
  std::filesystem::path photos, backups, bin, marker;
  std::map<std::string, std::string> originals;
};

const auto kMinuteAndAHalf = std::chrono::seconds(150);

TEST_F(BackupProgram, TheSetTimeBacksUpEveryPhotoAndAsksForTheShutdown) {
  ServerProcess server(config_for_next_minute());
  start(server);
  ASSERT_TRUE(test::eventually(
      [&] {
        auto task = last_task(server);
        return task && task->taskStatus == "success" && slurp(marker) == "poweroff\n";
      },
      kMinuteAndAHalf))
      << log_text(server, "backup");
  EXPECT_TRUE(everything_backed_up());
  auto task = last_task(server).value();
  EXPECT_EQ(task.message, "备份完成");
  EXPECT_EQ(task.successCount, originals.size());
  EXPECT_TRUE(test::temp_copies(backups).empty());
  EXPECT_EQ(slurp(marker), "poweroff\n");
  std::string log = log_text(server, "backup");
  for (const std::string& line :
       {std::string("命中定时备份时间: "), "创建备份任务: " + task.id + ", 文件数: 8",
        "开始备份任务: " + task.id, "备份任务完成: " + task.id,
        std::string("自动备份完成，准备自动关机")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(server.running());
}

TEST_F(BackupProgram, AProgramKilledDuringTheBackupFindsItInterruptedAtItsNextStart) {
  ServerProcess server(config_for_next_minute(), {"RUK_CRASH_POINT=after-temp-copy#3"});
  start(server);
  // The program dies where its third copy waits under its temporary name.
  ASSERT_TRUE(test::eventually([&] { return !server.running(); }, kMinuteAndAHalf))
      << log_text(server, "backup");
  auto left = last_task(server);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->taskStatus, "running");

  start(server);
  ASSERT_TRUE(test::eventually([&] {
    auto task = last_task(server);
    return task && task->taskStatus == "interrupted";
  }));
  auto marked = last_task(server).value();
  EXPECT_EQ(marked.message, "备份中断，点击继续备份");
  EXPECT_TRUE(marked.interruptedAt.has_value());
  server.stop();

  // The window's "continue", against the same files.
  PhotoServerConfig config = load_config(server.data_dir()).value();
  config.backup.shutdownAfterFinished = false;
  PhotoServerState state = build_state(server.data_dir(), config, {});
  ASSERT_TRUE(prepare_backup_resume(server.data_dir(), marked.id).has_value());
  ASSERT_TRUE(run_backup_task(state, marked.id, BackupRunMode::kResume).has_value());
  EXPECT_EQ(last_task(server)->taskStatus, "success");
  EXPECT_TRUE(everything_backed_up());
  EXPECT_TRUE(test::temp_copies(backups).empty());
  EXPECT_FALSE(std::filesystem::exists(marker));  // the program was not there to ask
}

}  // namespace
}  // namespace ruk
