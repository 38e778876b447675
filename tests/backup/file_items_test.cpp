/*
 * Checks that a list of backup items gives back exactly what was put in, even where a text does
 * not fit the usual form of a path, time, digest or status. Further tests change items in place,
 * look them up by source path and remove several at once. A plain vector of items serves as the
 * reference: each change to the list is repeated on it by hand and the two are compared item by
 * item.
 */
#include <gtest/gtest.h>

#include "backup/file_items.hpp"

namespace ruk {
namespace {

// An item in the regular form, with the temporary name derived from the target. The tests bend one
// field at a time away from it.
BackupFileItem walked(std::string source, std::string target) {
  BackupFileItem item;
  item.sourcePath = std::move(source);
  item.targetPath = std::move(target);
  item.tempPath = item.targetPath + ".ruk-backup-tmp";
  item.fileSize = 3;
  item.mtime = "1714528800";
  item.status = "waiting";
  return item;
}

// Whatever a task file holds, edited by hand or not, reads back the same.
TEST(FileItems, EveryItemReadsBackAsItWasGiven) {
  std::vector<BackupFileItem> items;
  items.push_back(walked("/P/x/a.jpg", "/B/x/a.jpg"));
  auto add = [&](auto&& edit) {
    BackupFileItem item = walked("/P/x/b.jpg", "/B/x/b.jpg");
    edit(item);
    items.push_back(item);
  };
  add([](BackupFileItem& i) { i.sourcePath = "a.jpg"; });      // no folder
  add([](BackupFileItem& i) { i.sourcePath = "/P/x/"; });      // no name
  add([](BackupFileItem& i) { i.sourcePath = "/a.jpg"; });     // at the root
  add([](BackupFileItem& i) { i.sourcePath = ""; });           // nothing
  add([](BackupFileItem& i) { i.sourcePath = "  "; });         // blank
  // The temporary path still says b.jpg, so it can no longer be derived from the target and has to
  // be kept as its own text.
  add([](BackupFileItem& i) { i.targetPath = "/B/x/c.jpg"; });  // renamed, temp elsewhere
  add([](BackupFileItem& i) { i.tempPath = "/B/x/other"; });
  add([](BackupFileItem& i) { i.tempPath = ""; });
  // The explicit length of 12 is needed: without it the string would end at the first zero byte,
  // leaving "/P/".
  add([](BackupFileItem& i) { i.sourcePath = std::string("/P/\0x/n\0.jpg", 12); });
  add([](BackupFileItem& i) { i.sourcePath = "/P/照片/大图/一.jpg"; });
  // The largest value is a valid size too, so it cannot double as a mark for "no size".
  add([](BackupFileItem& i) { i.fileSize = UINT64_MAX; });
  // Several of these would change if stored as a number and printed again: "0123" would lose its
  // zero, "+5" its sign, and the longest exceeds 64 bits.
  for (const char* mtime : {"", "0", "0123", "-5", "+5", "12a", "999999999999999999",
                            "9999999999999999999999", " 1"}) {
    add([&](BackupFileItem& i) { i.mtime = mtime; });
  }
  // Upper-case digits, an empty text and a digest one digit short must survive as written; an
  // empty digest also differs from none at all.
  for (const char* md5 : {"900150983cd24fb0d6963f7d28e17f72", "900150983CD24FB0D6963F7D28E17F72",
                          "", "m", "900150983cd24fb0d6963f7d28e17f7"}) {
    add([&](BackupFileItem& i) { i.md5 = md5; });
  }
  for (const char* status : {"copying", "success", "skipped", "failed", "Success", ""}) {
    add([&](BackupFileItem& i) { i.status = status; });
  }
  add([](BackupFileItem& i) { i.message = ""; });
  add([](BackupFileItem& i) { i.message = "源文件不存在"; });

  FileItems list;
  for (const auto& item : items) list.push_back(item);
  ASSERT_EQ(list.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(list.at(i), items[i]) << i;
    EXPECT_EQ(list.source_path(i), items[i].sourcePath) << i;
    EXPECT_EQ(list.target_path(i), items[i].targetPath) << i;
    EXPECT_EQ(list.status_text(i), items[i].status) << i;
  }
  EXPECT_EQ(list.source_folder(0), "/P/x");
  // Item 1 is the bare "a.jpg", which has no separator and so no folder.
  EXPECT_EQ(list.source_folder(1), std::nullopt);
  // Six items were given another status in the loop above; the rest keep "waiting". Of those six,
  // "Success" and "" match no known status word exactly and count as kOther.
  EXPECT_EQ(list.count(FileStatus::kWaiting), items.size() - 6);
  EXPECT_EQ(list.count(FileStatus::kOther), 2u);
}

TEST(FileItems, ARunsChangesReplaceWhatWasThere) {
  FileItems list;
  BackupFileItem item = walked("/P/a.jpg", "/B/a.jpg");
  // Neither the status nor the digest has the regular form, so the setters must replace texts that
  // were kept verbatim.
  item.status = "Success";
  item.md5 = "UPPER";
  item.message = "old";
  list.push_back(item);

  list.set_status(0, FileStatus::kFailed);
  list.set_message(0, "源文件不存在");
  EXPECT_EQ(list.status_text(0), "failed");
  EXPECT_EQ(*list.message(0), "源文件不存在");

  list.set_status(0, FileStatus::kSuccess);
  list.set_md5(0, "900150983cd24fb0d6963f7d28e17f72");
  list.set_message(0, std::nullopt);
  BackupFileItem done = list.at(0);
  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(done.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(done.message.has_value());

  // The setter takes irregular text as well, in place of a regular digest.
  list.set_md5(0, "not a digest");
  EXPECT_EQ(list.at(0).md5, "not a digest");
}

// A resumed migration re-lists its items, drops some and looks many up: each
// remaining item keeps its own texts, and a path finds its item however its
// folder was spelt.
TEST(FileItems, ARelistingDropsAndUpdatesItemsAndFindsThemByPath) {
  std::vector<BackupFileItem> items;
  for (int i = 0; i < 6; ++i) {
    BackupFileItem item =
        walked("/P/x/" + std::to_string(i) + ".jpg", "/B/x/" + std::to_string(i) + ".jpg");
    // Messages go to items 0, 2 and 4 and irregular times to 0 and 3, so a text left attached to
    // the wrong item after the removal shows up.
    if (i % 2 == 0) item.message = "message " + std::to_string(i);
    if (i % 3 == 0) item.mtime = " hand-edited " + std::to_string(i);
    items.push_back(item);
  }
  items.push_back(walked("/P/y/a.jpg", "/B/y/a.jpg"));
  FileItems list;
  for (const auto& item : items) list.push_back(item);

  // The positions found belong to the list as it stands here. Once 0, 2 and 3 are removed, the
  // item now at 4 sits at 1.
  SourceLookup lookup(list);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(lookup.find(items[i].sourcePath), i);
  EXPECT_EQ(lookup.find("/P//x/./2.jpg"), 2u);
  // Here ".." is resolved, so the detour through y leads back to x.
  EXPECT_EQ(lookup.find("/P/y/../x/4.jpg"), 4u);
  EXPECT_EQ(lookup.find("/P/x/9.jpg"), std::nullopt);
  EXPECT_EQ(lookup.find("/P/z/a.jpg"), std::nullopt);
  EXPECT_EQ(lookup.find("/P/x"), std::nullopt);

  list.set_md5(3, "900150983cd24fb0d6963f7d28e17f72");
  // The digest set here must be gone after relist: items[3] has none, and the comparison covers
  // it. A digest of the earlier content would say nothing about the newly listed file.
  list.relist(3, 99, "1714528900");
  items[3].fileSize = 99;
  items[3].mtime = "1714528900";
  EXPECT_EQ(list.at(3), items[3]);
  list.relist(5, 7, "");
  items[5].fileSize = 7;
  items[5].mtime = "";
  EXPECT_EQ(list.at(5), items[5]);

  // The indexes all refer to positions before the removal. The vector is erased from the back,
  // since erasing 0 first would shift the others down by one.
  list.remove({0, 2, 3});
  items.erase(items.begin() + 3);
  items.erase(items.begin() + 2);
  items.erase(items.begin());
  ASSERT_EQ(list.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(list.at(i), items[i]) << i;
}

}  // namespace
}  // namespace ruk
