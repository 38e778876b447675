// The backup and migration commands over real folders: what they save, what
// they refuse, the runs they start, and what is left after a save of the
// settings, a thread that cannot be had or a process killed mid-run.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "../backup/migration_fixture.hpp"
#include "../support/server_process.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/status.hpp"
#include "command_client.hpp"
#include "core/clock.hpp"
#include "core/config_document.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::error_of;
using test::slurp;
using test::write_text;

class BackupCommands : public test::MigrationFixture {
 protected:
  ~BackupCommands() override { threads::testing::set_start_fault({}); }

  void seed(int count = 5) {
    for (int i = 0; i < count; ++i) {
      write_text(photos / (i % 2 ? "O1_L1_1" : "O2_L2_1/sub") / (std::to_string(i) + ".jpg"),
                 test::pattern_bytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    }
  }

  Result<std::string> migrate(const std::string& id, const std::string& kind,
                              const std::string& target) {
    return test::call_command(state, "start_directory_migration",
                              {{"id", id}, {"directoryKind", kind}, {"targetPath", target}});
  }

  bool migrations_settled() const {
    return test::eventually([&] {
      auto tasks = load_migration_tasks(data_dir);
      return tasks && std::none_of(tasks->begin(), tasks->end(), [](const MigrationTask& t) {
               return t.taskStatus == "running" || t.taskStatus == "resuming";
             });
    });
  }

  std::filesystem::path moved = tmp.path() / "moved";
};

TEST_F(BackupCommands, AMigrationMovesThePhotosSwitchesTheDirectoryAndPhotosAnswerFromTheNewPlace) {
  upload("ph1", "a.jpg", "first photo");
  upload("ph2", "b.cr3", std::string(200000, 'r'));
  write_text(photos / "loose" / "c.jpg", "loose file");

  auto answer = migrate("p1", "photo", "  " + moved.string() + "\t");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  MigrationTask task = migration_tasks().back();
  EXPECT_EQ(task.targetPath, moved.string());
  EXPECT_EQ(task.directoryId, "p1");
  EXPECT_EQ(task.dirType, "photo");
  EXPECT_EQ(task.sourcePath, photos.string());
  EXPECT_EQ(task.totalCount, 3u);
  EXPECT_EQ(task.startedAt.size(), 19u);
  // The statuses as the run had them when the answer was written, compact
  // and in their members' order.
  EXPECT_TRUE(answer->starts_with("[{\"taskId\":\"" + task.id +
                                  "\",\"directoryId\":\"p1\",\"directoryKind\":\"photo\","
                                  "\"taskStatus\":\""))
      << *answer;
  EXPECT_NE(answer->find("\"progressPercent\":"), std::string::npos);
  EXPECT_TRUE(answer->ends_with("}]"));
  EXPECT_NE(log_text("migration").find("创建迁移任务: " + task.id + ", 文件数: 3"),
            std::string::npos);

  ASSERT_TRUE(migrations_settled());
  EXPECT_EQ(migration(task.id).taskStatus, "success");
  EXPECT_EQ(state.config->snapshot().photoDirectories[0].path, moved.string());
  EXPECT_EQ(load_config(data_dir).value().photoDirectories[0].path, moved.string());
  // The emptied old place goes right after the task has been saved as done.
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(photos); }));
  EXPECT_EQ(slurp(moved / "loose" / "c.jpg"), "loose file");
  for (const auto& [id, bytes] :
       {std::pair{"ph1", std::string("first photo")}, std::pair{"ph2", std::string(200000, 'r')}}) {
    auto got = download(id);
    EXPECT_EQ(got.status, 200u) << id;
    EXPECT_EQ(got.bytes, bytes);
    EXPECT_TRUE(got.served_from.starts_with(moved.string())) << got.served_from;
  }
  auto statuses = test::call_command(state, "load_migration_statuses");
  EXPECT_EQ(*statuses, "[{\"taskId\":\"" + task.id +
                           "\",\"directoryId\":\"p1\",\"directoryKind\":\"photo\",\"taskStatus\":"
                           "\"success\",\"progressPercent\":100,\"message\":\"迁移完成\","
                           "\"errorDetail\":\"迁移完成\"}]");
}

TEST_F(BackupCommands, MigrationTargetsThatWouldLoseOrOverwriteFilesAreRefusedBeforeAnyTaskIsSaved) {
  seed(2);
  const std::string s = photos.string();
  const auto display = tmp.path() / "shared" / "display";
  std::filesystem::create_directories(display);
  std::filesystem::create_symlink(photos, tmp.path() / "link-to-photos");
  set_config([&](PhotoServerConfig& c) {
    c.photoDirectories.push_back(test::directory("d1", "display", display));
    c.photoDirectories.push_back(test::directory("gone", "photo", tmp.path() / "deleted"));
  });
  const std::string link = (tmp.path() / "link-to-photos").string();
  const std::string backup_dir = backups.string();

  struct Case {
    std::string id, kind, target, refusal;
  };
  const std::vector<Case> cases = {
      {"p1", "photo", " \t ", "新文件夹路径不能为空"},
      {"nope", "photo", moved.string(), "文件夹不存在"},
      // "Backup" is not "backup": the id is looked up among the photo directories.
      {"b1", "Backup", moved.string(), "文件夹不存在"},
      {"gone", "photo", moved.string(), "源文件夹不存在"},
      // As written.
      {"p1", "photo", s + "/", "新文件夹不能与源文件夹相同"},
      {"p1", "photo", tmp.path().string() + "//photos/.", "新文件夹不能与源文件夹相同"},
      {"p1", "photo", s + "/inner", "新文件夹不能放在源文件夹内部"},
      {"p1", "photo", s + "/a/../b", "新文件夹不能放在源文件夹内部"},
      {"p1", "photo", "moved", "新文件夹路径必须是绝对路径: moved"},
      // Through a link to the source.
      {"p1", "photo", link, "新文件夹不能与源文件夹相同"},
      {"p1", "photo", link + "/new/deeper", "新文件夹不能放在源文件夹内部"},
      // Around the source: the run would end by removing it.
      {"p1", "photo", tmp.path().string(),
       "新文件夹不能包含源文件夹: " + tmp.path().string() + " 包含 " + s},
      // Onto, into or around another configured directory.
      {"p1", "photo", backup_dir,
       "新文件夹不能与其他已配置的文件夹相同: " + backup_dir + " 与 " + backup_dir},
      {"p1", "photo", backup_dir + "/photos",
       "新文件夹不能放在其他已配置的文件夹内部: " + backup_dir + "/photos 位于 " + backup_dir + " 内"},
      {"p1", "photo", (tmp.path() / "shared").string(),
       "新文件夹不能包含其他已配置的文件夹: " + (tmp.path() / "shared").string() + " 包含 " +
           display.string()},
      {"b1", "backup", s + "/backups",
       "新文件夹不能放在其他已配置的文件夹内部: " + s + "/backups 位于 " + s + " 内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id + " -> " + c.target);
    EXPECT_EQ(error_of(migrate(c.id, c.kind, c.target)), c.refusal);
  }
  EXPECT_TRUE(migration_tasks().empty());
  EXPECT_EQ(log_text("migration"), "");

  // A sibling whose name only begins like the source's is another folder.
  ASSERT_TRUE(migrate("p1", "photo", s + "-new").has_value());
  ASSERT_TRUE(migrations_settled());
  EXPECT_EQ(migration_tasks().back().taskStatus, "success");
}

TEST_F(BackupCommands, OneUnfinishedMigrationPerDirectoryAndAnEmptySourceStillRuns) {
  // An interrupted task of p1, as a restart leaves it.
  start_migration("p1", "photo", moved);
  mark_interrupted_migration_tasks(state);
  EXPECT_EQ(error_of(migrate("p1", "photo", (tmp.path() / "elsewhere").string())),
            "已有迁移任务未完成");
  // Another directory, and the same id in the other list, are free.
  auto answer = migrate("b1", "backup", (tmp.path() / "backups-new").string());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(migrations_settled());
  MigrationTask empty = migration_tasks().back();
  EXPECT_EQ(empty.totalCount, 0u);
  EXPECT_EQ(empty.taskStatus, "success");
  EXPECT_EQ(state.config->snapshot().backupDirectories[0].path,
            (tmp.path() / "backups-new").string());
  EXPECT_EQ(migration_tasks().size(), 2u);
}

TEST_F(BackupCommands, TaskFilesThatCannotBeReadAndALogLineThatCannotBeWritten) {
  seed(2);
  write_text(data_dir / "data" / "migration-tasks.json", "[{");
  write_text(data_dir / "data" / "backup-tasks.json", "{}");
  for (const char* command : {"load_migration_statuses", "resume_directory_migration"}) {
    auto answer = test::call_command(state, command, {{"taskId", "t"}});
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_TRUE(answer.error().starts_with("解析数据失败: ")) << answer.error();
  }
  auto migrated = migrate("p1", "photo", moved.string());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_TRUE(migrated.error().starts_with("解析数据失败: ")) << migrated.error();
  for (const char* command : {"load_backup_status", "start_backup_now", "resume_backup_task"}) {
    auto answer = test::call_command(state, command, {{"taskId", "t"}});
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_TRUE(answer.error().starts_with("解析数据失败: ")) << answer.error();
  }
  std::filesystem::remove(data_dir / "data" / "migration-tasks.json");
  std::filesystem::remove(data_dir / "data" / "backup-tasks.json");

  // The task is saved before its log line; without the line no run starts,
  // and the task waits, "running", for the repair of the next start.
  write_text(data_dir / "logs", "a file where the folder would be");
  auto unlogged = migrate("p1", "photo", moved.string());
  ASSERT_FALSE(unlogged.has_value());
  EXPECT_TRUE(unlogged.error().starts_with("创建日志目录失败: ")) << unlogged.error();
  MigrationTask task = migration_tasks().back();
  EXPECT_EQ(task.taskStatus, "running");
  EXPECT_EQ(task.successCount, 0u);
  EXPECT_TRUE(std::filesystem::exists(photos));
  EXPECT_FALSE(std::filesystem::exists(moved));
}

TEST_F(BackupCommands, ResumingAMigrationTakesOnlyTasksThatCanGoOn) {
  seed(3);
  EXPECT_EQ(error_of(test::call_command(state, "resume_directory_migration", {{"taskId", "  "}})),
            "迁移任务不存在");
  EXPECT_EQ(error_of(test::call_command(state, "resume_directory_migration", {{"taskId", "x"}})),
            "迁移任务不存在");

  // A run whose second file failed: partial success, one file left behind.
  std::string id = start_migration("p1", "photo", moved);
  int opened = 0;
  fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& p) {
    return op == "open" && p.native().ends_with(".ruk-backup-tmp") && ++opened == 2 ? EIO : 0;
  });
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  fs::testing::set_fault_hook({});
  ASSERT_EQ(migration(id).taskStatus, "partial_success");
  ASSERT_EQ(migration(id).failCount, 1u);

  auto answer = test::call_command(state, "resume_directory_migration", {{"taskId", " " + id + " "}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_NE(answer->find("\"taskId\":\"" + id + "\""), std::string::npos);
  ASSERT_TRUE(migrations_settled());
  MigrationTask done = migration(id);
  EXPECT_EQ(done.taskStatus, "success");
  EXPECT_EQ(done.successCount, 3u);
  EXPECT_EQ(state.config->snapshot().photoDirectories[0].path, moved.string());
  EXPECT_TRUE(test::temp_copies(moved).empty());

  EXPECT_EQ(error_of(test::call_command(state, "resume_directory_migration", {{"taskId", id}})),
            "当前迁移任务不可继续");
}

TEST_F(BackupCommands, ABackupOnDemandRunsToItsEndAndAnUnfinishedOneHoldsTheNextOff) {
  seed(4);
  auto answer = test::call_command(state, "start_backup_now");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->starts_with("{\"lastTaskId\":")) << *answer;
  EXPECT_TRUE(answer->find("\"message\":") != std::string::npos);
  ASSERT_TRUE(backups_settled());
  BackupTask task = backup_tasks().back();
  EXPECT_EQ(task.taskStatus, "success");
  EXPECT_EQ(task.successCount, 4u);
  for (const auto& f : task.files) EXPECT_EQ(test::md5_of_file(f.targetPath), f.md5);
  EXPECT_NE(log_text("backup").find("立即触发备份任务: " + task.id), std::string::npos);

  auto status = test::call_command(state, "load_backup_status");
  EXPECT_EQ(*status, ruk::json::to_compact(build_backup_status(data_dir).value()));
  EXPECT_NE(status->find("\"lastStatus\":\"success\""), std::string::npos);

  // Nothing chosen to back up: the finished task shows as the last one.
  set_config([](PhotoServerConfig& c) { c.backup.types = {"nothing"}; });
  auto none = test::call_command(state, "start_backup_now");
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->find("\"lastStatus\":\"failed\",\"lastMessage\":\"未选择备份类型\""),
            std::string::npos)
      << *none;

  // An interrupted backup holds every new one off.
  set_config([](PhotoServerConfig& c) { c.backup.types = {"photo"}; });
  auto id = create_backup_task(state, config);
  ASSERT_TRUE(id && *id);
  mark_interrupted_backup_tasks(state);
  EXPECT_EQ(error_of(test::call_command(state, "start_backup_now")), "已有备份任务未完成");
  EXPECT_EQ(error_of(test::call_command(state, "resume_backup_task", {{"taskId", ""}})),
            "备份任务不存在");
  auto resumed = test::call_command(state, "resume_backup_task", {{"taskId", "\u3000" + **id + " "}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  ASSERT_TRUE(backups_settled());
  EXPECT_EQ(backup_tasks().back().taskStatus, "success");
  EXPECT_EQ(error_of(test::call_command(state, "resume_backup_task", {{"taskId", **id}})),
            "当前备份任务不可续备");
}

TEST_F(BackupCommands, ARunWhoseThreadCannotBeStartedLeavesItsTaskInterruptedAndResumable) {
  seed(2);
  // The commands' own threads are there before the system refuses more.
  ASSERT_TRUE(test::call_command(state, "load_backup_status").has_value());
  ASSERT_TRUE(test::call_command(state, "load_clients").has_value());
  threads::testing::set_start_fault([] { return EAGAIN; });
  EXPECT_EQ(error_of(migrate("p1", "photo", moved.string())),
            "启动迁移线程失败: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(error_of(test::call_command(state, "start_backup_now")),
            "启动备份线程失败: Resource temporarily unavailable (os error 11)");
  threads::testing::set_start_fault({});

  MigrationTask migration_task = migration_tasks().back();
  BackupTask backup_task = backup_tasks().back();
  EXPECT_EQ(migration_task.taskStatus, "interrupted");
  EXPECT_EQ(backup_task.taskStatus, "interrupted");
  // Neither holds the update apply off.
  EXPECT_FALSE(build_backup_status(data_dir).value().running);
  EXPECT_FALSE(is_migration_running(data_dir).value());

  ASSERT_TRUE(test::call_command(state, "resume_directory_migration", {{"taskId", migration_task.id}})
                  .has_value());
  ASSERT_TRUE(migrations_settled());
  EXPECT_EQ(migration(migration_task.id).taskStatus, "success");
  // The backup now reads from the moved folder it was listed in before: its
  // files fail, and it ends without losing anything.
  ASSERT_TRUE(test::call_command(state, "resume_backup_task", {{"taskId", backup_task.id}})
                  .has_value());
  ASSERT_TRUE(backups_settled());
  EXPECT_NE(backup_tasks().back().taskStatus, "interrupted");
}

// A settings save while runs are under way: the save lands, the backup
// check after it finds the running backup and starts none, and the end of a
// migration switches its directory in the configuration the save installed.
TEST_F(BackupCommands, SavingTheSettingsDuringARunningBackupAndMigration) {
  seed(3);
  testing::set_clock([] { return test::local_time(2024, 5, 6, 9, 30, 10); });
  // Both runs read the same folder: the backup is let go first and the
  // migration only once it has ended, or a busy machine lets the migration
  // take files from under the backup.
  std::promise<void> backup_go, migration_go;
  std::shared_future<void> backup_gate = backup_go.get_future().share();
  std::shared_future<void> migration_gate = migration_go.get_future().share();
  std::atomic<int> waiting{0};
  crash_point::testing::set_hook([&](std::string_view point, const std::filesystem::path& path) {
    if (point == "after-rename" || point == "after-source-removal") {
      const bool backup = path.string().starts_with(backups.string() + "/");
      ++waiting;
      (backup ? backup_gate : migration_gate).wait();
    }
    return 0;
  });
  ASSERT_TRUE(test::call_command(state, "start_backup_now").has_value());
  ASSERT_TRUE(migrate("p1", "photo", moved.string()).has_value());
  ASSERT_TRUE(test::eventually([&] { return waiting.load() >= 2; }));

  json saved = json::parse(test::call_command(state, "load_photo_server_config").value());
  saved["port"] = 19001;
  saved["backup"]["enabled"] = true;
  saved["backup"]["time"] = "09:30";
  auto answer = test::call_command(state, "save_photo_server_config", {{"config", saved}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(test::eventually([&] {
    return log_text("backup").find("已有备份任务未完成，保存设置后不重复触发备份") !=
           std::string::npos;
  }));

  backup_go.set_value();
  ASSERT_TRUE(backups_settled());
  migration_go.set_value();
  ASSERT_TRUE(migrations_settled());
  crash_point::testing::set_hook({});
  EXPECT_EQ(backup_tasks().size(), 1u);
  EXPECT_EQ(backup_tasks().back().taskStatus, "success");
  EXPECT_EQ(migration_tasks().back().taskStatus, "success");
  for (const auto& c : {state.config->snapshot(), load_config(data_dir).value()}) {
    EXPECT_EQ(c.port, 19001);
    EXPECT_EQ(c.photoDirectories[0].path, moved.string());
  }
}

// Runs the command named in its environment and waits to be killed at the
// crash point named there; run only by the tests below, in a process of its own.
// With RUK_TEST_RECORD_POINTS it writes every crash point that it passes, one
// "<point>\t<file name>" line each, to the file named there.
TEST(CommandsCrashChild, DISABLED_RunsTheCommandOfItsEnvironment) {
  std::filesystem::path data_dir = std::getenv("RUK_TEST_DATA_DIR");
  std::mutex record_mutex;
  if (const char* record = std::getenv("RUK_TEST_RECORD_POINTS")) {
    crash_point::testing::set_hook(
        [&, file = std::string(record)](std::string_view point, const std::filesystem::path& path) {
          std::lock_guard lock(record_mutex);
          std::ofstream(file, std::ios::app) << point << '\t' << path.filename().string() << '\n';
          return 0;
        });
  }
  auto state = build_state(data_dir, load_config(data_dir).value(), {});
  auto answer = test::call_command(state, std::getenv("RUK_TEST_COMMAND"),
                                   json::parse(std::getenv("RUK_TEST_ARGS")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The run goes on in its thread until the crash point ends the process, or
  // to its end. Its run lock is looked at only once its task has ended: a
  // run that found the lock taken by the look would refuse to start.
  std::string seen;
  EXPECT_TRUE(test::eventually(
      [&] {
        auto backups = load_backup_tasks(data_dir);
        auto migrations = load_migration_tasks(data_dir);
        auto busy = [](const auto& t) {
          return t.taskStatus == "running" || t.taskStatus == "resuming";
        };
        seen = slurp(data_dir / "data" / "backup-tasks.json").substr(0, 600) +
               slurp(data_dir / "data" / "migration-tasks.json").substr(0, 600);
        return backups && migrations && std::none_of(backups->begin(), backups->end(), busy) &&
               std::none_of(migrations->begin(), migrations->end(), busy);
      },
      std::chrono::seconds(60)))
      << seen;
  bool ended = test::eventually([&] {
    std::unique_lock backup(*state.backup_run_lock, std::try_to_lock);
    std::unique_lock migration(*state.migration_run_lock, std::try_to_lock);
    return backup.owns_lock() && migration.owns_lock();
  });
  EXPECT_TRUE(ended);
  crash_point::testing::set_hook({});
  // The command threads live on; the process ends here as the program ends,
  // without the exit-time leak check of sanitizer builds, which would count
  // what those threads still hold.
  if (ended && !::testing::Test::HasFailure()) std::_Exit(0);
}

class CommandsE2E : public BackupCommands {
 protected:
  // Runs the command in a process of its own that is killed at `point`,
  // then starts over as a restart would: a fresh state from the files, and
  // the repair of unfinished tasks.
  void kill_during(const std::string& command, const json& args, const std::string& point) {
    process::CaptureOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto child = process::run_captured(
        {"env", "RUK_CRASH_POINT=" + point, "RUK_TEST_DATA_DIR=" + data_dir.string(),
         "RUK_TEST_COMMAND=" + command, "RUK_TEST_ARGS=" + args.dump(),
         std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=CommandsCrashChild.DISABLED_RunsTheCommandOfItsEnvironment",
         "--gtest_also_run_disabled_tests"},
        options);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_FALSE(child->exit_code.has_value()) << child->out << child->err;
    ASSERT_FALSE(child->timed_out);
    state = build_state(data_dir, load_config(data_dir).value(), {});
    mark_interrupted_backup_tasks(state);
    mark_interrupted_migration_tasks(state);
  }
};

TEST_F(CommandsE2E, ResumeBackupTaskFinishesWhatAKilledRunLeft) {
  seed(6);
  kill_during("start_backup_now", json::object(), "after-rename#3");
  BackupTask left = backup_tasks().back();
  ASSERT_EQ(left.taskStatus, "interrupted");
  // Killed after its third copy took its place: the rest were never made.
  std::size_t copied = 0;
  for (const auto& f : left.files) copied += std::filesystem::exists(f.targetPath);
  ASSERT_EQ(copied, 3u);

  auto answer = test::call_command(state, "resume_backup_task", {{"taskId", left.id}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(backups_settled());
  BackupTask done = backup_tasks().back();
  EXPECT_EQ(done.taskStatus, "success");
  // The copies made before the kill are checked and kept, not made again.
  EXPECT_EQ(done.successCount + done.skippedCount, 6u);
  EXPECT_EQ(done.failCount, 0u);
  for (const auto& f : done.files) EXPECT_EQ(test::md5_of_file(f.targetPath), f.md5);
  EXPECT_TRUE(test::temp_copies(backups).empty());
}

TEST_F(CommandsE2E, ResumeDirectoryMigrationFinishesWhatAKilledRunLeft) {
  seed(6);
  std::map<std::string, std::string> originals;
  for (const auto& e : std::filesystem::recursive_directory_iterator(photos)) {
    if (e.is_regular_file()) {
      originals[std::filesystem::relative(e.path(), photos)] = test::md5_of_file(e.path());
    }
  }
  kill_during("start_directory_migration",
              {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved.string()}},
              "after-temp-copy#3");
  MigrationTask left = migration_tasks().back();
  ASSERT_EQ(left.taskStatus, "interrupted");
  EXPECT_EQ(state.config->snapshot().photoDirectories[0].path, photos.string());

  auto answer = test::call_command(state, "resume_directory_migration", {{"taskId", left.id}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(migrations_settled());
  EXPECT_EQ(migration(left.id).taskStatus, "success");
  EXPECT_EQ(load_config(data_dir).value().photoDirectories[0].path, moved.string());
  for (const auto& [rel, md5] : originals) {
    EXPECT_EQ(test::md5_of_file(moved / rel), md5) << rel;
    EXPECT_FALSE(std::filesystem::exists(photos / rel)) << rel;
  }
  EXPECT_TRUE(test::temp_copies(moved).empty());
}

// A kill at every crash point that a backup or a migration passes, in its
// command's save, in its run and in the saves of the task file, the settings
// and the photo index, each followed by a start of the real program (its
// repair of what was left) and the window's way to go on: resume the task,
// or start anew when none was saved.
class KillAtEveryPoint : public CommandsE2E {
 protected:
  enum class Kind { kBackup, kMigration };

  // The folders, settings and photo index of one case, under `root`, and the
  // program that will restart on them.
  void fresh_place(const std::filesystem::path& root) {
    server = std::make_unique<test::ServerProcess>("{}");
    photos = root / "photos";
    backups = root / "backups";
    moved = root / "moved";
    data_dir = server->data_dir();
    std::filesystem::create_directories(backups);
    config = PhotoServerConfig{};
    config.bindHost = "127.0.0.1";
    config.port = server->port();
    config.photoDirectories = {test::directory("p1", "photo", photos)};
    config.backupDirectories = {test::directory("b1", "photo", backups)};
    config.backup.types = {"photo"};
    config.update.enabled = false;
    config.updateDefaultOnMigrated = true;
    ASSERT_TRUE(save_config(data_dir, config).has_value());
    state = build_state(data_dir, config, {});
    originals.clear();
    std::vector<PhotoMeta> index;
    for (int i = 0; i < 4; ++i) {
      std::string rel = (i % 2 ? "O1_L1_1/" : "O2_L2_1/sub/") + std::to_string(i) + ".jpg";
      std::string bytes =
          test::pattern_bytes(40000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
      write_text(photos / rel, bytes);
      originals[rel] = test::md5_of(bytes);
      index.push_back(PhotoMeta{.orderId = "O",
                                .orderLineId = "L",
                                .photoId = "ph" + std::to_string(i),
                                .fileName = std::to_string(i) + ".jpg",
                                .originalPath = (photos / rel).string(),
                                .fileSize = bytes.size(),
                                .md5 = originals[rel],
                                .updatedAt = "2024-01-01 00:00:00"});
    }
    ASSERT_TRUE(save_photo_index(state, index).has_value());
  }

  std::pair<std::string, json> start_command(Kind kind) const {
    if (kind == Kind::kBackup) return {"start_backup_now", json::object()};
    return {"start_directory_migration",
            {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved.string()}}};
  }

  // The child's run of a command; true when it was killed.
  bool run_child(const std::string& command, const json& args, const std::string& point,
                 const std::string& record = {}) {
    std::vector<std::string> argv = {"env", "RUK_TEST_DATA_DIR=" + data_dir.string(),
                                     "RUK_TEST_COMMAND=" + command, "RUK_TEST_ARGS=" + args.dump()};
    if (!point.empty()) argv.push_back("RUK_CRASH_POINT=" + point);
    if (!record.empty()) argv.push_back("RUK_TEST_RECORD_POINTS=" + record);
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=CommandsCrashChild.DISABLED_RunsTheCommandOfItsEnvironment");
    argv.push_back("--gtest_also_run_disabled_tests");
    process::CaptureOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto child = process::run_captured(argv, options);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return false;
    EXPECT_FALSE(child->timed_out);
    EXPECT_TRUE(!child->exit_code || *child->exit_code == 0) << child->out << child->err;
    return !child->exit_code.has_value();
  }
  bool run_child(Kind kind, const std::string& point, const std::string& record = {}) {
    auto [command, args] = start_command(kind);
    return run_child(command, args, point, record);
  }

  // The window's "continue" for the newest task of the kind.
  std::pair<std::string, json> resume_command(Kind kind) {
    if (kind == Kind::kBackup)
      return {"resume_backup_task", {{"taskId", backup_tasks().back().id}}};
    return {"resume_directory_migration", {{"taskId", migration_tasks().back().id}}};
  }

  // Every point the run passes, as "<point>:<file name>#<n>", in order.
  std::vector<std::string> points_of(Kind kind) {
    test::TempDir place;
    fresh_place(place.path());
    auto record = place.path() / "points";
    EXPECT_FALSE(run_child(kind, "", record.string()));
    std::vector<std::string> points;
    std::map<std::string, int> seen;
    std::istringstream lines(test::slurp(record));
    for (std::string line; std::getline(lines, line);) {
      auto tab = line.find('\t');
      std::string key = line.substr(0, tab) + ":" + line.substr(tab + 1);
      points.push_back(key + "#" + std::to_string(++seen[key]));
    }
    return points;
  }

  bool settled() const {
    return test::eventually([&] {
      auto backups = load_backup_tasks(data_dir);
      auto migrations = load_migration_tasks(data_dir);
      auto busy = [](const auto& t) {
        return t.taskStatus == "running" || t.taskStatus == "resuming";
      };
      return backups && migrations && std::none_of(backups->begin(), backups->end(), busy) &&
             std::none_of(migrations->begin(), migrations->end(), busy);
    });
  }

  // The real program starts on what a kill left, repairs it and is stopped.
  void restart() {
    server->start();
    ASSERT_TRUE(settled());
    server->stop();
    state = build_state(data_dir, load_config(data_dir).value(), {});
  }

  // The window goes on as the task file tells it: resumes the task, or
  // starts anew when none was saved.
  void go_on(Kind kind) {
    Result<std::string> answer = std::string("nothing to do");
    if (kind == Kind::kBackup) {
      auto tasks = backup_tasks();
      if (tasks.empty()) {
        answer = test::call_command(state, "start_backup_now");
      } else if (tasks.back().taskStatus == "interrupted") {
        auto [command, args] = resume_command(kind);
        answer = test::call_command(state, command, args);
      }
    } else {
      auto tasks = migration_tasks();
      if (tasks.empty()) {
        answer = test::call_command(state, "start_directory_migration", start_command(kind).second);
      } else if (tasks.back().taskStatus != "success") {
        auto [command, args] = resume_command(kind);
        answer = test::call_command(state, command, args);
      }
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(settled());
    // The run's thread lets its lock go last.
    ASSERT_TRUE(test::eventually([&] {
      std::unique_lock backup(*state.backup_run_lock, std::try_to_lock);
      std::unique_lock migration(*state.migration_run_lock, std::try_to_lock);
      return backup.owns_lock() && migration.owns_lock();
    }));
  }

  void expect_ended_well(Kind kind) {
    if (kind == Kind::kBackup) {
      EXPECT_EQ(backup_tasks().back().taskStatus, "success");
    } else {
      EXPECT_EQ(migration_tasks().back().taskStatus, "success");
      EXPECT_EQ(load_config(data_dir).value().photoDirectories[0].path, moved.string());
    }
    expect_nothing_lost(kind, true);
  }

  // Files left by a save or a copy that never finished.
  static std::vector<std::filesystem::path> temporaries(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".ruk-tmp-") || name.ends_with(".ruk-backup-tmp"))
        out.push_back(it->path());
    }
    return out;
  }

  void expect_nothing_lost(Kind kind, bool done) {
    test::expect_originals_kept(originals, photos, kind == Kind::kBackup ? backups : moved,
                                kind == Kind::kBackup, done);
    EXPECT_TRUE(load_backup_tasks(data_dir).has_value());
    EXPECT_TRUE(load_migration_tasks(data_dir).has_value());
    EXPECT_TRUE(load_config(data_dir).has_value());
    auto index = load_photo_index(state);
    ASSERT_TRUE(index.has_value()) << index.error();
    if (done) {
      // Every photo of the index answers from where the index says, whole.
      for (const auto& p : *index) {
        EXPECT_EQ(test::md5_of_file(p.originalPath), p.md5) << p.photoId << " " << p.originalPath;
      }
      for (const auto& root : {photos, backups, moved, data_dir}) {
        EXPECT_EQ(temporaries(root), std::vector<std::filesystem::path>{}) << root;
      }
    }
  }

  std::unique_ptr<test::ServerProcess> server;
  std::map<std::string, std::string> originals;
};

TEST_F(KillAtEveryPoint, NothingIsLostAndEveryTaskGoesOnToItsEnd) {
  for (Kind kind : {Kind::kBackup, Kind::kMigration}) {
    const char* kind_name = kind == Kind::kBackup ? "backup" : "migration";
    std::vector<std::string> points = points_of(kind);
    // At least the command's save, the steps of every copy and the end.
    ASSERT_GE(points.size(), kind == Kind::kBackup ? 14u : 20u) << ::testing::PrintToString(points);
    std::size_t killed = 0;
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(kind_name) + " killed at " + point);
      test::TempDir place;
      fresh_place(place.path());
      // Saves of progress are timed, so a slower run may reach a save fewer
      // times; every other point is reached on every run.
      bool was_killed = run_child(kind, point);
      if (!point.starts_with("before-rename:")) {
        EXPECT_TRUE(was_killed);
      }
      killed += was_killed;
      expect_nothing_lost(kind, false);
      restart();
      go_on(kind);
      expect_ended_well(kind);
      server.reset();
    }
    EXPECT_GE(killed * 10, points.size() * 9) << kind_name;
  }
}

TEST_F(KillAtEveryPoint, AResumptionKilledInItsSaveOrItsFirstCopyIsResumedAgain) {
  for (Kind kind : {Kind::kBackup, Kind::kMigration}) {
    const std::string tasks_file =
        kind == Kind::kBackup ? "backup-tasks.json" : "migration-tasks.json";
    for (const std::string& point :
         {"before-rename:" + tasks_file + "#1", std::string("after-temp-copy#1")}) {
      SCOPED_TRACE(std::string(kind == Kind::kBackup ? "backup" : "migration") +
                   " resumption killed at " + point);
      test::TempDir place;
      fresh_place(place.path());
      ASSERT_TRUE(run_child(kind, "after-rename#2"));
      restart();
      auto [command, args] = resume_command(kind);
      EXPECT_TRUE(run_child(command, args, point));
      expect_nothing_lost(kind, false);
      restart();
      go_on(kind);
      expect_ended_well(kind);
      server.reset();
    }
  }
}

}  // namespace
}  // namespace ruk
