// A run cut short at each step of its writes, by a failure or by the end of
// the process, then the repair of a restart and a resumption: nothing may be
// lost, every task file must read, and no temporary copy may stay.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "../support/scoped_mount.hpp"
#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "core/process.hpp"
#include "migration_fixture.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::slurp;
using test::write_text;

enum class Kind { kBackup, kMigration };

class Faults : public test::MigrationFixture {
 protected:
  std::filesystem::path moved = tmp.path() / "moved";
  std::map<std::string, std::string> originals;  // relative path -> MD5

  // The folders, settings and shared state of one case, under `root`.
  void fresh_place(const std::filesystem::path& root) {
    photos = root / "photos";
    backups = root / "backups";
    moved = root / "moved";
    data_dir = root / "data";
    std::filesystem::create_directories(backups);
    config.photoDirectories = {test::directory("p1", "photo", photos)};
    config.backupDirectories = {test::directory("b1", "photo", backups)};
    state = build_state(data_dir, config, {});
    ASSERT_TRUE(save_config(data_dir, config).has_value());
    originals.clear();
    seed();
  }

  void seed(int count = 6, std::size_t size = 70000) {
    for (int i = 0; i < count; ++i) {
      std::string rel = (i % 2 ? "O1/" : "O2/sub/") + std::to_string(i) + ".jpg";
      std::string bytes =
          test::pattern_bytes(size + static_cast<std::size_t>(i), static_cast<unsigned>(i));
      write_text(photos / rel, bytes);
      originals[rel] = md5_of(bytes);
    }
  }

  std::string make_task(Kind kind) {
    if (kind == Kind::kMigration) return start_migration("p1", "photo", moved);
    auto id = create_backup_task(state, config);
    EXPECT_TRUE(id.has_value() && id->has_value());
    return id ? id->value_or("") : "";
  }

  VoidResult run(Kind kind, const std::string& id, BackupRunMode mode = BackupRunMode::kFresh) {
    return kind == Kind::kBackup ? run_backup_task(state, id, mode) : run_migration_task(state, id);
  }

  // What a restart and the window's "continue" do.
  void restart_and_resume(Kind kind, const std::string& id) {
    mark_interrupted_backup_tasks(state);
    mark_interrupted_migration_tasks(state);
    if (kind == Kind::kBackup) {
      auto tasks = backup_tasks();
      if (tasks.back().taskStatus == "interrupted") {
        ASSERT_TRUE(prepare_backup_resume(data_dir, id).has_value());
        ASSERT_TRUE(run(kind, id, BackupRunMode::kResume).has_value());
      } else {
        // A backup that ended with failed files is taken up by the next one.
        auto next = make_task(kind);
        ASSERT_TRUE(run(kind, next).has_value());
      }
      EXPECT_EQ(backup_tasks().back().taskStatus, "success");
    } else {
      auto status = migration(id).taskStatus;
      if (status != "success") {
        ASSERT_TRUE(prepare_migration_resume(data_dir, id).has_value()) << status;
        ASSERT_TRUE(run(kind, id).has_value());
      }
      EXPECT_EQ(migration(id).taskStatus, "success");
      EXPECT_EQ(load_config(data_dir).value().photoDirectories[0].path, moved.string());
    }
  }

  // Every original is at its source or its target with its digest, every
  // task file reads, and no temporary copy is left anywhere.
  void expect_nothing_lost(Kind kind, bool all_done) {
    test::expect_originals_kept(originals, photos, kind == Kind::kBackup ? backups : moved,
                                kind == Kind::kBackup, all_done);
    EXPECT_TRUE(load_backup_tasks(data_dir).has_value());
    EXPECT_TRUE(load_migration_tasks(data_dir).has_value());
    // A verified copy whose rename failed may wait under its temporary name
    // for the next attempt; after the resumption none is left.
    if (all_done) expect_no_temporary_copies();
  }

  void expect_no_temporary_copies() const {
    for (const auto& root : {photos, backups, moved}) {
      EXPECT_EQ(test::temp_copies(root), std::vector<std::filesystem::path>{}) << root;
    }
  }
};

struct FaultPoint {
  Kind kind;
  std::string point;  // a crash point, or "before-rename:<task file>" for the task file's save
  int pass;           // the time the point is reached at which it strikes
};

std::string name_of(const FaultPoint& f) {
  return std::string(f.kind == Kind::kBackup ? "backup " : "migration ") + f.point + "#" +
         std::to_string(f.pass);
}

const FaultPoint kFaultPoints[] = {
    {Kind::kBackup, "after-temp-copy", 2},
    {Kind::kBackup, "after-rename", 2},
    {Kind::kBackup, "before-rename:backup-tasks.json", 2},
    {Kind::kMigration, "after-temp-copy", 2},
    {Kind::kMigration, "after-rename", 2},
    {Kind::kMigration, "after-source-removal", 2},
    {Kind::kMigration, "before-rename:migration-tasks.json", 2},
    {Kind::kMigration, "after-switch", 1},
};

TEST_F(Faults, AStepThatFailsLosesNothing) {
  for (const auto& f : kFaultPoints) {
    SCOPED_TRACE(name_of(f));
    test::TempDir place;
    fresh_place(place.path());
    std::string id = make_task(f.kind);
    int passes = 0;
    std::string file_name;
    std::string point = f.point;
    if (auto colon = point.find(':'); colon != std::string::npos) {
      file_name = point.substr(colon + 1);
      point.resize(colon);
      fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& p) {
        return op == "rename" && p.filename() == file_name && ++passes == f.pass ? EIO : 0;
      });
    } else {
      crash_point::testing::set_hook([&](std::string_view reached, const std::filesystem::path&) {
        return reached == point && ++passes == f.pass ? EIO : 0;
      });
    }
    (void)run(f.kind, id);
    fs::testing::set_fault_hook({});
    crash_point::testing::set_hook({});
    EXPECT_GE(passes, f.pass);
    expect_nothing_lost(f.kind, false);
    restart_and_resume(f.kind, id);
    expect_nothing_lost(f.kind, true);
  }
}

// Runs the task named in its environment and is expected to be killed at the
// crash point named there; run only by the test below, in a process of its own.
TEST(CrashChild, DISABLED_RunsTheTaskOfItsEnvironment) {
  std::filesystem::path data_dir = std::getenv("RUK_TEST_DATA_DIR");
  std::string id = std::getenv("RUK_TEST_TASK");
  auto config = load_config(data_dir);
  ASSERT_TRUE(config.has_value());
  auto state = build_state(data_dir, *config, {});
  power::testing::set_shutdown_command({"true"});
  if (std::string(std::getenv("RUK_TEST_KIND")) == "backup") {
    (void)run_backup_task(state, id, BackupRunMode::kFresh);
  } else {
    (void)run_migration_task(state, id);
  }
}

TEST_F(Faults, AProcessKilledAtEachStepLosesNothing) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const auto& f : kFaultPoints) {
    SCOPED_TRACE(name_of(f));
    test::TempDir place;
    fresh_place(place.path());
    std::string id = make_task(f.kind);

    process::CaptureOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto child = process::run_captured(
        {"env", "RUK_CRASH_POINT=" + f.point + "#" + std::to_string(f.pass),
         "RUK_TEST_DATA_DIR=" + data_dir.string(), "RUK_TEST_TASK=" + id,
         std::string("RUK_TEST_KIND=") + (f.kind == Kind::kBackup ? "backup" : "migration"), self,
         "--gtest_filter=CrashChild.DISABLED_RunsTheTaskOfItsEnvironment",
         "--gtest_also_run_disabled_tests"},
        options);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Killed, neither finished nor timed out.
    EXPECT_FALSE(child->exit_code.has_value()) << child->out << child->err;
    EXPECT_FALSE(child->timed_out);

    // The restart: a new process knows only what the files say.
    state = build_state(data_dir, load_config(data_dir).value(), {});
    expect_nothing_lost(f.kind, false);
    restart_and_resume(f.kind, id);
    expect_nothing_lost(f.kind, true);
  }
}

TEST_F(Faults, AFullDiskFailsTheFilesThatDoNotFitAndLeavesNoPartialCopy) {
  test::ScopedMount mount;
  auto small = tmp.path() / "small";
  if (!mount.tmpfs(small, "1m")) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  seed(6, 300000);
  set_config(
      [&](PhotoServerConfig& c) { c.backupDirectories = {test::directory("b", "photo", small)}; });
  backups = small;
  std::string id = make_task(Kind::kBackup);
  ASSERT_TRUE(run(Kind::kBackup, id).has_value());
  BackupTask t = backup_tasks().back();
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_GT(t.failCount, 0u);
  EXPECT_GT(t.successCount, 0u);
  for (const auto& file : t.files) {
    if (file.status == "failed") {
      EXPECT_EQ(file.message, "复制文件失败: No space left on device (os error 28)");
    }
  }
  expect_nothing_lost(Kind::kBackup, false);
  expect_no_temporary_copies();

  // A migration into the full disk keeps every source that did not fit.
  moved = small / "moved";
  std::string mid = start_migration("p1", "photo", moved);
  ASSERT_TRUE(run(Kind::kMigration, mid).has_value());
  EXPECT_EQ(migration(mid).taskStatus, "partial_success");
  expect_nothing_lost(Kind::kMigration, false);
  expect_no_temporary_copies();
  EXPECT_EQ(load_config(data_dir).value().photoDirectories[0].path, photos.string());
}

TEST_F(Faults, ATaskFileOnAFullDiskStaysWholeAndReadable) {
  test::ScopedMount mount;
  seed(3);
  std::string id = make_task(Kind::kBackup);
  const std::string before = tasks_file_text();
  // The data folder on a disk that is now full.
  auto data = data_dir / "data";
  std::filesystem::rename(data, tmp.path() / "data-copy");
  if (!mount.tmpfs(data, "64k")) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "data-copy")) {
    std::filesystem::copy(e.path(), data / e.path().filename());
  }
  write_text(data / "filler", std::string(64 * 1024, 'f'));
  auto ran = run(Kind::kBackup, id);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "写入数据失败: No space left on device (os error 28)");
  EXPECT_EQ(tasks_file_text(), before);
  EXPECT_EQ(backup_tasks().back().taskStatus, "running");
  EXPECT_TRUE(test::temp_copies(data).empty());
}

TEST_F(Faults, AReadOnlyTargetFailsItsFilesAndKeepsEverySource) {
  test::ScopedMount mount;
  seed(2);
  std::filesystem::create_directories(moved);
  if (!mount.read_only(backups)) GTEST_SKIP() << "a read-only bind mount is not allowed here";
  std::string id = make_task(Kind::kBackup);
  ASSERT_TRUE(run(Kind::kBackup, id).has_value());
  BackupTask t = backup_tasks().back();
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.failCount, 2u);
  EXPECT_EQ(t.files[0].message, "创建备份目录失败: Read-only file system (os error 30)");
  expect_nothing_lost(Kind::kBackup, false);

  test::ScopedMount moved_mount;
  ASSERT_TRUE(moved_mount.read_only(moved));
  std::string mid = start_migration("p1", "photo", moved);
  ASSERT_TRUE(run(Kind::kMigration, mid).has_value());
  EXPECT_EQ(migration(mid).taskStatus, "partial_success");
  expect_nothing_lost(Kind::kMigration, false);
}

TEST_F(Faults, ACopyCorruptedBeforeItsCheckNeverReachesTheTarget) {
  seed(2);
  write_text(backups / "O1" / "1.jpg", "the old backup");
  crash_point::testing::set_hook([](std::string_view point, const std::filesystem::path& temp) {
    if (point == "copy-before-verify") {
      std::string bytes = slurp(temp);
      bytes[bytes.size() / 2] ^= 0x01;
      write_text(temp, bytes);
    }
    return 0;
  });
  std::string id = make_task(Kind::kBackup);
  ASSERT_TRUE(run(Kind::kBackup, id).has_value());
  const BackupTask backed_up = backup_tasks().back();
  for (const auto& f : backed_up.files) EXPECT_EQ(f.message, "备份文件校验失败");
  EXPECT_EQ(slurp(backups / "O1" / "1.jpg"), "the old backup");

  std::string mid = start_migration("p1", "photo", moved);
  ASSERT_TRUE(run(Kind::kMigration, mid).has_value());
  const MigrationTask moving = migration(mid);
  for (const auto& f : moving.files) EXPECT_EQ(f.message, "迁移文件校验失败");
  expect_nothing_lost(Kind::kMigration, false);
  expect_no_temporary_copies();
  EXPECT_FALSE(std::filesystem::exists(moved / "O1" / "1.jpg"));
}

}  // namespace
}  // namespace ruk
