// The set-up of a normal start, seen from outside the program (which runs
// without a display here, so headless): the order of its steps in the
// "service" log, the repair of a task a previous run left running before the
// backup scheduler starts, and launch at login.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "backup/task_records.hpp"

namespace ruk {
namespace {

using test::ServerProcess;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::filesystem::path autostart_entry(const ServerProcess& server) {
  return server.home() / ".config" / "autostart" / "ruk-photo-server.desktop";
}

TEST(SetUp, StepsRunInOrderWithTheRepairBeforeTheScheduler) {
  ServerProcess server(test::seeded_config());
  // A backup that a killed run left behind.
  ASSERT_TRUE(save_backup_tasks(server.data_dir(),
                                {BackupTask{.id = "left-running", .taskType = "backup",
                                            .taskStatus = "running"}}));
  server.start();
  ASSERT_TRUE(server.wait_for_log("service", "启动步骤: 临时资源清理线程已启动"));

  std::string log = server.log_text("service");
  std::size_t last = 0;
  for (const char* step : {"启动步骤: HTTP 服务线程已启动", "启动步骤: 未完成任务已检查",
                           "启动步骤: 定时备份线程已启动", "启动步骤: 局域网发现线程已启动",
                           "启动步骤: 更新检测线程已启动", "启动步骤: 临时资源清理线程已启动"}) {
    auto at = log.find(step);
    ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    EXPECT_GE(at, last) << step << "\n" << log;
    last = at;
  }
  auto tasks = load_backup_tasks(server.data_dir());
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().taskStatus, "interrupted");
  EXPECT_EQ(server.get("/api/health").status, 200);
}

TEST(SetUp, LaunchAtLoginWritesTheEntryWithTheProgramsPath) {
  ServerProcess server(test::seeded_config());
  server.start();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(autostart_entry(server)); }));
  std::string entry = test::slurp(autostart_entry(server));
  EXPECT_NE(entry.find("Exec=\"" + std::string(RUK_SERVER_BINARY) + "\" --background\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Name=柏翎系统服务端\n"), std::string::npos) << entry;
}

TEST(SetUp, TheFoldersMadeForTheEntryAreTheUsersAloneWhateverTheUmask) {
  ServerProcess server(test::seeded_config());
  const auto config = server.home() / ".config";
  ASSERT_FALSE(std::filesystem::exists(config));
  // A folder of the home that is there already keeps its modes.
  std::filesystem::create_directories(server.home() / "shared");
  ::chmod((server.home() / "shared").c_str(), 0755);
  ServerProcess elsewhere(test::seeded_config(),
                          {"XDG_CONFIG_HOME=" + (server.home() / "shared" / "cfg").string()});
  mode_t umask_before = ::umask(0);
  server.start();
  elsewhere.start();
  ::umask(umask_before);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(autostart_entry(server)); }));
  const auto other_entry = server.home() / "shared" / "cfg" / "autostart" / "ruk-photo-server.desktop";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(other_entry); }));
  struct Case {
    std::filesystem::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {config, 0700},
      {config / "autostart", 0700},
      {autostart_entry(server), 0644},
      {server.home() / "shared", 0755},
      {server.home() / "shared" / "cfg", 0700},
      {server.home() / "shared" / "cfg" / "autostart", 0700},
      {other_entry, 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

TEST(SetUp, AnEntryThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
  test::TempDir config;
  // A file where the autostart folder should be.
  test::write_text(config.path() / "autostart", "not a folder");
  ServerProcess server(test::seeded_config(), {"XDG_CONFIG_HOME=" + config.path().string()});
  server.start();
  ASSERT_TRUE(server.wait_for_log("service", "开机自启启用失败: "));
  EXPECT_EQ(server.get("/api/health").status, 200);
}

}  // namespace
}  // namespace ruk
