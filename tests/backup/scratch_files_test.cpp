// The files the system keeps under a name only for a moment (an upload's or a
// variant's temporary file, the disk probe, a copy's ".ruk-backup-tmp") are
// no photos: backups and migrations neither list nor copy them, and an
// upload's temporary file that a killed process left goes once it is a day
// old.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/migration_run.hpp"
#include "core/ids.hpp"
#include "migration_fixture.hpp"
#include "photos/upload.hpp"
#include "services/transfers.hpp"

namespace ruk {
namespace {

using test::slurp;
using test::write_text;

void age(const std::filesystem::path& file, std::chrono::hours by) {
  auto then = std::chrono::system_clock::now() - by;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

std::set<std::string> names_of(const std::vector<BackupFileItem>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(std::filesystem::path(f.sourcePath).filename().string());
  return out;
}

std::set<std::string> names_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().filename().string());
  }
  return out;
}

class ScratchFiles : public test::MigrationFixture {
 protected:
  std::filesystem::path moved = tmp.path() / "moved";
};

TEST_F(ScratchFiles, BackupsAndMigrationsNeitherListNorCopyThemAndOldLeftoversGo) {
  enum class Kind { kBackup, kMigration };
  for (Kind kind : {Kind::kBackup, Kind::kMigration}) {
    SCOPED_TRACE(kind == Kind::kBackup ? "backup" : "migration");
    std::filesystem::remove_all(photos);
    std::filesystem::remove_all(backups);
    std::filesystem::create_directories(backups);
    const auto line = photos / "O_L_1";
    const std::string killed = ".ruk-tmp-" + new_uuid_v4();
    const std::string fresh = ".ruk-tmp-" + new_uuid_v4();
    const std::string variant = "a.tmp-" + new_uuid_v4();
    write_text(line / "a.jpg", "the photo");
    write_text(line / killed, "half an upload a kill left two days ago");
    age(line / killed, std::chrono::hours(48));
    write_text(line / fresh, "half an upload an hour old");
    age(line / fresh, std::chrono::hours(1));
    write_text(line / "qonjpg" / "大图" / variant, "half a preview");
    write_text(line / "b.jpg.ruk-backup-tmp", "a copy on its way");
    // A client's file name that only looks like one of them is a photo.
    write_text(line / ".ruk-tmp-mine.jpg", "a photo all the same");

    // An upload under way while the task is made.
    UploadForm form{.kind = "original",
                    .orderId = "O",
                    .orderLineId = "L",
                    .photoId = "up",
                    .fileName = "up.jpg",
                    .directoryType = "photo"};
    auto started = IncomingPhotoFile::start(state, form, moving_check());
    ASSERT_TRUE(started.has_value());
    std::optional<IncomingPhotoFile> upload(std::move(*started));
    ASSERT_TRUE(upload->write("an upload under way").has_value());
    // The probe of the upload's own disk check has gone; another one stands.
    write_text(line / ".ruk-disk-check", "");

    std::string id;
    std::vector<BackupFileItem> listed;
    if (kind == Kind::kBackup) {
      auto made = create_backup_task(state, config);
      ASSERT_TRUE(made.has_value() && made->has_value()) << (made ? "" : made.error());
      id = **made;
      listed = backup_tasks().back().files;
    } else {
      id = start_migration("p1", "photo", moved);
      listed = migration(id).files;
    }
    EXPECT_EQ(names_of(listed), (std::set<std::string>{"a.jpg", ".ruk-tmp-mine.jpg"}));
    EXPECT_FALSE(std::filesystem::exists(line / killed));
    EXPECT_TRUE(std::filesystem::exists(line / fresh));

    // The upload ends while the task waits for its run: its temporary file
    // has gone by then.
    auto finished = upload->finish();
    if (kind == Kind::kBackup) {
      ASSERT_TRUE(finished.has_value());
      ASSERT_TRUE(record_upload(state, form, *finished, TransferStart{}, [](auto) {}).has_value());
    } else {
      // A directory under migration takes no upload.
      ASSERT_FALSE(finished.has_value());
    }
    upload.reset();

    if (kind == Kind::kBackup) {
      ASSERT_TRUE(run_backup_task(state, id, BackupRunMode::kFresh).has_value());
      EXPECT_EQ(backup_tasks().back().taskStatus, "success");
      EXPECT_EQ(names_under(backups), (std::set<std::string>{"a.jpg", ".ruk-tmp-mine.jpg"}));
    } else {
      ASSERT_TRUE(run_migration_task(state, id).has_value());
      EXPECT_EQ(migration(id).taskStatus, "success");
      EXPECT_EQ(names_under(moved), (std::set<std::string>{"a.jpg", ".ruk-tmp-mine.jpg"}));
      // What is no photo stays in the old place, never lost, never moved.
      EXPECT_EQ(names_under(photos),
                (std::set<std::string>{fresh, ".ruk-disk-check", variant, "b.jpg.ruk-backup-tmp"}));
    }
  }
}

}  // namespace
}  // namespace ruk
