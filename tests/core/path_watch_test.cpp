/*
 * Tests the number that PathWatch gives for a file: it stays the same while the file is only read
 * and differs after a change to the file or its folder. A number of 0 means that nothing is being
 * watched, so the caller has to look at the file itself. Inside a ReceiveBatch the first answer is
 * kept until the outermost batch ends. The fixture names the folder and the file but makes
 * neither, so that tests can start without them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "../support/test_support.hpp"
#include "core/path_watch.hpp"
#include "core/receive_batch.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;
using test::write_text;

class PathWatchTest : public ::testing::Test {
 protected:
  stdfs::path folder() const { return tmp.path() / "data"; }
  stdfs::path file() const { return folder() / "tasks.json"; }
  test::TempDir tmp;
};

TEST_F(PathWatchTest, KeepsItsNumberWhileTheFileIsOnlyRead) {
  stdfs::create_directories(folder());
  write_text(file(), "[]");
  PathWatch watch(file());
  auto first = watch.generation();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(test::slurp(file()), "[]");
  EXPECT_EQ(watch.generation(), first);
  EXPECT_EQ(watch.generation(), first);
}

// Every change is seen by the very next question, and so is a change made
// after it (the watch follows a folder made anew).
TEST_F(PathWatchTest, SeesEveryChangeAtTheNextQuestion) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& folder, const stdfs::path& file)> change;
  };
  // The order matters, as each change starts from what the one before it left: "made again" needs
  // the file removed, and rights taken are given back before the next step needs them. The last
  // row writes into the folder that replaced the moved one, which a watch still held on the old
  // folder would miss.
  const Case cases[] = {
      {"written in place", [](auto&, auto& f) { write_text(f, "[1]"); }},
      {"replaced by a rename",
       [](auto& d, auto& f) {
         write_text(d / "tmp", "[2]");
         stdfs::rename(d / "tmp", f);
       }},
      {"removed", [](auto&, auto& f) { stdfs::remove(f); }},
      {"made again", [](auto&, auto& f) { write_text(f, "[3]"); }},
      {"rights taken", [](auto&, auto& f) { ::chmod(f.c_str(), 0); }},
      {"rights given", [](auto&, auto& f) { ::chmod(f.c_str(), 0644); }},
      {"folder rights taken", [](auto& d, auto&) { ::chmod(d.c_str(), 0); }},
      {"folder rights given", [](auto& d, auto&) { ::chmod(d.c_str(), 0755); }},
      {"folder removed", [](auto& d, auto&) { stdfs::remove_all(d); }},
      {"folder made again",
       [](auto& d, auto& f) {
         stdfs::create_directories(d);
         write_text(f, "[4]");
       }},
      {"folder moved away, another in its place",
       [](auto& d, auto& f) {
         stdfs::rename(d, d.parent_path() / "old");
         stdfs::create_directories(d);
         write_text(f, "[5]");
       }},
      {"written in place again", [](auto&, auto& f) { write_text(f, "[7]"); }},
  };
  stdfs::create_directories(folder());
  write_text(file(), "[]");
  PathWatch watch(file());
  auto before = watch.generation();
  ASSERT_NE(before, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(folder(), file());
    auto after = watch.generation();
    // Checked apart from the comparison, because 0 would also differ from the number before and
    // would hide a watch that was lost.
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, before);
    before = after;
  }
}

// The requests of one read from a socket had all arrived before the first
// look, so its answer holds for them; the next read looks again.
TEST_F(PathWatchTest, WithinOneReceiveBatchTheFirstLookHolds) {
  stdfs::create_directories(folder());
  write_text(file(), "[]");
  PathWatch watch(file());
  std::uint64_t seen = 0;
  {
    ReceiveBatch batch;
    seen = watch.generation();
    // This change goes unseen until the batch is over; the look after the block must then find it,
    // so it is put off and not lost.
    write_text(file(), "[1]");
    {
      ReceiveBatch nested;  // part of the same read
      EXPECT_EQ(watch.generation(), seen);
    }
    EXPECT_EQ(watch.generation(), seen);
  }
  EXPECT_EQ(ReceiveBatch::current(), 0u);
  auto after = watch.generation();
  EXPECT_NE(after, seen);
  {
    ReceiveBatch next;
    // Written after the batch began but before its first look, and still seen: the answer is fixed
    // by the look, not by the start of the batch.
    write_text(file(), "[2]");
    EXPECT_NE(watch.generation(), after);
  }
}

TEST_F(PathWatchTest, AFolderMadeLaterIsSeenComing) {
  // The data folder is missing but its parent is there, which is enough for a number other than 0.
  PathWatch watch(file());
  auto before = watch.generation();
  ASSERT_NE(before, 0u);
  stdfs::create_directories(folder());
  auto made = watch.generation();
  EXPECT_NE(made, before);
  write_text(file(), "[]");
  auto written = watch.generation();
  EXPECT_NE(written, made);
  write_text(file(), "[1]");
  EXPECT_NE(watch.generation(), written);
}

TEST_F(PathWatchTest, WithoutTheFoldersEveryQuestionGoesToTheFile) {
  // Here the parent of the data folder is missing as well, so there is nothing near the file to
  // watch.
  PathWatch watch(tmp.path() / "none" / "data" / "tasks.json");
  EXPECT_EQ(watch.generation(), 0u);
  EXPECT_EQ(watch.generation(), 0u);
}

}  // namespace
}  // namespace ruk
