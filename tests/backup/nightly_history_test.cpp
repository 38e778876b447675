// A month of nightly backups of the whole library: every night's task lists
// every file, and the history must not grow with it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/status.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

constexpr int kNights = 30;
constexpr int kFiles = 20000;

TimePoint night(int day) { return test::local_time(2024, 6, day, 2, 0, 0); }

class NightlyBackups : public test::BackupFixture {};

TEST_F(NightlyBackups, AMonthOfTheWholeLibraryKeepsTheTaskFileAndTheMemoryOfTheFirstNight) {
  // Already in the backup, so that each night checks every file and copies
  // none: the nights are what a settled library costs.
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = fmt::format("O{}_L_1/{}.jpg", i % 100, i);
    test::write_text(photos / rel, std::to_string(i));
    test::write_text(backups / rel, std::to_string(i));
  }
  const auto file = data_dir / "data" / "backup-tasks.json";
  std::uintmax_t first_size = 0;
  long first_resident = 0;
  std::string last_id;
  for (int day = 1; day <= kNights; ++day) {
    const TimePoint at = night(day);
    testing::set_clock([at] { return at; });
    auto id = create_backup_task(state, config);
    ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error());
    last_id = **id;
    ASSERT_TRUE(run_backup_task(state, last_id, BackupRunMode::kFresh).has_value());
    if (day == 1) {
      first_size = std::filesystem::file_size(file);
      first_resident = test::resident_kib();
    }
  }
  EXPECT_LE(std::filesystem::file_size(file), 2 * first_size);
#if !defined(RUK_SANITIZE)
  // Under AddressSanitizer the resident memory is its quarantine and shadow.
  EXPECT_LE(test::resident_kib(), 2 * first_resident);
#endif

  // The statuses answer as they did; every task is kept with its counts and
  // times, and only the newest still lists its files.
  auto status = build_backup_status(data_dir).value();
  const std::string finished = format_local_time(night(kNights), "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(status, (BackupStatus{.lastTaskId = last_id,
                                  .lastFinishedAt = finished,
                                  .lastStatus = "success",
                                  .lastMessage = "备份完成",
                                  .lastErrorDetail = "备份完成"}));
  auto tasks = backup_tasks();
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kNights));
  for (int day = 1; day <= kNights; ++day) {
    const BackupTask& t = tasks[day - 1];
    SCOPED_TRACE(day);
    EXPECT_EQ(t.taskStatus, "success");
    EXPECT_EQ(t.totalCount, static_cast<std::uint32_t>(kFiles));
    EXPECT_EQ(t.skippedCount, static_cast<std::uint32_t>(kFiles));
    EXPECT_EQ(t.startedAt, format_local_time(night(day), "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ(t.finishedAt, t.startedAt);
    EXPECT_EQ(t.files.size(), day == kNights ? static_cast<std::size_t>(kFiles) : 0u);
  }
}

}  // namespace
}  // namespace ruk
