/*
 * Checks what clients are told about backups and migrations, and how tasks left unfinished by an
 * ended program are repaired at the next start. The status builders read the stored task files and
 * derive the last and current task, the percentage and the error text from them. The repair goes
 * the other way: it rewrites running or resuming tasks as interrupted, which the status then shows
 * as current but not running. Most tests save a hand-made list and compare the answer.
 */
#include <gtest/gtest.h>

#include "backup/status.hpp"
#include "backup/task_repair.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

using test::write_text;

class Status : public test::BackupFixture {};

// `source` and `target` are separate because the error text of a backup falls back to the target
// when the source path is blank.
BackupFileItem file(std::string source, std::string status, std::optional<std::string> message,
                    std::string target = "/B/t.jpg") {
  return BackupFileItem{.sourcePath = std::move(source),
                        .targetPath = std::move(target),
                        .status = std::move(status),
                        .message = std::move(message)};
}

BackupTask backup(std::string id, std::string status, std::optional<std::string> message = {},
                  std::vector<BackupFileItem> files = {}) {
  BackupTask t{.id = std::move(id),
               .taskType = "backup",
               .taskStatus = std::move(status),
               .message = std::move(message),
               .files = std::move(files)};
  // The counts come from the files given, so a test that wants other counts has to set them after
  // this call.
  recount_backup_task(t);
  return t;
}

// The counts are added, multiplied by 100 and divided by the total, each step held at the 32-bit
// maximum instead of wrapping, and the result is capped at 100. A total of 0 gives 0 rather than a
// division by zero.
TEST(Progress, SaturatesAndNeverPassesAHundred) {
  EXPECT_EQ(progress_percent(0, {5}), 0u);
  // 1 + 0 + 1 = 2 of 3 is 200 / 3, rounded down to 66.
  EXPECT_EQ(progress_percent(3, {1, 0, 1}), 66u);
  EXPECT_EQ(progress_percent(4, {9}), 100u);
  // The sum stops at 4294967295 and so does its product with 100, so the division gives 1 although
  // the work is done.
  EXPECT_EQ(progress_percent(4294967295u, {4294967295u, 4294967295u}), 1u);
  EXPECT_EQ(progress_percent(100, {50000000}), 100u);
  EXPECT_EQ(progress_percent(4294967295u, {42949673u}), 1u);  // the product saturates
  // 42949672 * 100 = 4294967200 still fits and is just below the total, so it rounds down to 0.
  // One more file in the line above passes the limit.
  EXPECT_EQ(progress_percent(4294967295u, {42949672u}), 0u);
}

TEST_F(Status, NoBackupTaskGivesAnEmptyStatus) {
  auto status = build_backup_status(data_dir);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::to_compact(*status),
            R"({"lastTaskId":null,"lastFinishedAt":null,"lastStatus":null,"lastMessage":null,)"
            R"("lastErrorDetail":null,"running":false,"interrupted":false,"currentStatus":null,)"
            R"("progressPercent":0,"taskId":null,"currentFileName":null,"message":null})");
  EXPECT_EQ(json::to_compact(build_migration_statuses(data_dir).value()), "[]");
}

// The last task is one that has ended; the current one is running or interrupted. Each is picked
// by its state, so a running task is found even when a newer ended one follows it in the list.
TEST_F(Status, TheLastAndTheCurrentBackupAreFoundApart) {
  struct Case {
    std::string name;
    std::vector<BackupTask> tasks;
    std::optional<std::string> last, current, detail;
    std::uint32_t percent;
    bool running;
  };
  BackupTask running_task = backup("run", "running");
  // Set by hand after the recount, with no files listed: the percentage comes from the stored
  // counts, here (1 + 1) * 100 / 3 = 66.
  running_task.totalCount = 3;
  running_task.successCount = 1;
  running_task.skippedCount = 1;
  running_task.currentFileName = "c.jpg";
  BackupTask empty_running = backup("empty", "running");
  // The detail lists the failed files when there are any, otherwise the task's message unless that
  // is blank. A file without a message gets "未知错误", while an empty message is kept as an empty
  // reason. The percentage belongs to the current task, so it is 0 when there is none.
  const Case cases[] = {
      {"ended, then running",
       {backup("done", "success", "备份完成"), running_task},
       "done",
       "run",
       "备份完成",
       66,
       true},
      {"an old task left running before a newer ended one",
       {running_task, backup("done", "success", "备份完成")},
       "done",
       "run",
       "备份完成",
       66,
       true},
      {"running without files", {empty_running}, std::nullopt, "empty", std::nullopt, 0, true},
      {"failed files in order, one without a message",
       {backup("p", "partial_success", "备份完成，部分文件失败",
               {file("/P/a.jpg", "failed", "源文件不存在"), file("/P/b.jpg", "success", {}),
                file(" \t", "failed", std::nullopt, "/B/c.jpg"), file("/P/d.jpg", "failed", "")})},
       "p",
       std::nullopt,
       "文件：/P/a.jpg\n原因：源文件不存在\n\n文件：/B/c.jpg\n原因：未知错误\n\n文件：/P/"
       "d.jpg\n原因：",
       0,
       false},
      {"a blank task message is no detail",
       {backup("b", "failed", "   ")},
       "b",
       std::nullopt,
       std::nullopt,
       0,
       false},
      {"interrupted",
       {backup("i", "interrupted", "备份中断，点击继续备份")},
       std::nullopt,
       "i",
       std::nullopt,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_backup_tasks(data_dir, c.tasks).has_value());
    auto status = build_backup_status(data_dir);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->lastTaskId, c.last);
    EXPECT_EQ(status->taskId, c.current);
    EXPECT_EQ(status->lastErrorDetail, c.detail);
    EXPECT_EQ(status->progressPercent, c.percent);
    EXPECT_EQ(status->running, c.running);
    EXPECT_EQ(status->interrupted, c.current == "i");
  }
  ASSERT_TRUE(save_backup_tasks(data_dir, {running_task}).has_value());
  EXPECT_EQ(
      json::to_compact(build_backup_status(data_dir).value()),
      R"({"lastTaskId":null,"lastFinishedAt":null,"lastStatus":null,"lastMessage":null,)"
      R"("lastErrorDetail":null,"running":true,"interrupted":false,"currentStatus":"running",)"
      R"("progressPercent":66,"taskId":"run","currentFileName":"c.jpg","message":null})");
}

// An entry stands for a pair of directory and kind: m3 replaces m1, while m2 stays because its
// kind differs. Failed files count as done, so one failed and one successful file make 100
// percent. Unlike for backups, a blank source path does not fall back to the target, and a blank
// message is kept as the detail.
TEST_F(Status, OneMigrationEntryPerDirectoryFromItsNewestTask) {
  auto migration = [](std::string id, std::string dir, std::string kind, std::string status,
                      std::optional<std::string> message, std::vector<BackupFileItem> files = {}) {
    MigrationTask t{.id = std::move(id),
                    .directoryId = std::move(dir),
                    .directoryKind = std::move(kind),
                    .taskStatus = std::move(status),
                    .message = std::move(message),
                    .files = std::move(files)};
    recount_migration_task(t);
    return t;
  };
  ASSERT_TRUE(save_migration_tasks(
                  data_dir, {migration("m1", "d", "photo", "success", "迁移完成"),
                             migration("m2", "d", "backup", "success", "   "),
                             migration("m3", "d", "photo", "interrupted", "迁移中断，点击继续迁移",
                                       {file("", "failed", std::nullopt, "/B/x.jpg"),
                                        file("/P/y", "success", {})})})
                  .has_value());
  auto statuses = build_migration_statuses(data_dir);
  ASSERT_TRUE(statuses.has_value());
  EXPECT_EQ(
      json::to_compact(*statuses),
      R"([{"taskId":"m3","directoryId":"d","directoryKind":"photo","taskStatus":"interrupted",)"
      R"("progressPercent":100,"message":"迁移中断，点击继续迁移","errorDetail":"文件：\n原因：未知错误"},)"
      R"({"taskId":"m2","directoryId":"d","directoryKind":"backup","taskStatus":"success",)"
      R"("progressPercent":0,"message":"   ","errorDetail":"   "}])");
  EXPECT_FALSE(is_migration_running(data_dir).value());
}

// A task file that cannot be parsed must come back as an error. An empty status would look as if
// there had never been a task.
TEST_F(Status, UnreadableFilesAreTheAnswer) {
  write_text(data_dir / "data" / "backup-tasks.json", "[1]");
  write_text(data_dir / "data" / "migration-tasks.json", "[1]");
  EXPECT_EQ(
      build_backup_status(data_dir).error(),
      "解析数据失败: invalid type: integer `1`, expected struct BackupTask at line 1 column 2");
  EXPECT_TRUE(build_migration_statuses(data_dir).error().starts_with("解析数据失败: "));
  EXPECT_TRUE(is_migration_running(data_dir).error().starts_with("解析数据失败: "));
}

class Repair : public test::BackupFixture {};

TEST_F(Repair, UnfinishedTasksBecomeInterruptedWithOneTimeAndTheirHalfCopiesGo) {
  // A fixed clock lets the test compare the interruption time of each marked task exactly.
  testing::set_clock([] { return test::local_time(2024, 6, 1, 8, 30, 0); });
  write_text(backups / "c.jpg.ruk-backup-tmp", "half");
  // Each item starts with a checksum and an old message, so the test can tell which of them the
  // repair keeps.
  auto item = [&](const char* name, const char* status) {
    auto target = (backups / name).string();
    return BackupFileItem{.sourcePath = (photos / name).string(),
                          .targetPath = target,
                          .tempPath = target + ".ruk-backup-tmp",
                          .md5 = "m",
                          .status = status,
                          .message = std::string("old")};
  };
  BackupTask left = backup("left", "running", "正在备份",
                           {item("a.jpg", "success"), item("b.jpg", "success"),
                            item("c.jpg", "copying"), item("d.jpg", "waiting")});
  left.currentFileName = "c.jpg";
  BackupTask resuming = backup("resuming", "resuming", "正在继续备份", {item("e.jpg", "copying")});
  // Running by its status, yet with a finish time. The repair takes the finish time as the sign
  // that it has ended and leaves it alone.
  BackupTask finished_running = backup("odd", "running");
  finished_running.finishedAt = "2024-05-01 00:00:00";
  ASSERT_TRUE(
      save_backup_tasks(data_dir, {left, backup("done", "success"), resuming, finished_running})
          .has_value());

  mark_interrupted_backup_tasks(state);
  auto tasks = backup_tasks();
  EXPECT_EQ(tasks[0].taskStatus, "interrupted");
  EXPECT_EQ(tasks[0].interruptedAt, "2024-06-01 08:30:00");
  EXPECT_EQ(tasks[0].message, "备份中断，点击继续备份");
  EXPECT_EQ(tasks[0].currentFileName, "c.jpg");
  EXPECT_EQ(tasks[0].totalCount, 4u);
  EXPECT_EQ(tasks[0].successCount, 2u);
  // Only the item caught in the middle of its copy changes: it goes back to waiting, loses its
  // message and has its temporary file deleted, but keeps its checksum. The item that was already
  // waiting keeps its old message.
  EXPECT_EQ(tasks[0].files[2].status, "waiting");
  EXPECT_FALSE(tasks[0].files[2].message.has_value());
  EXPECT_EQ(tasks[0].files[2].md5, "m");
  EXPECT_EQ(tasks[0].files[3].message, "old");
  EXPECT_FALSE(std::filesystem::exists(backups / "c.jpg.ruk-backup-tmp"));
  EXPECT_EQ(tasks[1].taskStatus, "success");
  EXPECT_EQ(tasks[2].taskStatus, "interrupted");
  EXPECT_EQ(tasks[2].interruptedAt, "2024-06-01 08:30:00");
  EXPECT_EQ(tasks[3].taskStatus, "running");

  // Nothing left to mark: the file is not rewritten.
  const auto written = std::filesystem::last_write_time(data_dir / "data" / "backup-tasks.json");
  const std::string text = tasks_file_text();
  mark_interrupted_backup_tasks(state);
  EXPECT_EQ(tasks_file_text(), text);
  // The text alone would not show a rewrite with the same content; the file's time does.
  EXPECT_EQ(std::filesystem::last_write_time(data_dir / "data" / "backup-tasks.json"), written);
  EXPECT_EQ(log_text("backup"), "");
}

TEST_F(Repair, NoFilesNoWritesAndAnUnreadableFileIsLoggedInItsOwnCategory) {
  mark_interrupted_backup_tasks(state);
  mark_interrupted_migration_tasks(state);
  // On a fresh data directory the repair must not create folders or a log as a side effect.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "data"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "logs"));

  ASSERT_TRUE(save_backup_tasks(data_dir, {backup("r", "running")}).has_value());
  // The two repairs are independent: the broken migration file is logged under migration and kept
  // as it stands, while the backup task is still marked.
  write_text(data_dir / "data" / "migration-tasks.json", "[{]");
  mark_interrupted_backup_tasks(state);
  mark_interrupted_migration_tasks(state);
  EXPECT_EQ(backup_tasks()[0].taskStatus, "interrupted");
  EXPECT_NE(log_text("migration").find("标记中断迁移失败: 解析数据失败: "), std::string::npos);
  EXPECT_EQ(test::slurp(data_dir / "data" / "migration-tasks.json"), "[{]");
}

}  // namespace
}  // namespace ruk
