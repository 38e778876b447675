/*
 * Checks that a MigrationStatusWatch tells correctly whether a migration is running while its task
 * file changes beneath it. One watch lives through the whole sequence, so each step starts from
 * the answer remembered from the step before. Changes come both by writing the file directly and
 * through change_migration_tasks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/test_support.hpp"
#include "backup/migration_watch.hpp"
#include "backup/task_records.hpp"

namespace ruk {
namespace {

using test::write_text;

std::string tasks_text(const std::string& status) {
  MigrationTask task;
  task.id = "m1";
  task.directoryId = "p1";
  task.directoryKind = "photo";
  task.dirType = "photo";
  task.taskStatus = status;
  task.startedAt = "2024-05-01 02:00:00";
  return json::to_pretty(std::vector<MigrationTask>{task});
}

// The watched answer is the one a fresh read of the file would give, at the
// very next request after any change, whoever made it.
TEST(MigrationStatusWatch, AnswersAsAFreshReadAfterEveryChange) {
  test::TempDir tmp;
  const auto data_dir = tmp.path();
  const auto file = migration_tasks_path(data_dir);
  MigrationStatusWatch watch(data_dir);

  auto expect = [&](const char* what, std::optional<bool> running) {
    SCOPED_TRACE(what);
    // Asked twice, since the second answer may come from memory and must equal the first. A
    // missing expected value stands for an error.
    for (int i = 0; i < 2; ++i) {
      auto answer = watch.running();
      if (!running) {
        EXPECT_FALSE(answer.has_value());
      } else {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, *running);
      }
    }
  };

  expect("no file", false);
  write_text(file, tasks_text("running"));
  expect("another hand starts a migration", true);
  write_text(file, tasks_text("success"));
  expect("another hand ends it", false);
  ASSERT_TRUE(change_migration_tasks(data_dir, [](std::vector<MigrationTask>& tasks) {
                tasks.front().taskStatus = "resuming";
                // The file still says success here, so an answer taken from disk alone would be
                // false.
                return Result<TaskSave>(TaskSave::kProgress);
              }).has_value());
  expect("this process resumes it, not yet written", true);
  ASSERT_TRUE(change_migration_tasks(data_dir, [](std::vector<MigrationTask>& tasks) {
                tasks.front().taskStatus = "interrupted";
                return Result<TaskSave>(TaskSave::kNow);
              }).has_value());
  expect("this process writes it interrupted", false);
  // Broken JSON must give an error, not the false remembered from the step before.
  write_text(file, "[{");
  expect("another hand breaks the file", std::nullopt);
  write_text(file, tasks_text("running"));
  expect("and mends it", true);
  // A vanished folder counts as no migration, just like the missing file at the start.
  std::filesystem::remove_all(data_dir / "data");
  expect("the folder removed", false);
  write_text(file, tasks_text("resuming"));
  expect("the folder made again", true);
}

}  // namespace
}  // namespace ruk
