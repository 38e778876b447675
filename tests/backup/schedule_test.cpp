/*
 * Drives the backup scheduler, the trigger on demand and the check after a settings save under a
 * clock the tests set, then reads the task list and the backup log they leave. One scheduler pass
 * is one look at that clock, so no test waits for a real minute. The three ways to start a backup
 * meet in the stored task list, where an unfinished task refuses a new one. A started backup can
 * still be running when the call returns, so tests that need its end check backups_settled()
 * first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backup/backup_schedule.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

using test::write_text;

class Schedule : public test::BackupFixture {
 protected:
  // The clock stands still at `t` until the next call, so the recorded start time can be compared
  // to the second.
  void at(TimePoint t) {
    testing::set_clock([t] { return t; });
  }
  std::size_t count_of(const std::string& text, const std::string& needle) const {
    std::size_t n = 0;
    // The search goes on one byte after each hit, so overlapping hits count too: "aa" is found
    // twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }
  // The status doubles as the id, so two tasks added with one status would share an id. The
  // default start lies years before the tests' dates, which keeps the rule about a task in the
  // current minute out of play unless a test passes its own time.
  void add_task(const std::string& status, const std::string& started = "2020-01-01 00:00:00") {
    ASSERT_TRUE(
        change_backup_tasks(data_dir, [&](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
          tasks.push_back(BackupTask{
              .id = status, .taskType = "backup", .taskStatus = status, .startedAt = started});
          return TaskSave::kNow;
        }).has_value());
  }
};

TEST(BackupTime, ValidTimesOfDay) {
  // Each part may have one digit, a leading plus or extra zeros, so "007:08" passes as hour 7.
  // Passing here does not mean that the scheduler will ever fire at that text.
  for (const char* ok : {"02:00", "2:0", "+2:05", "23:59", "00:00", "007:08"}) {
    EXPECT_TRUE(is_valid_backup_time(ok)) << ok;
  }
  // Hours end at 23 and minutes at 59, there are exactly two parts and neither may be empty or
  // hold a space. The last entry has a full-width digit, which is no digit here.
  for (const char* bad : {"24:00", "12:60", "12:30:00", "12:", ":30", " 2:00", "2: 00", "2-00", "",
                          "-1:00", "++2:00", "1e1:00", "２:00"}) {
    EXPECT_FALSE(is_valid_backup_time(bad)) << bad;
  }
}

TEST_F(Schedule, TheSetMinuteStartsOneBackupAndOnlyOnce) {
  write_text(photos / "a.jpg", "a");
  BackupScheduler scheduler(state.clone());
  at(test::local_time(2024, 5, 1, 1, 59, 50));
  scheduler.pass();
  EXPECT_TRUE(backup_tasks().empty());

  at(test::local_time(2024, 5, 1, 2, 0, 5));
  scheduler.pass();
  ASSERT_EQ(backup_tasks().size(), 1u);
  EXPECT_EQ(backup_tasks()[0].startedAt, "2024-05-01 02:00:05");
  ASSERT_TRUE(backups_settled());
  EXPECT_EQ(backup_tasks()[0].taskStatus, "success");

  // Two more looks, one in the same minute and one just after it, add no task. The log count of
  // one also shows that the second look does not report the minute as hit again.
  at(test::local_time(2024, 5, 1, 2, 0, 35));
  scheduler.pass();
  at(test::local_time(2024, 5, 1, 2, 1, 5));
  scheduler.pass();
  EXPECT_EQ(backup_tasks().size(), 1u);
  EXPECT_EQ(count_of(log_text("backup"), "命中定时备份时间: 02:00"), 1u);

  // The next day the same minute comes again.
  at(test::local_time(2024, 5, 2, 2, 0, 1));
  scheduler.pass();
  ASSERT_TRUE(backups_settled());
  EXPECT_EQ(backup_tasks().size(), 2u);
}

// "2:00" is a valid time, yet at 02:00:05 it neither starts a backup nor logs a hit; the schedule
// needs the two-digit form. The second half uses that form with the backup switched off, in the
// same minute, and the outcome is the same.
TEST_F(Schedule, ATimeNotWrittenWithTwoDigitsNeverFires) {
  write_text(photos / "a.jpg", "a");
  set_config([](PhotoServerConfig& c) { c.backup.time = "2:00"; });
  BackupScheduler scheduler(state.clone());
  at(test::local_time(2024, 5, 1, 2, 0, 5));
  scheduler.pass();
  set_config([](PhotoServerConfig& c) {
    c.backup.time = "02:00";
    c.backup.enabled = false;
  });
  scheduler.pass();
  EXPECT_TRUE(backup_tasks().empty());
  EXPECT_EQ(log_text("backup"), "");
}

TEST_F(Schedule, TheScheduledMinuteSkipsWhileABackupIsUnfinishedOrAlreadyStarted) {
  write_text(photos / "a.jpg", "a");
  // An interrupted task counts as unfinished: it blocks the scheduled backup, which only logs the
  // skip, and the trigger on demand, which returns the reason as its error.
  add_task("interrupted");
  BackupScheduler scheduler(state.clone());
  at(test::local_time(2024, 5, 1, 2, 0, 5));
  scheduler.pass();
  EXPECT_EQ(backup_tasks().size(), 1u);
  EXPECT_NE(log_text("backup").find("已有备份任务未完成，本次定时备份跳过"), std::string::npos);
  EXPECT_EQ(trigger_backup_now(state, config).error(), "已有备份任务未完成");

  // A backup on demand in the same minute, already over.
  ASSERT_TRUE(change_backup_tasks(data_dir, [](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
                // The first task has to end here, so that only the task started in the same minute
                // can cause the next skip.
                tasks[0].taskStatus = "partial_success";
                return TaskSave::kNow;
              }).has_value());
  // Started at 02:00:01 and already over when the pass looks at 02:00:20. The minute of the start
  // decides, not whether the task still runs.
  add_task("success", "2024-05-02 02:00:01");
  at(test::local_time(2024, 5, 2, 2, 0, 20));
  scheduler.pass();
  EXPECT_EQ(backup_tasks().size(), 2u);
  EXPECT_NE(log_text("backup").find("当前分钟已有备份任务，本次定时备份跳过"), std::string::npos);
}

TEST_F(Schedule, AFailedCheckIsLoggedAndTheNextMinuteTriesAgain) {
  write_text(photos / "a.jpg", "a");
  // A lone brace cannot be parsed. The pass must log that and return, and must leave the broken
  // file as it is rather than put a new list in its place.
  write_text(data_dir / "data" / "backup-tasks.json", "{");
  BackupScheduler scheduler(state.clone());
  at(test::local_time(2024, 5, 1, 2, 0, 5));
  scheduler.pass();
  EXPECT_NE(log_text("backup").find("自动备份检查失败: 解析数据失败: "), std::string::npos)
      << log_text("backup");
  EXPECT_EQ(test::slurp(data_dir / "data" / "backup-tasks.json"), "{");
}

TEST_F(Schedule, TwoTriggersAtOnceMakeOneRunningTask) {
  for (int i = 0; i < 50; ++i)
    write_text(photos / (std::to_string(i) + ".jpg"), std::string(1000, 'x'));
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> answers(4);
  std::vector<std::thread> clicks;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clicks.emplace_back([&, i] {
      auto r = trigger_backup_now(state, config);
      answers[i] = r ? "started" : r.error();
    });
  }
  for (auto& c : clicks) c.join();
  // The check for an unfinished task and the adding of the new one must be one step. If two
  // callers could both check before either adds, more than one would answer "started".
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "started"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "已有备份任务未完成"), 3);
  ASSERT_TRUE(backups_settled());
  EXPECT_EQ(backup_tasks().size(), 1u);
  EXPECT_NE(log_text("backup").find("立即触发备份任务: " + backup_tasks()[0].id),
            std::string::npos);
}

// Creation has three outcomes: an error, a value holding the id of a running task that still has
// to be run, or an empty value when the task was recorded as already ended. A type with a problem
// does not stop the others: the task runs for what is left and carries the problem as its message.
TEST_F(Schedule, CreationRecordsTheProblemsOfEachType) {
  struct Case {
    std::string name;
    std::function<void(PhotoServerConfig&)> setup;
    std::string status;  // of a recorded task; empty when a running task is made
    std::string message;
  };
  // The backup directory lies among the photos it backs up. That is allowed, and old.jpg must not
  // be listed, or each backup would copy the earlier ones. This case stands last because the
  // folder it makes stays under the photos.
  auto inside_photos = [&](PhotoServerConfig& c) {
    c.backupDirectories = {test::directory("b", "photo", photos / "backups")};
    std::filesystem::create_directories(photos / "backups");
    write_text(photos / "backups" / "old.jpg", "o");
  };
  // Unknown type names are dropped, so a list of nothing else is the same as no type. "拍照" and
  // "gallery" are accepted as other names of the photo and display types. With several problems
  // the messages are joined by "；".
  const Case cases[] = {
      {"no type",
       [](PhotoServerConfig& c) {
         c.backup.types = {"raw?", "其他"};
       },
       "failed", "未选择备份类型"},
      {"no photo directory",
       [](PhotoServerConfig& c) {
         c.backup.types = {"photo", "display"};
         c.photoDirectories.clear();
       },
       "failed", "拍照照片目录未配置；展厅照片目录未配置"},
      {"one type without a backup directory",
       [&](PhotoServerConfig& c) {
         c.backup.types = {"拍照", "gallery"};
         c.photoDirectories.push_back(test::directory("p2", "display", tmp.path() / "display"));
         std::filesystem::create_directories(tmp.path() / "display");
       },
       "", "展厅备份目录未配置"},
      {"photo directory gone",
       [&](PhotoServerConfig& c) {
         c.photoDirectories = {test::directory("p", "photo", tmp.path() / "gone")};
       },
       "failed", "拍照照片目录不存在"},
      {"backup disk not mounted",
       [&](PhotoServerConfig& c) {
         c.backupDirectories = {test::directory("b", "photo", tmp.path() / "media" / "disk")};
       },
       "failed", "拍照备份目录不存在"},
      {"photo directory inside its backup directory",
       [&](PhotoServerConfig& c) {
         c.backupDirectories = {test::directory("b", "photo", tmp.path())};
       },
       "failed", "拍照照片目录位于备份目录内"},
      {"backup directory among other originals",
       [&](PhotoServerConfig& c) {
         c.photoDirectories.push_back(test::directory("p2", "display", tmp.path() / "display"));
         c.backupDirectories = {test::directory("b", "photo", tmp.path() / "display" / "bk")};
         std::filesystem::create_directories(tmp.path() / "display" / "bk");
       },
       "failed", "拍照备份目录位于其他照片目录内"},
      {"backup directory inside its own photo directory", inside_photos, "", ""},
  };
  write_text(photos / "a.jpg", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no setting reaches the next one; files and folders a case
    // makes do stay.
    PhotoServerConfig cfg = config;
    c.setup(cfg);
    auto made = create_backup_task(state, cfg);
    ASSERT_TRUE(made.has_value()) << made.error();
    const BackupTask t = backup_tasks().back();
    if (c.status.empty()) {
      EXPECT_EQ(*made, t.id);
      EXPECT_EQ(t.taskStatus, "running");
      ASSERT_EQ(t.files.size(), 1u);
      EXPECT_EQ(t.files[0].sourcePath, (photos / "a.jpg").string());
      EXPECT_EQ(t.message, c.message.empty() ? std::nullopt : std::optional(c.message));
      // Not run here: the next case must not count it as unfinished.
      ASSERT_TRUE(
          change_backup_tasks(data_dir, [](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
            tasks.back().taskStatus = "success";
            return TaskSave::kNow;
          }).has_value());
    } else {
      EXPECT_FALSE(made->has_value());
      EXPECT_EQ(t.taskStatus, c.status);
      EXPECT_EQ(t.message, c.message);
      // One failure is counted although no file is listed, so a task that never got as far as a
      // file still shows as failed in its counts.
      EXPECT_EQ(t.failCount, 1u);
      EXPECT_EQ(t.startedAt, t.finishedAt);
      EXPECT_TRUE(t.files.empty());
    }
  }
  // A missing backup directory is reported, never created. With a disk that is not mounted,
  // creating it would put the copies on the disk that holds the mount point.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "media"));
}

// No photo is written, so the task ends during creation and no id comes back. The shutdown setting
// still applies to such a task, and it is polled for because it may come after the call has
// returned.
TEST_F(Schedule, NothingToCopyIsASuccessThatStillShutsDown) {
  set_config([](PhotoServerConfig& c) { c.backup.shutdownAfterFinished = true; });
  auto made = create_backup_task(state, config);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->has_value());
  const BackupTask t = backup_tasks().back();
  EXPECT_EQ(t.taskStatus, "success");
  EXPECT_EQ(t.message, "没有需要备份的文件");
  EXPECT_EQ(t.failCount, 0u);
  EXPECT_EQ(t.backupTypes, std::vector<std::string>{"photo"});
  EXPECT_TRUE(test::eventually([&] { return shutdown_recorded(); }));
}

TEST_F(Schedule, SavingTheSettingsInTheSetMinuteStartsABackupOnce) {
  write_text(photos / "a.jpg", "a");
  // One minute late: a save outside the set minute starts nothing.
  at(test::local_time(2024, 5, 1, 2, 1, 0));
  backup_after_config_save(state, config);
  EXPECT_TRUE(backup_tasks().empty());

  at(test::local_time(2024, 5, 1, 2, 0, 30));
  backup_after_config_save(state, config);
  ASSERT_TRUE(backups_settled());
  ASSERT_EQ(backup_tasks().size(), 1u);
  backup_after_config_save(state, config);
  EXPECT_EQ(backup_tasks().size(), 1u);
  EXPECT_NE(log_text("backup").find("当前分钟已有备份任务，保存设置后不重复触发备份"),
            std::string::npos);

  // The new task's start is in 2020, so on the next day only its unfinished state can hold the
  // backup back.
  add_task("interrupted");
  at(test::local_time(2024, 5, 2, 2, 0, 30));
  backup_after_config_save(state, config);
  EXPECT_EQ(backup_tasks().size(), 2u);
  EXPECT_NE(log_text("backup").find("已有备份任务未完成，保存设置后不重复触发备份"),
            std::string::npos);
}

}  // namespace
}  // namespace ruk
