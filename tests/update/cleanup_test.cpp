// The clean-up of update files, with the clock handed in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "update/cleanup.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The clean-up judges age by the time handed to it, so the tests move that time forward and leave
// the files' own times as they are.
struct CleanupTest : ::testing::Test {
  CleanupTest() : update(world.data_dir() / "update") {}

  void make(const stdfs::path& p, const std::string& text = "x") { test::write_text(p, text); }
  // Whole hours after the files were made.
  TimePoint hours_later(int hours) { return clock_now() + std::chrono::hours(hours); }

  // Must stay declared before update, because members are initialised in this order and update is
  // built from world.data_dir().
  test::UpdateWorld world;
  stdfs::path update;
};

TEST_F(CleanupTest, OldFilesOfTheThreeSweepsGoYoungOnesStay) {
  make(update / "download" / "1.3.0" / "ruk-photo-server");
  make(update / "download" / "1.3.0" / "ruk-photo-server.part");
  // One folder deeper than the version folder's own files, where the sweep does not reach, so it
  // survives even at 73 hours.
  make(update / "download" / "1.3.0" / "nested" / "kept");
  make(update / "download" / "stray-file");
  make(update / "backup" / "ruk-photo-server.1.3.0.bak");
  make(update / "apply-20240501020000.sh");
  make(update / "notes.txt");
  // Starts with apply- like the script above but is a folder, and has to outlive the sweep that
  // takes the old script.
  stdfs::create_directories(update / "apply-folder");

  // Young files stay, but an unfinished download goes whatever its age.
  auto young = clean_update_files(world.data_dir(), 72 * 3600, hours_later(71));
  ASSERT_TRUE(young.has_value());
  // At 71 of 72 hours the one removal is the .part file.
  EXPECT_EQ(*young, 1u);
  EXPECT_FALSE(stdfs::exists(update / "download" / "1.3.0" / "ruk-photo-server.part"));
  EXPECT_TRUE(stdfs::exists(update / "download" / "1.3.0" / "ruk-photo-server"));
  EXPECT_EQ(world.log_lines("clean"), std::vector<std::string>{"临时资源清理完成，共清理 1 个文件"});

  // 73 hours is past the 72 kept. Four files go: the package, the stray file, the backup and the
  // script. The .part file went in the first sweep and is not counted again.
  auto old = clean_update_files(world.data_dir(), 72 * 3600, hours_later(73));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, 4u);
  for (auto gone : {update / "download" / "1.3.0" / "ruk-photo-server", update / "download" / "stray-file",
                    update / "backup" / "ruk-photo-server.1.3.0.bak", update / "apply-20240501020000.sh"}) {
    EXPECT_FALSE(stdfs::exists(gone)) << gone;
  }
  // The version folder stays although its package is gone, as the count covers files and not
  // emptied folders.
  for (auto kept : {update / "download" / "1.3.0", update / "download" / "1.3.0" / "nested" / "kept",
                    update / "notes.txt", update / "apply-folder"}) {
    EXPECT_TRUE(stdfs::exists(kept)) << kept;
  }

  // Nothing old enough: nothing is logged.
  auto none = clean_update_files(world.data_dir(), 72 * 3600, hours_later(1000));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  // One line from each of the two sweeps that removed something.
  EXPECT_EQ(world.log_lines("clean").size(), 2u);
}

TEST_F(CleanupTest, FutureTimesCountAsNewUnlessNothingIsKept) {
  make(update / "backup" / "future.bak");
  auto future = std::chrono::system_clock::to_time_t(clock_now() + 48h);
  // Access and modification time both move 48 hours ahead, which gives the file a negative age.
  timespec times[2] = {{future, 0}, {future, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (update / "backup" / "future.bak").c_str(), times, 0), 0);
  EXPECT_EQ(clean_update_files(world.data_dir(), 1, clock_now()).value(), 0u);
  // A keep time of 0 drops the age test, so even a file from the future goes. With 1 second it
  // stayed.
  EXPECT_EQ(clean_update_files(world.data_dir(), 0, clock_now()).value(), 1u);
}

TEST_F(CleanupTest, LinkInDownloadIsRemovedAsALinkItsTargetUntouched) {
  test::TempDir outside;
  make(outside.path() / "precious.jpg", "photo");
  make(outside.path() / "old.bin", "other");
  stdfs::create_directories(update / "download");
  // The link sits where a version folder would. A sweep that followed it would treat the two
  // outside files as old downloads.
  stdfs::create_directory_symlink(outside.path(), update / "download" / "9.9.9");

  // Young, the link stays and nothing behind it is looked at.
  EXPECT_EQ(clean_update_files(world.data_dir(), 72 * 3600, hours_later(1)).value(), 0u);
  EXPECT_TRUE(stdfs::is_symlink(update / "download" / "9.9.9"));
  // Old, the link goes, and only the link.
  EXPECT_EQ(clean_update_files(world.data_dir(), 72 * 3600, hours_later(100)).value(), 1u);
  // symlink_status looks at the link itself, so a link left dangling would still be found here.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(update / "download" / "9.9.9")));
  EXPECT_EQ(test::slurp(outside.path() / "precious.jpg"), "photo");
  EXPECT_EQ(test::slurp(outside.path() / "old.bin"), "other");
}

TEST_F(CleanupTest, UnwrittenCompletionLineIsTheFailure) {
  make(update / "backup" / "a.bak");
  auto log_file = world.data_dir() / "logs" /
                  ("ruk-photo-clean-" + format_local_time(clock_now(), "%Y-%m-%d") + ".log");
  // A folder under the log's own name makes opening the log fail, whatever rights the test runs
  // with.
  stdfs::create_directories(log_file);
  auto result = clean_update_files(world.data_dir(), 0, clock_now());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("打开日志失败: ")) << result.error();
  // The removal comes before the log line and is not undone, so an error result does not mean that
  // the files are still there.
  EXPECT_FALSE(stdfs::exists(update / "backup" / "a.bak"));
}

// A local time today at `hour`:`minute`.
TimePoint today_at(int hour, int minute = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // A negative value lets mktime work out whether summer time applies on that day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(CleanupTest, PassRunsOnceADayDuringTheConfiguredHour) {
  auto set_cleanup = [&](bool enabled, std::uint32_t hour, std::uint64_t keep) {
    world.state.config->with([&](PhotoServerConfig& c) { c.cleanup = CleanupConfig{enabled, keep, hour}; });
  };
  // Carried from pass to pass. It holds what stops a second run on the same day, so the calls
  // below depend on their order.
  CleanupMemory memory;
  make(update / "backup" / "a.bak");
  set_cleanup(false, 3, 0);
  // A pass answers how long to wait for the next one: 30 seconds while the clean-up is off, 60
  // while it is on, whether or not it ran.
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(3, 10)), 30s);
  EXPECT_TRUE(stdfs::exists(update / "backup" / "a.bak"));

  set_cleanup(true, 3, 0);
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(4, 10)), 60s) << "another hour";
  EXPECT_TRUE(stdfs::exists(update / "backup" / "a.bak"));
  // The pass at 4:10 did not use up the day, so this one still runs.
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(3, 10)), 60s);
  EXPECT_FALSE(stdfs::exists(update / "backup" / "a.bak"));

  // Off and on again the same day: not again.
  make(update / "backup" / "b.bak");
  set_cleanup(false, 3, 0);
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(3, 20)), 30s);
  set_cleanup(true, 3, 0);
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(3, 30)), 60s);
  // Nothing is kept by age here, so the remembered day alone saves the file.
  EXPECT_TRUE(stdfs::exists(update / "backup" / "b.bak"));
  // The next day, yes.
  EXPECT_EQ(temp_cleanup_pass(world.state, memory, today_at(3, 30) + 24h), 60s);
  EXPECT_FALSE(stdfs::exists(update / "backup" / "b.bak"));

  // An hour past 23 never comes; a keep time past the clock keeps everything.
  make(update / "backup" / "c.bak");
  // With no run remembered, the file can stay only because the hour does not match.
  CleanupMemory fresh;
  set_cleanup(true, 24, 0);
  for (int h = 0; h < 24; ++h) temp_cleanup_pass(world.state, fresh, today_at(h));
  EXPECT_TRUE(stdfs::exists(update / "backup" / "c.bak"));
  // The largest keep time exceeds the whole clock. Were the cut-off to wrap round, the file, 1000
  // days old by this clock, would go.
  set_cleanup(true, 5, UINT64_MAX);
  temp_cleanup_pass(world.state, fresh, today_at(5) + 1000 * 24h);
  EXPECT_TRUE(stdfs::exists(update / "backup" / "c.bak"));
}

}  // namespace
}  // namespace ruk::update
