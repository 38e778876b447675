// A migration that is resumed moves its directory as it is when it resumes:
// what came into the old place while its task stood goes too, a moved photo
// uploaded again brings its newer bytes, a photo a client deleted no longer
// holds the task up, and the photo index names the new place with the bytes
// there.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/test_data.hpp"
#include "backup/migration_relist.hpp"
#include "migration_fixture.hpp"
#include "photos/upload.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::slurp;
using test::write_text;

class ResumedMigration : public test::MigrationFixture {
 protected:
  std::filesystem::path moved;
  std::string id;

  // Four photos and a loose file in the old place, two of which cannot take
  // their places (a folder stands at each target): the task ends partly
  // failed, the rest moved, the index naming their new place.
  void partly_moved(const std::filesystem::path& root) {
    photos = root / "photos";
    backups = root / "backups";
    moved = root / "moved";
    data_dir = root / "data";
    std::filesystem::create_directories(photos);
    std::filesystem::create_directories(backups);
    config.photoDirectories = {test::directory("p1", "photo", photos)};
    config.backupDirectories = {test::directory("b1", "photo", backups)};
    state = build_state(data_dir, config, {});
    ASSERT_TRUE(save_config(data_dir, config).has_value());
    upload("p1", "a.jpg", "first photo");
    upload("p2", "b.jpg", "second photo");
    upload("p3", "c.jpg", "third photo");
    upload("p4", "d.jpg", "fourth photo");
    write_text(photos / "loose" / "e.jpg", "a loose file");
    std::filesystem::create_directories(moved / "O_L_1" / "d.jpg");
    std::filesystem::create_directories(moved / "loose" / "e.jpg");
    id = start_migration("p1", "photo", moved);
    ASSERT_TRUE(run_migration_task(state, id).has_value());
    MigrationTask t = migration(id);
    ASSERT_EQ(t.taskStatus, "partial_success");
    ASSERT_EQ(t.failCount, 2u);
    ASSERT_EQ(t.totalCount, 5u);
  }

  void unblock() {
    std::filesystem::remove_all(moved / "O_L_1" / "d.jpg");
    std::filesystem::remove_all(moved / "loose" / "e.jpg");
  }

  VoidResult resume() {
    auto prepared = prepare_migration_resume(data_dir, id);
    if (!prepared) return fail(prepared.error());
    return run_migration_task(state, id);
  }

  const BackupFileItem* item(const MigrationTask& t, std::string_view name) const {
    for (const auto& f : t.files) {
      if (std::filesystem::path(f.sourcePath).filename() == name) return &f;
    }
    return nullptr;
  }

  // The whole library in the new place: the settings name it, every photo
  // of the index names its files there with the size and MD5 of the bytes
  // there, and the old place holds no file.
  void expect_moved_whole() {
    EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, moved.string());
    const PhotoList index = load_photo_index(state).value();
    for (const auto& p : index) {
      SCOPED_TRACE(p.photoId);
      EXPECT_TRUE(p.originalPath.starts_with(moved.string() + "/")) << p.originalPath;
      EXPECT_EQ(test::md5_of_file(p.originalPath), p.md5);
      EXPECT_EQ(std::filesystem::file_size(p.originalPath), p.fileSize);
      auto got = download(p.photoId);
      EXPECT_EQ(got.status, 200u);
      EXPECT_EQ(md5_of(got.bytes), p.md5);
    }
    EXPECT_EQ(test::files_under(photos), std::vector<std::filesystem::path>{});
    EXPECT_EQ(test::temp_copies(moved), std::vector<std::filesystem::path>{});
  }
};

TEST_F(ResumedMigration, TheResumptionMovesTheOldPlaceAsItIsThen) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string status;
    std::uint32_t total;
    std::function<void(const MigrationTask&)> then;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, "success", 5,
       [this](const MigrationTask&) { expect_moved_whole(); }},
      {"a photo uploaded into the old place joins the list",
       [this] { upload("p5", "x.jpg", "arrived while it stood"); }, "success", 6,
       [this](const MigrationTask& t) {
         expect_moved_whole();
         EXPECT_EQ(slurp(moved / "O_L_1" / "x.jpg"), "arrived while it stood");
         ASSERT_NE(item(t, "x.jpg"), nullptr);
         EXPECT_EQ(item(t, "x.jpg")->md5, md5_of("arrived while it stood"));
       }},
      {"a moved photo uploaded again brings its new bytes",
       [this] { upload("p1", "a.jpg", "the first photo, retouched"); }, "success", 5,
       [this](const MigrationTask&) {
         expect_moved_whole();
         EXPECT_EQ(slurp(moved / "O_L_1" / "a.jpg"), "the first photo, retouched");
         EXPECT_EQ(download("p1").bytes, "the first photo, retouched");
       }},
      {"a moved photo's file written again by another hand: the index follows the bytes",
       [this] { write_text(photos / "O_L_1" / "b.jpg", "the second photo, put back by hand"); },
       "success", 5,
       [this](const MigrationTask&) {
         expect_moved_whole();
         EXPECT_EQ(download("p2").bytes, "the second photo, put back by hand");
       }},
      {"a photo still to move uploaded again with another size",
       [this] { upload("p4", "d.jpg", "the fourth photo, a longer one"); }, "success", 5,
       [this](const MigrationTask&) {
         expect_moved_whole();
         EXPECT_EQ(download("p4").bytes, "the fourth photo, a longer one");
       }},
      {"a photo a client deleted leaves the list",
       [this] {
         auto answer =
             delete_photo(state, "p4", test::json_request("DELETE", "/api/photos/p4", ""));
         ASSERT_EQ(answer.status, 204u);
       },
       "success", 4,
       [this](const MigrationTask& t) {
         expect_moved_whole();
         EXPECT_EQ(item(t, "d.jpg"), nullptr);
         EXPECT_EQ(download("p4").status, 404u);
       }},
      {"a loose file removed by hand leaves the list too",
       [this] { std::filesystem::remove(photos / "loose" / "e.jpg"); }, "success", 4,
       [this](const MigrationTask&) { expect_moved_whole(); }},
      {"a photo gone while the index names it still fails",
       [this] { std::filesystem::remove(photos / "O_L_1" / "d.jpg"); }, "partial_success", 5,
       [this](const MigrationTask& t) {
         ASSERT_NE(item(t, "d.jpg"), nullptr);
         EXPECT_EQ(item(t, "d.jpg")->status, "failed");
         EXPECT_EQ(item(t, "d.jpg")->message, "源文件不存在");
         EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, photos.string());
       }},
      {"an old place emptied as an unplugged disk leaves is missed whole",
       [this] {
         for (const auto& e : std::filesystem::directory_iterator(photos)) {
           std::filesystem::remove_all(e.path());
         }
       },
       "partial_success", 5,
       [this](const MigrationTask& t) {
         for (const char* name : {"d.jpg", "e.jpg"}) {
           ASSERT_NE(item(t, name), nullptr) << name;
           EXPECT_EQ(item(t, name)->message, "源文件不存在") << name;
         }
         EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, photos.string());
       }},
      {"what the walk passes over stays out",
       [this] {
         write_text(photos / "O_L_1" / ".ruk-tmp-0b1c9f0e-3d2a-4f5b-8c6d-7e8f9a0b1c2d", "scratch");
         std::filesystem::create_symlink(photos / "O_L_1" / "d.jpg", photos / "O_L_1" / "link.jpg");
         const auto shown = photos / "shown";
         write_text(shown / "s.jpg", "another directory's photo");
         set_config([&, this](PhotoServerConfig& c) {
           c.photoDirectories.push_back(test::directory("d1", "display", shown));
         });
       },
       "success", 5,
       [this](const MigrationTask&) {
         EXPECT_FALSE(std::filesystem::exists(moved / "O_L_1" / "link.jpg"));
         EXPECT_FALSE(std::filesystem::exists(moved / "shown"));
         EXPECT_EQ(slurp(photos / "shown" / "s.jpg"), "another directory's photo");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir place;
    ASSERT_NO_FATAL_FAILURE(partly_moved(place.path()));
    c.meanwhile();
    unblock();
    ASSERT_TRUE(resume().has_value());
    MigrationTask t = migration(id);
    EXPECT_EQ(t.taskStatus, c.status);
    EXPECT_EQ(t.totalCount, c.total);
    EXPECT_EQ(t.successCount + t.failCount, t.totalCount);
    c.then(t);
  }
}

// Nothing a client deletes from a backup directory: a file gone from it is
// missed as the first run would miss it, never dropped from the list.
TEST_F(ResumedMigration, ABackupDirectoryDropsNothingFromItsList) {
  write_text(backups / "x" / "a.jpg", "backed up");
  write_text(backups / "x" / "b.jpg", "backed up too");
  std::filesystem::create_directories(moved = tmp.path() / "moved");
  std::filesystem::create_directories(moved / "x" / "b.jpg");
  id = start_migration("b1", "backup", moved);
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  ASSERT_EQ(migration(id).taskStatus, "partial_success");
  std::filesystem::remove(backups / "x" / "b.jpg");
  write_text(backups / "x" / "c.jpg", "backed up while it stood");
  std::filesystem::remove_all(moved / "x" / "b.jpg");
  ASSERT_TRUE(resume().has_value());
  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.totalCount, 3u);
  ASSERT_NE(item(t, "b.jpg"), nullptr);
  EXPECT_EQ(item(t, "b.jpg")->message, "源文件不存在");
  EXPECT_EQ(slurp(moved / "x" / "c.jpg"), "backed up while it stood");
}

// Resumed, the directory takes no uploads again until it has moved: an upload
// under way when the resumption began is refused at its end and leaves
// nothing, and the move takes everything that came before.
TEST_F(ResumedMigration, AnUploadEndingAfterTheResumptionBeganIsRefusedAndLeavesNothing) {
  test::TempDir place;
  ASSERT_NO_FATAL_FAILURE(partly_moved(place.path()));
  unblock();
  UploadForm form{.kind = "original",
                  .orderId = "O",
                  .orderLineId = "L",
                  .photoId = "late",
                  .fileName = "late.jpg",
                  .directoryType = "photo"};
  {
    auto begun = IncomingPhotoFile::start(state, form, moving_check());
    ASSERT_TRUE(begun.has_value());
    ASSERT_TRUE(begun->write("half of it").has_value());
    ASSERT_TRUE(prepare_migration_resume(data_dir, id).has_value());
    auto finished = begun->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "服务端正在迁移，暂时不可用！");
  }
  EXPECT_EQ(upload_answer("p6", "y.jpg", "during the resumption").status, 503u);
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  EXPECT_EQ(migration(id).taskStatus, "success");
  expect_moved_whole();
  EXPECT_FALSE(std::filesystem::exists(moved / "O_L_1" / "late.jpg"));
  EXPECT_FALSE(std::filesystem::exists(moved / "O_L_1" / "y.jpg"));
}

// The stop left copies in the new place whose sources are still in the old
// one and that the task file says nothing of (as a kill between a copy and
// its record leaves them); then a photo is deleted through the route and a
// loose file by hand. Both leave the resumed migration's list. The photo's
// copy goes with the photo, unless it holds other bytes or another photo
// names it; the loose file's copy stays where it is.
TEST_F(ResumedMigration, FilesDeletedAfterTheirCopiesLandedLeaveTheList) {
  struct Case {
    const char* name;
    std::string copy_of_d;  // what stands at d.jpg's target
    bool named_by_another;
    bool copy_stays;
  };
  const Case cases[] = {
      {"the copy of the deleted photo goes with it", "fourth photo", false, false},
      {"a copy holding other bytes stays", "something else", false, true},
      {"a copy another photo names stays", "fourth photo", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir place;
    ASSERT_NO_FATAL_FAILURE(partly_moved(place.path()));
    unblock();
    write_text(moved / "O_L_1" / "d.jpg", c.copy_of_d);
    write_text(moved / "loose" / "e.jpg", "a loose file");
    if (c.named_by_another) {
      PhotoList index = load_photo_index(state).value();
      PhotoMeta other = index.front();
      other.photoId = "p9";
      other.previewPath = (moved / "O_L_1" / "d.jpg").string();
      index.push_back(other);
      ASSERT_TRUE(save_photo_index(state, index).has_value());
    }
    auto answer =
        delete_photo(state, "p4", test::json_request("DELETE", "/api/photos/p4", ""),
                     [this](const std::string& path) { return migration_copies_of(state, path); });
    ASSERT_EQ(answer.status, 204u);
    std::filesystem::remove(photos / "loose" / "e.jpg");

    ASSERT_TRUE(resume().has_value());
    MigrationTask t = migration(id);
    EXPECT_EQ(t.taskStatus, "success");
    EXPECT_EQ(t.totalCount, 3u);
    EXPECT_EQ(item(t, "d.jpg"), nullptr);
    EXPECT_EQ(item(t, "e.jpg"), nullptr);
    EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, moved.string());
    EXPECT_EQ(std::filesystem::exists(moved / "O_L_1" / "d.jpg"), c.copy_stays);
    EXPECT_EQ(slurp(moved / "loose" / "e.jpg"), "a loose file");
    EXPECT_EQ(test::files_under(photos), std::vector<std::filesystem::path>{});
  }
}

// Where the stop came after the task file had the digest of a copy, the
// copy is what the move proves: the file counts as moved, not as deleted,
// once its source is gone.
TEST_F(ResumedMigration, ACopyWhoseDigestWasRecordedCountsAsMoved) {
  test::TempDir place;
  ASSERT_NO_FATAL_FAILURE(partly_moved(place.path()));
  unblock();
  write_text(moved / "loose" / "e.jpg", "a loose file");
  ASSERT_TRUE(
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        for (auto& f : tasks.back().files) {
          if (std::filesystem::path(f.sourcePath).filename() == "e.jpg") {
            f.md5 = md5_of("a loose file");
          }
        }
        return TaskSave::kNow;
      }).has_value());
  std::filesystem::remove(photos / "loose" / "e.jpg");
  ASSERT_TRUE(resume().has_value());
  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "success");
  EXPECT_EQ(t.totalCount, 5u);
  ASSERT_NE(item(t, "e.jpg"), nullptr);
  EXPECT_EQ(item(t, "e.jpg")->status, "success");
  EXPECT_EQ(slurp(moved / "loose" / "e.jpg"), "a loose file");
}

// An upload begun before a migration of its directory and ended after the
// migration switched the directory is refused and leaves nothing: neither in
// the old place, which no setting names any more, nor in the index. The next
// upload goes to the new place.
TEST_F(ResumedMigration, AnUploadEndingAfterTheDirectoryMovedIsRefusedAndLeavesNothing) {
  test::TempDir place;
  ASSERT_NO_FATAL_FAILURE(partly_moved(place.path()));
  unblock();
  UploadForm form{.kind = "original",
                  .orderId = "O",
                  .orderLineId = "L",
                  .photoId = "p1",
                  .fileName = "a.jpg",
                  .directoryType = "photo"};
  {
    auto begun = IncomingPhotoFile::start(state, form, moving_check());
    ASSERT_TRUE(begun.has_value());
    ASSERT_TRUE(begun->write("the first photo, sent again").has_value());
    ASSERT_TRUE(resume().has_value());
    ASSERT_EQ(migration(id).taskStatus, "success");
    auto finished = begun->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "服务端正在迁移，暂时不可用！");
  }
  expect_moved_whole();
  EXPECT_EQ(slurp(moved / "O_L_1" / "a.jpg"), "first photo");
  upload("p1", "a.jpg", "the first photo, sent again");
  EXPECT_EQ(slurp(moved / "O_L_1" / "a.jpg"), "the first photo, sent again");
  expect_moved_whole();
}

}  // namespace
}  // namespace ruk
