/*
 * Checks when FileSnapshots may hand back a value it has kept for a file. The work given to get()
 * is a counter that grows by one per run, so the number returned, or the counter itself, shows
 * whether the work ran again.
 */
#include "core/file_snapshot.hpp"

#include <gtest/gtest.h>

#include "../support/test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

TEST(FileSnapshots, WorkIsDoneAgainOnlyForAChangedFile) {
  test::TempDir tmp;
  const auto file = tmp.path() / "tasks.json";
  FileSnapshots<int> snapshots;
  int computed = 0;
  auto count = [&]() -> Result<int> { return ++computed; };

  // A file that cannot be examined is worked out every time.
  EXPECT_EQ(snapshots.get(file, count).value(), 1);
  EXPECT_EQ(snapshots.get(file, count).value(), 2);

  test::write_text(file, "one");
  EXPECT_EQ(snapshots.get(file, count).value(), 3);
  EXPECT_EQ(snapshots.get(file, count).value(), 3);
  // "three" is longer than "one", so the change shows in the file's size even if both writes get
  // the same timestamp.
  test::write_text(file, "three");
  EXPECT_EQ(snapshots.get(file, count).value(), 4);
  EXPECT_EQ(snapshots.get(file, count).value(), 4);

  // A failure is never kept.
  test::write_text(file, "failing");
  EXPECT_FALSE(snapshots.get(file, [] { return Result<int>(fail("unreadable")); }));
  EXPECT_EQ(snapshots.get(file, count).value(), 5);
}

TEST(FileSnapshots, AFileChangedTooRecentlyIsWorkedOutEveryTime) {
  test::TempDir tmp;
  const auto file = tmp.path() / "tasks.json";
  test::write_text(file, "running");
  struct Case {
    std::chrono::nanoseconds settled;
    bool kept;
  };
  // Written an instant ago, the file is too young when an hour is asked for (two runs) but old
  // enough for a nanosecond (one run).
  for (const auto& c : {Case{1h, false}, Case{1ns, true}}) {
    FileSnapshots<int> snapshots;
    int computed = 0;
    auto count = [&]() -> Result<int> { return ++computed; };
    snapshots.get(file, count, c.settled);
    snapshots.get(file, count, c.settled);
    EXPECT_EQ(computed, c.kept ? 1 : 2) << c.settled.count();
  }
}

}  // namespace
}  // namespace ruk
