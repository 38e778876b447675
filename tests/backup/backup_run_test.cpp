/*
 * Runs backup tasks inside the test process and then judges them by what they leave behind: the
 * task file, the log, the backup folder and the shutdown stub's marker. A typical test writes
 * photos, records a task with create(), changes files or the saved record, and only then calls
 * run_backup_task with the id. That order matters, because the run works from the list made at
 * creation and has to cope with whatever changed since. Creation gets the fixture's copy of the
 * settings while the run gets the shared state, so both must agree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/file_copy.hpp"
#include "backup/task_repair.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::slurp;
using test::write_text;

class BackupRun : public test::BackupFixture {
 protected:
  // Makes the task of the configured backup and gives its id.
  std::string create() {
    // The result has two layers: the outer one carries an error, the inner one may hold no id even
    // when nothing failed. Both are checked.
    auto id = create_backup_task(state, config);
    EXPECT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(id->has_value());
    return id->value_or("");
  }
  // Reads the task file again on each call, so a copy taken before a step doesn't show what that
  // step saved. An unknown id fails the test but still returns an empty task.
  BackupTask task(const std::string& id) const {
    for (const auto& t : backup_tasks()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  void turn_shutdown_on() {
    // Goes through set_config, which changes the shared state and then refreshes the fixture's
    // copy from it.
    set_config([](PhotoServerConfig& c) { c.backup.shutdownAfterFinished = true; });
  }
};

TEST_F(BackupRun, EveryFileReachesItsBackupWithItsDigest) {
  write_text(photos / "O1" / "a.jpg", "aaa");
  // Shares its file name with the photo above, so the two copies stay apart only if the target
  // keeps the whole relative path.
  write_text(photos / "O1" / "qonjpg" / "大图" / "a.jpg", "preview");
  write_text(photos / "b.cr3", std::string(200000, 'b'));
  std::string id = create();
  ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());

  BackupTask t = task(id);
  EXPECT_EQ(t.taskStatus, "success");
  EXPECT_EQ(t.message, "备份完成");
  EXPECT_EQ(t.totalCount, 3u);
  EXPECT_EQ(t.successCount, 3u);
  EXPECT_FALSE(t.currentFileName.has_value());
  EXPECT_TRUE(t.finishedAt.has_value());
  for (const auto& f : t.files) {
    EXPECT_EQ(f.status, "success");
    // The recorded digest is compared with the source here and with the copy next, so all three
    // must agree.
    EXPECT_EQ(f.md5, test::md5_of_file(f.sourcePath));
    EXPECT_EQ(test::md5_of_file(f.targetPath), f.md5);
  }
  EXPECT_EQ(slurp(backups / "O1" / "qonjpg" / "大图" / "a.jpg"), "preview");
  EXPECT_TRUE(test::temp_copies(backups).empty());
  std::string log = log_text("backup");
  EXPECT_NE(log.find("创建备份任务: " + id + ", 文件数: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("开始备份任务: " + id), std::string::npos);
  EXPECT_NE(log.find("备份任务完成: " + id), std::string::npos);
  EXPECT_FALSE(shutdown_requested());

  // Again: every target is already there.
  std::string again = create();
  ASSERT_TRUE(run_backup_task(state, again, BackupRunMode::kFresh).has_value());
  EXPECT_EQ(task(again).skippedCount, 3u);
  // Skipped files don't count against the task: three skipped and none failed is still a success.
  EXPECT_EQ(task(again).taskStatus, "success");
}

TEST_F(BackupRun, ASecondRunIsRefusedAndChangesNothing) {
  write_text(photos / "a.jpg", "a");
  std::string id = create();
  const std::string before = tasks_file_text();
  // Holding the lock stands in for a run under way. The call must return an error instead of
  // waiting, since a wait on this same thread would never end.
  std::lock_guard running(*state.backup_run_lock);
  auto refused = run_backup_task(state, id, BackupRunMode::kFresh);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "已有备份任务正在执行");
  EXPECT_EQ(tasks_file_text(), before);
  // An unknown id gets the same answer, so the lock is tried before the task is looked up.
  EXPECT_EQ(run_backup_task(state, "none", BackupRunMode::kFresh).error(), "已有备份任务正在执行");
}

TEST_F(BackupRun, OneFilesFailureNeverStopsTheRunNorFailsTheTask) {
  write_text(photos / "gone.jpg", "g");
  write_text(photos / "grown.jpg", "small");
  write_text(photos / "same.jpg", "same");
  write_text(backups / "same.jpg", "same");
  write_text(photos / "fine.jpg", "fine");
  // Must come before the next two lines: the task lists gone.jpg while it exists and grown.jpg at
  // 5 bytes, then the run meets no file and 10 bytes.
  std::string id = create();
  std::filesystem::remove(photos / "gone.jpg");
  write_text(photos / "grown.jpg", "larger now");
  ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());

  BackupTask t = task(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.message, "备份完成，部分文件失败");
  // Four files: gone.jpg and grown.jpg fail, fine.jpg is copied, and same.jpg is skipped because
  // its target already matches.
  EXPECT_EQ(t.failCount, 2u);
  EXPECT_EQ(t.successCount, 1u);
  EXPECT_EQ(t.skippedCount, 1u);
  for (const auto& f : t.files) {
    auto name = std::filesystem::path(f.sourcePath).filename();
    if (name == "gone.jpg") {
      EXPECT_EQ(f.message, "源文件不存在");
    }
    if (name == "grown.jpg") {
      EXPECT_EQ(f.message, "备份文件校验失败");
    }
    if (name == "same.jpg") {
      EXPECT_EQ(f.status, "skipped");
      EXPECT_EQ(f.md5, md5_of("same"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(backups / "gone.jpg"));
  EXPECT_FALSE(std::filesystem::exists(backups / "grown.jpg"));
  EXPECT_TRUE(test::temp_copies(backups).empty());
}

TEST_F(BackupRun, ASourceReachedAgainThroughAnotherPathIsNeverCountedAsBackedUp) {
  write_text(photos / "a.jpg", "only copy");
  std::string id = create();
  // The target is the same file under another name (a hard link, as a bind
  // mount or a link would make it).
  ASSERT_EQ(::link((photos / "a.jpg").c_str(), (backups / "a.jpg").c_str()), 0);
  ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());
  BackupTask t = task(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  // The contents match here just as for a finished backup, which would be skipped. The run has to
  // notice that both names lead to one file, or it would report a second copy that doesn't exist.
  EXPECT_EQ(t.files[0].message, "备份目标与源文件是同一文件: " + (photos / "a.jpg").string());
  EXPECT_EQ(slurp(photos / "a.jpg"), "only copy");
}

TEST_F(BackupRun, ResumingCopiesAHalfCopiedFileAgainFromTheStart) {
  write_text(photos / "a.jpg", "aaaa");
  write_text(photos / "b.jpg", "bbbb");
  std::string id = create();
  // A run that died while copying b.jpg: its half copy beside the target.
  ASSERT_TRUE(
      change_backup_tasks(data_dir, [&](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
        auto& t = tasks.back();
        t.files[0].status = "success";
        t.files[0].md5 = md5_of(slurp(t.files[0].sourcePath));
        t.files[1].status = "copying";
        write_text(t.files[1].tempPath, "bb");
        // The statuses were edited by hand, so the task's counts must be brought into line with
        // them.
        recount_backup_task(t);
        return TaskSave::kNow;
      }).has_value());
  // An entry marked as success needs its copy on disk too. The paths come from the record, so this
  // holds whichever photo is listed first.
  write_text(task(id).files[0].targetPath, slurp(task(id).files[0].sourcePath));

  mark_interrupted_backup_tasks(state);
  EXPECT_EQ(task(id).taskStatus, "interrupted");
  // The blanks around the id are trimmed, and the trimmed id is what comes back. The marking above
  // has to come first, as it gives the status this call accepts.
  ASSERT_EQ(prepare_backup_resume(data_dir, " " + id + "\n").value(), id);
  EXPECT_EQ(task(id).taskStatus, "resuming");
  EXPECT_EQ(task(id).message, "正在继续备份");
  // Returns nothing to check and finishes the run before it returns, so the task can be read right
  // after it.
  resume_backup_worker(state, id);

  BackupTask t = task(id);
  EXPECT_EQ(t.taskStatus, "success");
  EXPECT_FALSE(t.interruptedAt.has_value());
  EXPECT_EQ(t.successCount, 2u);
  // Adding the whole source to the leftover "bb" would give six bytes instead of four.
  EXPECT_EQ(slurp(backups / "b.jpg"), "bbbb");
  EXPECT_TRUE(test::temp_copies(backups).empty());

  // Only an interrupted task can be resumed.
  EXPECT_EQ(prepare_backup_resume(data_dir, id).error(), "当前备份任务不可续备");
  // Blanks alone trim to an empty id, which is reported like an unknown one.
  EXPECT_EQ(prepare_backup_resume(data_dir, "  ").error(), "备份任务不存在");
  EXPECT_EQ(prepare_backup_resume(data_dir, "nope").error(), "备份任务不存在");
}

TEST_F(BackupRun, TheShutdownFollowsOnlyASuccessfulBackupWhenItIsAskedFor) {
  write_text(photos / "a.jpg", "a");
  std::string id = create();
  ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());
  EXPECT_FALSE(shutdown_requested());

  turn_shutdown_on();
  write_text(photos / "b.jpg", "b");
  id = create();
  // Removed after the task listed it, so this file fails and the run ends as a partial success,
  // which must not lead to a shutdown.
  std::filesystem::remove(photos / "b.jpg");
  ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());
  EXPECT_EQ(task(id).taskStatus, "partial_success");
  EXPECT_FALSE(shutdown_requested());

  // A task without files ends at once, successfully.
  ASSERT_TRUE(change_backup_tasks(data_dir, [](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
                tasks.push_back(
                    BackupTask{.id = "empty", .taskType = "backup", .taskStatus = "running"});
                return TaskSave::kNow;
              }).has_value());
  ASSERT_TRUE(run_backup_task(state, "empty", BackupRunMode::kFresh).has_value());
  EXPECT_EQ(task("empty").taskStatus, "success");
  EXPECT_EQ(task("empty").message, "备份完成");
  // The stub may write its line after the run has returned, hence the wait. The text must be
  // exactly one line, so a request from an earlier run would show up here too.
  ASSERT_TRUE(test::eventually([&] { return shutdown_recorded(); })) << slurp(shutdown_marker);
  EXPECT_NE(log_text("backup").find("自动备份完成，准备自动关机"), std::string::npos);
}

TEST_F(BackupRun, AShutdownTheSystemRefusesIsLogged) {
  turn_shutdown_on();
  // This command starts and then fails, so its exit status is known only once it ends, and the log
  // line has to be waited for.
  power::testing::set_shutdown_command({"sh", "-c", "exit 3"});
  shutdown_after_backup(state);
  EXPECT_TRUE(test::eventually([&] {
    return log_text("backup").find("自动关机失败: 执行关机命令失败: exit status: 3") !=
           std::string::npos;
  })) << log_text("backup");

  // This command can't be started at all. That is known before the call returns, so the log is
  // read without waiting.
  power::testing::set_shutdown_command({"ruk-no-such-shutdown-command"});
  shutdown_after_backup(state);
  EXPECT_NE(log_text("backup").find(
                "自动关机失败: 执行关机命令失败: No such file or directory (os error 2)"),
            std::string::npos);
}

}  // namespace
}  // namespace ruk
