/*
 * Runs a directory migration from its recorded task to the switched settings: the listed files are
 * moved, then the directory's path is replaced in the running settings and in the saved ones. The
 * usual order is to fill the old folder, record a task with start_migration, run it, and compare
 * the stored task, both settings and the two folders. The task list under data_dir is the shared
 * state; tests edit it to stand for an earlier or stopped run, and uploads and exports are refused
 * or taken by the status found there. Hooks change files or fail a system call in mid-run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/test_data.hpp"
#include "backup/backup_run.hpp"
#include "backup/backup_schedule.hpp"
#include "migration_fixture.hpp"
#include "photos/upload.hpp"
#include "photos/upload_gate.hpp"
#include "services/transfers.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::slurp;
using test::write_text;

class MigrationRun : public test::MigrationFixture {
 protected:
  // Only a path: nothing creates the folder here, which lets one test put a symlink there instead.
  std::filesystem::path moved = tmp.path() / "moved";

  // The path in the running settings. It reads the first entry, so tests that add directories
  // append them; on an emptied list at(0) throws.
  std::string configured_photo_path() const {
    return state.config->snapshot().photoDirectories.at(0).path;
  }
  // Reads the settings back from disk, so it can differ from configured_photo_path when a save has
  // failed.
  std::string saved_photo_path() const {
    return load_config(data_dir).value().photoDirectories.at(0).path;
  }
};

TEST_F(MigrationRun, EveryFileMovesTheDirectorySwitchesAndPhotosAnswerFromTheNewPlace) {
  upload("p1", "a.jpg", "first photo");
  upload("p2", "b.cr3", std::string(300000, 'r'));
  write_text(photos / "loose" / "deep" / "c.jpg", "loose file");
  const auto before = load_photo_index(state).value();
  ASSERT_EQ(before.size(), 2u);

  std::string id = start_migration("p1", "photo", moved);
  ASSERT_TRUE(run_migration_task(state, id).has_value());

  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "success");
  EXPECT_EQ(t.message, "迁移完成");
  // Two uploads and one loose file make three, while the photo index holds two entries: the task
  // lists what lies in the folder, not what was uploaded.
  EXPECT_EQ(t.successCount, 3u);
  EXPECT_FALSE(t.currentFileName.has_value());
  for (const auto& f : t.files) {
    EXPECT_EQ(f.status, "success");
    EXPECT_FALSE(std::filesystem::exists(f.sourcePath)) << f.sourcePath;
    // The digest stored in the task is compared with the bytes now at the target, so a damaged
    // copy or an unrecorded digest would both show.
    EXPECT_EQ(test::md5_of_file(f.targetPath), f.md5);
  }
  EXPECT_EQ(configured_photo_path(), moved.string());
  EXPECT_EQ(saved_photo_path(), moved.string());
  // Every folder the move emptied is gone, the old place with them.
  EXPECT_FALSE(std::filesystem::exists(photos));
  EXPECT_EQ(slurp(moved / "loose" / "deep" / "c.jpg"), "loose file");

  // The photos are asked for by id, with no step between to rebuild the index, so the ids must
  // already lead to the new place after the switch.
  for (const auto& [id_, bytes] :
       {std::pair{"p1", std::string("first photo")}, std::pair{"p2", std::string(300000, 'r')}}) {
    auto got = download(id_);
    EXPECT_EQ(got.status, 200u) << id_;
    EXPECT_EQ(got.bytes, bytes);
    EXPECT_TRUE(got.served_from.starts_with(moved.string())) << got.served_from;
  }
  EXPECT_TRUE(test::temp_copies(moved).empty());
  EXPECT_EQ(log_text("migration"), "");
}

TEST_F(MigrationRun, ASecondRunIsRefusedAndAnEmptyTaskSwitchesAtOnce) {
  std::string id = start_migration("p1", "photo", moved);
  {
    // Holding the run lock stands for a migration in progress. The second call has to return at
    // once instead of waiting, because this same thread holds the lock and could not release it.
    std::lock_guard running(*state.migration_run_lock);
    const std::string before = tasks_file_text("migration-tasks.json");
    EXPECT_EQ(run_migration_task(state, id).error(), "已有迁移任务正在执行");
    // Equal text shows that the refusal comes before any change to the task's status.
    EXPECT_EQ(tasks_file_text("migration-tasks.json"), before);
  }
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  EXPECT_EQ(migration(id).taskStatus, "success");
  // With no file to move the task still counts as done, and the switch must happen all the same.
  EXPECT_EQ(migration(id).totalCount, 0u);
  EXPECT_EQ(saved_photo_path(), moved.string());
  EXPECT_EQ(run_migration_task(state, "none").error(), "迁移任务不存在");
}

// The four files cover the ways an earlier attempt can leave things: same.jpg is at both ends,
// proved.jpg only at the target with its digest recorded, unproved.jpg only at the target without
// one, and lost.jpg at neither.
TEST_F(MigrationRun, FilesAlreadyAtTheTargetAndSourcesAlreadyGone) {
  write_text(photos / "same.jpg", "same");
  write_text(moved / "same.jpg", "same");
  write_text(photos / "proved.jpg", "proved");
  write_text(photos / "unproved.jpg", "unproved");
  write_text(photos / "lost.jpg", "lost");
  std::string id = start_migration("p1", "photo", moved);
  // The contents would be equal whether or not the file was copied again, so the inode is noted: a
  // fresh copy renamed into place would bring a new one.
  struct stat target_before {};
  ::stat((moved / "same.jpg").c_str(), &target_before);
  // An earlier attempt moved two files and ended before it could say so; it
  // had recorded the digest of one of them.
  ASSERT_TRUE(
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        for (auto& f : tasks.back().files) {
          // "unproved.jpg" also ends with "proved.jpg", so the second condition is needed; without
          // it both files would get a digest and the unproved case would be lost.
          if (f.sourcePath.ends_with("proved.jpg") && !f.sourcePath.ends_with("unproved.jpg")) {
            f.md5 = md5_of("proved");
          }
        }
        return TaskSave::kNow;
      }).has_value());
  std::filesystem::rename(photos / "proved.jpg", moved / "proved.jpg");
  std::filesystem::rename(photos / "unproved.jpg", moved / "unproved.jpg");
  std::filesystem::remove(photos / "lost.jpg");
  ASSERT_TRUE(run_migration_task(state, id).has_value());

  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.message, "迁移失败，部分文件未完成");
  for (const auto& f : t.files) {
    auto name = std::filesystem::path(f.sourcePath).filename().string();
    SCOPED_TRACE(name);
    if (name == "same.jpg" || name == "proved.jpg") {
      EXPECT_EQ(f.status, "success");
    } else {
      // Both unproved.jpg and lost.jpg end here. A file at the target is no proof of a finished
      // move when the source is gone and no digest was recorded.
      EXPECT_EQ(f.status, "failed");
      EXPECT_EQ(f.message, "源文件不存在");
    }
  }
  struct stat target_after {};
  ::stat((moved / "same.jpg").c_str(), &target_after);
  EXPECT_EQ(target_after.st_ino, target_before.st_ino);  // nothing was copied
  EXPECT_FALSE(std::filesystem::exists(photos / "same.jpg"));
  EXPECT_EQ(slurp(moved / "unproved.jpg"), "unproved");  // kept, though not proved
  // With a file failed the old place stays the configured one.
  EXPECT_EQ(configured_photo_path(), photos.string());
  EXPECT_EQ(saved_photo_path(), photos.string());
  EXPECT_TRUE(std::filesystem::exists(photos));

  // The lost file comes back; the resumption moves it and switches.
  write_text(photos / "lost.jpg", "lost");
  // Put back with the same bytes as the copy already at the target, so the resumed run meets it as
  // same.jpg was met before: present at both ends and equal.
  write_text(photos / "unproved.jpg", "unproved");
  // Preparing keeps the task's id and only marks it as resuming; the moving is done by the next
  // call.
  ASSERT_EQ(prepare_migration_resume(data_dir, id).value(), id);
  EXPECT_EQ(migration(id).taskStatus, "resuming");
  EXPECT_EQ(migration(id).message, "正在继续迁移");
  // The status is read straight afterwards, so the work has to be finished when this call returns.
  resume_migration_thread(state, id);
  EXPECT_EQ(migration(id).taskStatus, "success");
  EXPECT_EQ(saved_photo_path(), moved.string());
  // A task that ended in success cannot be taken up again, unlike the partial one above.
  EXPECT_EQ(prepare_migration_resume(data_dir, id).error(), "当前迁移任务不可继续");
}

// Through the symlink the target path already shows a file with the right bytes. Taking that for a
// finished copy and removing the source would delete the only copy, so identity has to be checked
// and not just content.
TEST_F(MigrationRun, ASourceReachedThroughTheTargetIsNeverRemoved) {
  write_text(photos / "a.jpg", "only copy");
  // The new place is the old one under another name.
  std::filesystem::create_directory_symlink(photos, moved);
  std::string id = start_migration("p1", "photo", moved);
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.files.at(0).message, "迁移目标与源文件是同一文件: " + (photos / "a.jpg").string());
  EXPECT_EQ(slurp(photos / "a.jpg"), "only copy");
}

// Covers the gap between a verified copy and the removal of its source: the source must be
// compared once more before it is deleted, or the newer bytes would be lost.
TEST_F(MigrationRun, ASourceChangedBeforeItsRemovalKeepsItsPlace) {
  write_text(photos / "a.jpg", "as listed");
  std::string id = start_migration("p1", "photo", moved);
  // A client writes the file again once its copy has been verified.
  crash_point::testing::set_hook([&](std::string_view point, const std::filesystem::path&) {
    // At this point the copy has its final name but the source is still there. The new text has 13
    // bytes against the 9 that were listed, so the source no longer matches its copy.
    if (point == "after-rename") write_text(photos / "a.jpg", "written again");
    return 0;
  });
  // A file that could not be moved is not an error of the call; it shows in the task's status and
  // in the file's message.
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  MigrationTask t = migration(id);
  EXPECT_EQ(t.taskStatus, "partial_success");
  EXPECT_EQ(t.files[0].message, "迁移期间源文件已改变，已保留源文件");
  EXPECT_EQ(slurp(photos / "a.jpg"), "written again");
  EXPECT_EQ(configured_photo_path(), photos.string());
}

TEST_F(MigrationRun, TheEntryRemovedMeanwhileEndsTheTaskButKeepsTheOldPlace) {
  write_text(photos / "a.jpg", "a");
  write_text(photos / "left-behind" / "link-target.txt", "t");
  std::string id = start_migration("p1", "photo", moved);
  // The task is recorded already, so the run still knows its files but finds no entry whose path
  // it could switch.
  set_config([](PhotoServerConfig& c) { c.photoDirectories.clear(); });
  // The call gives the error while the stored task says success, so the outcome of one cannot be
  // read from the other. The settings helpers are of no use here, since the list is empty.
  EXPECT_EQ(run_migration_task(state, id).error(), "迁移目录不存在");
  EXPECT_EQ(migration(id).taskStatus, "success");
  EXPECT_TRUE(std::filesystem::exists(photos));
}

TEST_F(MigrationRun, ABackupDirectoryMovesInTheBackupList) {
  write_text(backups / "x" / "a.jpg", "backed up");
  // The kind picks the list to be switched: the backup entry changes and the photo entry keeps its
  // path.
  std::string id = start_migration("b1", "backup", moved);
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  auto saved = load_config(data_dir).value();
  EXPECT_EQ(saved.backupDirectories.at(0).path, moved.string());
  EXPECT_EQ(saved.photoDirectories.at(0).path, photos.string());
  EXPECT_EQ(slurp(moved / "x" / "a.jpg"), "backed up");
}

TEST_F(MigrationRun, ASettingsFileThatCannotBeWrittenLeavesAResumableFailedTask) {
  write_text(photos / "a.jpg", "a");
  std::string id = start_migration("p1", "photo", moved);
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path& p) {
    // Only a rename onto config.json fails. Other renames pass, so the files still move and the
    // task can still be recorded as failed.
    return op == "rename" && p.filename() == "config.json" ? ENOSPC : 0;
  });
  auto ran = run_migration_task(state, id);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "写入配置失败: No space left on device (os error 28)");
  EXPECT_EQ(migration(id).taskStatus, "failed");
  EXPECT_EQ(migration(id).message, "写入配置失败: No space left on device (os error 28)");
  EXPECT_EQ(saved_photo_path(), photos.string());
  // The running settings already name the new place, where the files are.
  EXPECT_EQ(configured_photo_path(), moved.string());

  // An empty hook ends the fault. By now a.jpg is in the new place, so what the second run still
  // has to achieve is the save of the settings.
  fs::testing::set_fault_hook({});
  ASSERT_TRUE(prepare_migration_resume(data_dir, id).has_value());
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  EXPECT_EQ(migration(id).taskStatus, "success");
  EXPECT_EQ(saved_photo_path(), moved.string());
}

// An upload is refused while its directory moves: taken into the old place,
// it would stay there, outside every later backup. A file that came into the
// old place by another hand survives the move where it is.
TEST_F(MigrationRun, DuringTheMoveAnUploadIsRefusedAndAFileFromElsewhereSurvivesIt) {
  upload("p1", "a.jpg", "moved photo");
  upload("p2", "b.jpg", "moved too");
  std::string id = start_migration("p1", "photo", moved);
  std::optional<http::Response> late;
  crash_point::testing::set_hook([&](std::string_view point, const std::filesystem::path&) {
    // Two photos are moved, so this point is reached more than once; the check on late makes the
    // upload and the extra file happen just the first time.
    if (point == "after-rename" && !late) {
      late = upload_answer("p3", "late.jpg", "arrived during the move");
      write_text(photos / "O_L_1" / "by-hand.jpg", "put there by hand");
    }
    return 0;
  });
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 503u);
  EXPECT_EQ(late->body, "服务端正在迁移，暂时不可用！");
  // by-hand.jpg came after the files were listed, so it does not count as a failure and does not
  // hold back the switch.
  EXPECT_EQ(migration(id).taskStatus, "success");
  EXPECT_EQ(saved_photo_path(), moved.string());

  // The refused upload must be missing from the index as well as from both folders.
  EXPECT_EQ(download("p3").status, 404u);
  EXPECT_FALSE(std::filesystem::exists(photos / "O_L_1" / "late.jpg"));
  EXPECT_FALSE(std::filesystem::exists(moved / "O_L_1" / "late.jpg"));
  EXPECT_EQ(slurp(photos / "O_L_1" / "by-hand.jpg"), "put there by hand");
  for (const char* moved_id : {"p1", "p2"}) {
    auto got = download(moved_id);
    EXPECT_EQ(got.status, 200u);
    EXPECT_TRUE(got.served_from.starts_with(moved.string())) << got.served_from;
  }
}

TEST_F(MigrationRun, ABackupDirectoryInsideThePhotoDirectoryStaysWhereItIs) {
  // Kept in a folder of its own beside photos, which the move empties.
  const auto kept = photos / "keep" / "backup";
  std::filesystem::create_directories(kept);
  const auto selections = photos / "keep" / "selections";
  std::filesystem::create_directories(selections);
  // The directory to be moved now contains the backup directory and a second photo directory. Both
  // the listing of files and the removal of emptied folders have to step round them; selections is
  // empty, so it would be the first to vanish.
  set_config([&](PhotoServerConfig& c) {
    c.backupDirectories[0].path = kept.string();
    c.photoDirectories.push_back(test::directory("s1", "selected", selections));
  });
  upload("p1", "a.jpg", "first photo");
  write_text(photos / "keep" / "loose.jpg", "beside the backups");
  auto first = create_backup_task(state, config);
  // The result can hold no task id without being an error, so both layers are checked before the
  // id is taken out with two stars.
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(run_backup_task(state, **first, BackupRunMode::kFresh).has_value());
  ASSERT_EQ(backup_tasks().back().taskStatus, "success");
  const auto backed_up = test::files_under(kept);
  // One upload and one loose file; the backup's own folder, though inside photos, adds nothing.
  ASSERT_EQ(backed_up.size(), 2u);

  std::string id = start_migration("p1", "photo", moved);
  // Checked on the recorded list before the run: a backup listed here would be carried off to the
  // new place.
  for (const auto& f : migration(id).files) {
    EXPECT_FALSE(path_at_or_under(f.sourcePath, kept.string())) << f.sourcePath;
  }
  ASSERT_TRUE(run_migration_task(state, id).has_value());
  EXPECT_EQ(migration(id).taskStatus, "success");
  EXPECT_EQ(saved_photo_path(), moved.string());
  EXPECT_EQ(slurp(moved / "keep" / "loose.jpg"), "beside the backups");
  EXPECT_FALSE(std::filesystem::exists(moved / "keep" / "backup"));
  // The backup directory, its parents and the other directory stay, whole.
  EXPECT_EQ(test::files_under(kept), backed_up);
  for (const auto& f : backed_up) EXPECT_FALSE(slurp(f).empty()) << f;
  EXPECT_TRUE(std::filesystem::is_directory(selections));
  EXPECT_EQ(load_config(data_dir).value().backupDirectories.at(0).path, kept.string());

  upload("p2", "b.jpg", "after the move");
  set_config([](PhotoServerConfig&) {});
  auto next = create_backup_task(state, config);
  ASSERT_TRUE(next && *next) << (next ? "" : next.error());
  ASSERT_TRUE(run_backup_task(state, **next, BackupRunMode::kFresh).has_value());
  EXPECT_EQ(backup_tasks().back().taskStatus, "success")
      << backup_tasks().back().message.value_or("");
  // The photo was uploaded after the switch, so its arrival here shows the backup reading from the
  // new place and writing to the folder that stayed.
  EXPECT_EQ(slurp(kept / "O_L_1" / "b.jpg"), "after the move");
}

TEST_F(MigrationRun, AnUploadIntoADirectoryUnderMigrationIsRefusedAndLeavesNothing) {
  const auto showroom = tmp.path() / "showroom";
  set_config([&](PhotoServerConfig& c) {
    c.photoDirectories.push_back(test::directory("d1", "display", showroom));
  });
  upload("p1", "a.jpg", "before the move");
  // Files, index and transfer records are noted together, as a refused upload could leave a trace
  // in any of the three.
  const auto before = test::files_under(photos);
  const auto index_before = load_photo_index(state).value();
  const auto transfers_before = recent_transfers(state, std::nullopt).size();
  auto expect_nothing_left = [&] {
    EXPECT_EQ(test::files_under(photos), before);
    EXPECT_EQ(load_photo_index(state).value(), index_before);
    EXPECT_EQ(recent_transfers(state, std::nullopt).size(), transfers_before);
  };
  auto expect_refused = [&](const http::Response& answer) {
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "服务端正在迁移，暂时不可用！");
    expect_nothing_left();
  };
  auto send_to = [&](const std::string& kind, const std::string& photo_id) {
    // The boundary B given here must match the one in the request's content type, or the form
    // could not be taken apart.
    std::string body = test::form_body("B",
                                       {{"kind", "original"},
                                        {"orderId", "O"},
                                        {"orderLineId", "L"},
                                        {"photoId", photo_id},
                                        {"fileName", photo_id + ".jpg"},
                                        {"directoryType", kind}},
                                       "bytes of " + photo_id);
    auto request =
        test::json_request("POST", "/api/photos/upload", body, "multipart/form-data; boundary=B");
    // The third argument receives a piece of work and drops it, so anything handed over that way
    // does not run in this test.
    return upload_photo(
        state, request, [](std::function<void()>) {}, moving_check());
  };

  {
    // While a migration is being made: listed or refused, never in between.
    ClosedToUploads closed(photos.string());
    // No task is recorded yet, so the refusal rests on the closed object alone; it is gone at the
    // end of the block, before start_migration is called.
    expect_refused(send_to("photo", "while-listed"));
  }
  // An upload that began before the task was recorded, and ends after it.
  std::string id;
  {
    UploadForm form{.kind = "original",
                    .orderId = "O",
                    .orderLineId = "L",
                    .photoId = "begun",
                    .fileName = "begun.jpg",
                    .directoryType = "photo"};
    // Starting succeeds because nothing is moving yet. The task is recorded after half the bytes,
    // so finish has to ask again; a check at the start alone would let the file into the old
    // place.
    auto begun = IncomingPhotoFile::start(state, form, moving_check());
    ASSERT_TRUE(begun.has_value());
    ASSERT_TRUE(begun->write("half of it").has_value());
    id = start_migration("p1", "photo", moved);
    auto finished = begun->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(failure_answer(finished.error()).status, 503u);
    EXPECT_EQ(finished.error().message, "服务端正在迁移，暂时不可用！");
  }
  // Called after the block, when the unfinished upload has been destroyed, so its partial file
  // must be gone too.
  expect_nothing_left();
  expect_refused(send_to("photo", "during"));
  // Only a display directory was added above, so raw uploads are refused along with photo ones.
  expect_refused(send_to("raw", "during-raw"));

  // Another photo directory takes uploads as before.
  auto other = send_to("display", "shown");
  EXPECT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(slurp(showroom / "O_L_1" / "shown.jpg"), "bytes of shown");

  // Resumable but not moving: uploads are taken again.
  ASSERT_TRUE(
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        // The status decides, not the mere presence of an unfinished task: interrupted lets
        // uploads in, resuming shuts them out again.
        tasks.back().taskStatus = "interrupted";
        return TaskSave::kNow;
      }).has_value());
  EXPECT_EQ(send_to("photo", "after").status, 200u);
  ASSERT_TRUE(
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        tasks.back().taskStatus = "resuming";
        return TaskSave::kNow;
      }).has_value());
  EXPECT_EQ(send_to("photo", "resumed").status, 503u);
  // Refusing an upload must leave the task as it was.
  EXPECT_EQ(migration(id).taskStatus, "resuming");
}

TEST_F(MigrationRun, AnExportIntoASelectedDirectoryUnderMigrationIsRefusedAndLeavesNothing) {
  const auto selection = tmp.path() / "selection";
  std::filesystem::create_directories(selection);
  set_config([&](PhotoServerConfig& c) {
    c.photoDirectories.push_back(test::directory("s1", "selected", selection));
  });
  upload("p1", "a.jpg", "the chosen one");
  auto export_p1 = [&] {
    auto request =
        test::json_request("POST", "/api/photos/export-selected",
                           R"({"orderId":"O","orderLineId":"L","photoIds":["p1"],"targetDir":""})");
    return export_selected_photos(state, request, moving_check());
  };

  // The second argument names the list, photo or backup, not the directory's type, which is
  // selected here. The folder holding p1 is not moving, so the refusals below come from the
  // export's destination.
  const std::string id = start_migration("s1", "photo", moved);
  auto refused = export_p1();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "服务端正在迁移，暂时不可用！");
  EXPECT_TRUE(test::files_under(selection).empty());

  ASSERT_TRUE(
      change_migration_tasks(data_dir, [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
        tasks.back().taskStatus = "interrupted";
        return TaskSave::kNow;
      }).has_value());
  auto taken = export_p1();
  EXPECT_EQ(taken.status, 200u) << taken.body;
  // With the task interrupted the same request goes through and writes into the old folder, as the
  // settings have not been switched.
  EXPECT_FALSE(test::files_under(selection).empty());
  EXPECT_EQ(migration(id).taskStatus, "interrupted");
}

}  // namespace
}  // namespace ruk
