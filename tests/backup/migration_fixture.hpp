/*
 * Drives a directory migration through the same stores the server uses. The constructor saves the
 * settings, start_migration lists a directory's files and records a task without moving anything,
 * and the test then runs that task itself. Uploads consult the recorded tasks through
 * moving_check, so a task left running affects them, and downloads show which file on disk was
 * served. The task must be recorded before migration can look it up by id.
 */
#pragma once

// Migration tasks made the way the migration command makes them, and photos
// uploaded and downloaded through the photo library's HTTP handlers.

#include <unistd.h>

#include <string>
#include <utility>

#include "../support/memory_body.hpp"
#include "backup/file_copy.hpp"
#include "backup/migration_run.hpp"
#include "backup/status.hpp"
#include "backup/task_repair.hpp"
#include "backup_fixture.hpp"
#include "core/config_file.hpp"
#include "core/ids.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"

namespace ruk::test {

class MigrationFixture : public BackupFixture {
 protected:
  // Code that loads its settings from data_dir must find the same ones as the config member.
  MigrationFixture() { EXPECT_TRUE(save_config(data_dir, config).has_value()); }

  // Lists the directory's files and records a "running" task for them.
  std::string start_migration(const std::string& directory_id, const std::string& kind,
                              const std::filesystem::path& target) {
    // Any kind other than "backup" selects the photo directories, and directory_id has to be in
    // the selected list.
    const auto& list = kind == "backup" ? config.backupDirectories : config.photoDirectories;
    auto entry = std::find_if(list.begin(), list.end(),
                              [&](const DirectoryConfig& d) { return d.id == directory_id; });
    EXPECT_NE(entry, list.end());
    MigrationTask task{.id = new_uuid_v4(),
                       .directoryId = directory_id,
                       .directoryKind = kind,
                       .dirType = entry->dirType,
                       .sourcePath = entry->path,
                       .targetPath = target.string(),
                       .taskStatus = "running",
                       .startedAt = now_local_string(),
                       .message = std::string("正在迁移")};
    FileItems items;
    EXPECT_TRUE(collect_migration_files(config, *entry, task.targetPath, items).has_value());
    // The task holds full items, so each one is expanded from the list. The total is taken
    // afterwards, once all are in.
    for (std::size_t i = 0; i < items.size(); ++i) task.files.push_back(items.at(i));
    task.totalCount = static_cast<std::uint32_t>(task.files.size());
    EXPECT_TRUE(change_migration_tasks(data_dir,
                                       [&](std::vector<MigrationTask>& tasks) -> Result<TaskSave> {
                                         // Appended at the end, so a test can reach the newest
                                         // task with tasks.back().
                                         tasks.push_back(task);
                                         return TaskSave::kNow;
                                       })
                    .has_value());
    return task.id;
  }

  // What the server asks before an upload.
  DirectoryMoveCheck moving_check() const {
    // The check owns a copy of data_dir and does not depend on the fixture member. A failed lookup
    // counts as "not moving".
    return [data_dir = data_dir](const std::string& directory) {
      return is_photo_directory_moving(data_dir, directory).value_or(false);
    };
  }

  MigrationTask migration(const std::string& id) const {
    // The tasks are fetched anew on each call, so the result is a snapshot: call again after a run
    // to see its outcome.
    for (const auto& t : migration_tasks()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no migration task " << id;
    return {};
  }

  // A complete original (its variants made by the server, later) through the upload handler.
  void upload(const std::string& photo_id, const std::string& file_name, const std::string& bytes) {
    auto answer = upload_answer(photo_id, file_name, bytes);
    // A failing ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(answer.status, 200u) << answer.body;
  }
  // Returns the response unjudged, for tests that expect a refusal such as 503.
  http::Response upload_answer(const std::string& photo_id, const std::string& file_name,
                               const std::string& bytes) {
    // The boundary "B" has to match the one in the content type below, or the form cannot be split
    // into its parts.
    std::string body = form_body("B",
                                 {{"kind", "original"},
                                  {"orderId", "O"},
                                  {"orderLineId", "L"},
                                  {"photoId", photo_id},
                                  {"fileName", file_name},
                                  {"directoryType", "photo"},
                                  {"variantSource", "server"}},
                                 bytes);
    auto request =
        json_request("POST", "/api/photos/upload", body, "multipart/form-data; boundary=B");
    // The callback that would take background work drops it, so no variants are made during the
    // test.
    return upload_photo(state, request, [](std::function<void()>) {}, moving_check());
  }

  struct Download {
    unsigned status = 0;
    std::string bytes;
    // Stays empty when the answer carries its bytes in the body, as an error does, instead of an
    // open file.
    std::string served_from;
  };
  // The original as a client fetches it, and the file it was read from.
  Download download(const std::string& photo_id) {
    http::Request request;
    request.method = "GET";
    request.path = "/api/photos/" + photo_id + "/original";
    request.target = request.path;
    auto answer = serve_photo_file(state, photo_id, request, "original");
    Download out{answer.status, answer.body, ""};
    if (answer.file) {
      // Sized first, because pread writes straight into the buffer; a short read then fails the
      // length comparison.
      out.bytes.resize(answer.file->length);
      EXPECT_EQ(::pread(answer.file->fd, out.bytes.data(), out.bytes.size(),
                        static_cast<off_t>(answer.file->offset)),
                static_cast<ssize_t>(out.bytes.size()));
      // On Linux this link names the file behind an open descriptor, so it has to be read before
      // the close.
      out.served_from =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(answer.file->fd));
      ::close(answer.file->fd);
    }
    return out;
  }
};

}  // namespace ruk::test
