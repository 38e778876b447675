// The set-up of a normal start, seen from outside the program (which runs
// without a display here, so headless): the order of its steps in the
// "service" log, the repair of a task a previous run left running before the
// backup scheduler starts, and launch at login.

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "backup/task_records.hpp"

namespace ruk {
namespace {

using test::ServerProcess;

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
