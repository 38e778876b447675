// What a start does with the records that uploads of originals leave while
// their new bytes are not yet in the index.

#include <gtest/gtest.h>

#include "../support/test_data.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/data_file.hpp"
#include "photos/photo_index.hpp"
#include "photos/upload_records.hpp"

namespace ruk {
namespace {

// Replays a start after an upload was cut off. A scene saves an index entry for the old bytes, the
// test changes the file on disk and leaves records, and settling then compares record, file and
// index. The index takes the new size and hash when the record matches both the photo and the
// bytes on disk; otherwise it stays as it was. Records are gone afterwards unless the index could
// not be read. Settling builds a fresh state for each call, so what it knows comes from disk, as
// in a new process.
const std::string kOldBytes = test::pattern_bytes(200000, 1);
const std::string kNewBytes = test::pattern_bytes(2000, 2);
// A fixed time in the past, so an entry rewritten by settling can be told by its changed
// updatedAt.
constexpr const char* kSavedAt = "2024-01-01 00:00:00";

// A photo whose original holds kOldBytes and whose index entry says so.
struct Scene {
  // The original is written before the index entry that describes it, so a scene starts out
  // consistent: 200000 bytes on disk and in the index.
  Scene() {
    std::filesystem::create_directories(original.parent_path());
    test::write_text(original, kOldBytes);
    PhotoMeta photo;
    photo.photoId = "p1";
    photo.fileName = "a.nef";
    photo.originalPath = original.string();
    photo.fileSize = kOldBytes.size();
    photo.md5 = test::md5_of(kOldBytes);
    photo.updatedAt = kSavedAt;
    EXPECT_TRUE(save_photo_index(build_state(home, {}, {}), PhotoList{photo}));
  }

  // A record as a killed process leaves it.
  void leave_record(const std::string& name, const std::string& bytes,
                    const std::string& photo_id = "p1") {
    // Size and hash come from the bytes passed in, not from the file on disk, so a test can leave
    // a record that disagrees with the file.
    UploadRecord record{photo_id, original.string(), bytes.size(), test::md5_of(bytes)};
    ASSERT_TRUE(write_data_text(upload_records_folder(home) / name, json::to_pretty(record)));
  }
  // As a fresh process does it: nothing of the index in memory yet. Gives the
  // photos whose variants are due.
  std::vector<std::string> settle() { return settle_upload_records(build_state(home, {}, {})); }
  // Reads the index file itself instead of a state in memory. If it cannot be read, an empty entry
  // comes back, so the checks that follow fail without a crash.
  PhotoMeta indexed() {
    auto list = read_photo_index_file(home);
    EXPECT_TRUE(list && (*list)->size() == 1u);
    return list && !(*list)->empty() ? (*list)->front() : PhotoMeta{};
  }
  std::string upload_log() {
    std::string all;
    std::error_code ec;
    // With the error code a missing log folder gives an empty loop and so an empty text, where the
    // other form would throw.
    for (const auto& e : std::filesystem::directory_iterator(home / "logs", ec)) {
      if (e.path().filename().string().starts_with("ruk-photo-upload-")) all += test::slurp(e.path());
    }
    return all;
  }
  // A folder that was never made counts the same as an empty one.
  bool records_gone() {
    auto folder = upload_records_folder(home);
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  }

  // home and original are built from tmp, which therefore has to come first.
  test::TempDir tmp;
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path original = tmp.path() / "photos" / "a.nef";
};

TEST(UploadRecords, TheIndexTakesWhatTheFileOnDiskHolds) {
  struct Case {
    const char* what;
    bool new_bytes_on_disk;
    const char* photo_id;
    bool taken;
  };
  // In the first case the disk holds the 2000 new bytes and the record says the same, so the index
  // moves from 200000 to 2000. In the second the file still has the old bytes, and in the third
  // the record names p2 while the index has p1 at that path; both leave the index alone.
  const Case cases[] = {
      {"killed between the rename and the index save", true, "p1", true},
      {"killed before the rename", false, "p1", false},
      {"the record names another photo at that path", true, "p2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    test::write_text(s.original, c.new_bytes_on_disk ? kNewBytes : kOldBytes);
    s.leave_record("r.json", kNewBytes, c.photo_id);
    s.settle();
    const auto& expected = c.taken ? kNewBytes : kOldBytes;
    EXPECT_EQ(s.indexed().fileSize, expected.size());
    EXPECT_EQ(s.indexed().md5, test::md5_of(expected));
    EXPECT_EQ(s.indexed().updatedAt != kSavedAt, c.taken);
    // The log mentions the photo when its entry was changed and is silent otherwise.
    EXPECT_EQ(s.upload_log().find("photo_id=p1") != std::string::npos, c.taken) << s.upload_log();
    // The record goes in all three cases, also where it led to no change.
    EXPECT_TRUE(s.records_gone());
  }
}

// Variants the server made show the former bytes: they are made again.
TEST(UploadRecords, ASettledPhotoWithServerMadeVariantsIsPendingAndListed) {
  // Variants sent by a client cannot be made again by the server, so that photo keeps its "ready"
  // status and is not listed as due, though its hash is updated all the same.
  for (const char* source : {"server", "client"}) {
    SCOPED_TRACE(source);
    Scene s;
    auto state = build_state(s.home, {}, {});
    PhotoMeta photo = s.indexed();
    photo.variantSource = source;
    ASSERT_TRUE(save_photo_index(state, PhotoList{photo}));
    test::write_text(s.original, kNewBytes);
    s.leave_record("r.json", kNewBytes);
    const bool server = std::string(source) == "server";
    EXPECT_EQ(s.settle(), server ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    EXPECT_EQ(s.indexed().md5, test::md5_of(kNewBytes));
    EXPECT_EQ(s.indexed().variantStatus, server ? "pending" : "ready");
    EXPECT_EQ(s.indexed().variantSource, source);
  }
  // Nothing to settle, nothing due.
  Scene s;
  // The record describes the bytes the index already names, so no variant is out of date.
  s.leave_record("r.json", kOldBytes);
  EXPECT_TRUE(s.settle().empty());
}

TEST(UploadRecords, AnIndexThatAlreadyHoldsTheBytesIsLeftAsItIs) {
  Scene s;
  s.leave_record("r.json", kOldBytes);
  // Comparing the raw text also catches a save that would write the same entry with just a new
  // time.
  auto before = test::slurp(photo_index_file(s.home));
  s.settle();
  EXPECT_EQ(test::slurp(photo_index_file(s.home)), before);
  EXPECT_EQ(s.upload_log(), "");
  EXPECT_TRUE(s.records_gone());
}

TEST(UploadRecords, TwoRecordsOfOnePathSettleOnTheBytesThere) {
  Scene s;
  test::write_text(s.original, kNewBytes);
  // This record describes 3000 bytes that are not on disk. It must neither change the index nor
  // keep the matching record from being applied.
  s.leave_record("a.json", test::pattern_bytes(3000, 3));
  s.leave_record("b.json", kNewBytes);
  s.settle();
  EXPECT_EQ(s.indexed().md5, test::md5_of(kNewBytes));
  EXPECT_TRUE(s.records_gone());
}

TEST(UploadRecords, WhatIsNoRecordGoesAndAMissingFileChangesNothing) {
  Scene s;
  // With the file gone the record cannot be checked against anything, so the entry keeps the old
  // hash and the record is dropped.
  std::filesystem::remove(s.original);
  s.leave_record("r.json", kNewBytes);
  // A leftover temporary file and a record cut off in the middle of its JSON hold nothing that
  // could be settled, so both are cleared away.
  test::write_text(upload_records_folder(s.home) / ".ruk-tmp-123", "{\"photoId\":");
  test::write_text(upload_records_folder(s.home) / "torn.json", "{\"photoId\":");
  s.settle();
  EXPECT_EQ(s.indexed().md5, test::md5_of(kOldBytes));
  EXPECT_TRUE(s.records_gone());
}

TEST(UploadRecords, AnUnreadableIndexKeepsTheRecordsForTheNextStart) {
  Scene s;
  test::write_text(s.original, kNewBytes);
  s.leave_record("r.json", kNewBytes);
  // Spoiled after the scene has saved it. Settling must not replace the file, and must keep the
  // record, because without it a later start would not know that the entry is out of date.
  test::write_text(photo_index_file(s.home), "[\"spoiled");
  s.settle();
  EXPECT_EQ(test::slurp(photo_index_file(s.home)), "[\"spoiled");
  EXPECT_FALSE(s.records_gone());
  EXPECT_NE(s.upload_log().find("解析数据失败: "), std::string::npos) << s.upload_log();
}

TEST(UploadRecords, ARecordLastsWhileItsUploadIsUnderWay) {
  Scene s;
  const UploadRecord what{"p1", s.original.string(), kNewBytes.size(), test::md5_of(kNewBytes)};
  {
    auto record = PendingUploadRecord::write(s.home, what);
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(s.records_gone());
    // Moving hands over the duty to remove the file: the moved-from object must not delete it, or
    // the record would vanish while the upload is still running.
    auto moved = std::move(*record);
    EXPECT_FALSE(s.records_gone());
    moved.remove();
    EXPECT_TRUE(s.records_gone());
  }
  { auto abandoned = PendingUploadRecord::write(s.home, what); }
  EXPECT_TRUE(s.records_gone()) << "a way out without the index save removes it too";
}

// An incomplete photo's new bytes live in the in-memory index only, so its
// record waits for a save that writes them.
TEST(UploadRecords, AKeptRecordGoesWithTheSaveThatNamesItsBytes) {
  Scene s;
  s.leave_record("r.json", kNewBytes);
  auto state = build_state(s.home, {}, {});
  PhotoMeta photo = s.indexed();
  // This save still names the old hash, so the record is still needed; the second save names the
  // recorded size and hash and makes it superfluous.
  ASSERT_TRUE(save_photo_index(state, PhotoList{photo}));
  EXPECT_FALSE(s.records_gone()) << "a save of the former bytes";
  photo.fileSize = kNewBytes.size();
  photo.md5 = test::md5_of(kNewBytes);
  ASSERT_TRUE(save_photo_index(state, PhotoList{photo}));
  EXPECT_TRUE(s.records_gone());
}

}  // namespace
}  // namespace ruk
