// A migration of a few thousand photos left unfinished (its process killed
// part way, or a photo that could not take its place) while the studio goes
// on working with the real program: a new photo and a second upload of a
// photo that had already moved go into the old place. Resumed from the
// window, the migration ends well and carries both: each is served with the
// bytes of its last upload, the index names them in the new place with the
// size and MD5 of the bytes there, the old place holds nothing of the
// library, and the next backup copies the new photo.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../backup/migration_fixture.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "command_client.hpp"
#include "core/process.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::md5_of;
using test::slurp;
using test::write_text;

constexpr int kPhotos = 3000;
constexpr int kLines = 30;
// The photo whose place is taken by a folder in the partly failed case.
constexpr int kBlocked = 7;

enum class Stop { kKilled, kPartlyFailed };

std::string line_of(int i) {
  return fmt::format("O{0}_L{0}_1", i % kLines);
}
std::string rel_of(int i) {
  return fmt::format("{}/{}.jpg", line_of(i), i);
}
std::string seeded_bytes(int i) {
  return test::pattern_bytes(2000 + static_cast<std::size_t>(i % 97), static_cast<unsigned>(i));
}

class ResumedMigrationProgram : public test::MigrationFixture,
                                public ::testing::WithParamInterface<Stop> {
 protected:
  ResumedMigrationProgram() {
    server = std::make_unique<test::ServerProcess>("{}");
    data_dir = server->data_dir();
    moved = tmp.path() / "moved";
    config = PhotoServerConfig{};
    config.bindHost = "127.0.0.1";
    config.port = server->port();
    config.photoDirectories = {test::directory("p1", "photo", photos)};
    config.backupDirectories = {test::directory("b1", "photo", backups)};
    config.backup.types = {"photo"};
    config.update.enabled = false;
    config.updateDefaultOnMigrated = true;
    EXPECT_TRUE(save_config(data_dir, config).has_value());
    state = build_state(data_dir, config, {});
    std::vector<PhotoMeta> index;
    for (int i = 0; i < kPhotos; ++i) {
      const std::string bytes = seeded_bytes(i);
      const auto folder = photos / line_of(i);
      write_text(photos / rel_of(i), bytes);
      index.push_back(
          PhotoMeta{.tenantId = "1",
                    .orderId = fmt::format("O{}", i % kLines),
                    .orderLineId = fmt::format("L{}", i % kLines),
                    .shootRound = 1,
                    .photoId = fmt::format("ph{}", i),
                    .fileName = fmt::format("{}.jpg", i),
                    .originalPath = (photos / rel_of(i)).string(),
                    .previewPath = (folder / "qonjpg" / "大图" / fmt::format("{}.jpg", i)).string(),
                    .thumbPath = (folder / "qonjpg" / "小图" / fmt::format("{}.jpg", i)).string(),
                    .fileSize = bytes.size(),
                    .md5 = md5_of(bytes),
                    .updatedAt = "2024-01-01 00:00:00"});
    }
    EXPECT_TRUE(save_photo_index(state, index).has_value());
  }

  json migration_args() const {
    return {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved.string()}};
  }

  // The window's migration in a process of its own, killed at `point`.
  bool run_killed(const std::string& point) {
    process::CaptureOptions options;
    options.time_limit = std::chrono::seconds(300);
    auto child = process::run_captured(
        {"env", "RUK_CRASH_POINT=" + point, "RUK_TEST_DATA_DIR=" + data_dir.string(),
         "RUK_TEST_COMMAND=start_directory_migration", "RUK_TEST_ARGS=" + migration_args().dump(),
         std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=CommandsCrashChild.DISABLED_RunsTheCommandOfItsEnvironment",
         "--gtest_also_run_disabled_tests"},
        options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return false;
    EXPECT_FALSE(child->timed_out);
    EXPECT_FALSE(child->exit_code.has_value()) << child->out << child->err;
    return !child->timed_out && !child->exit_code.has_value();
  }

  std::optional<MigrationTask> task() const {
    auto tasks = load_migration_tasks(data_dir);
    if (!tasks || tasks->empty()) return std::nullopt;
    return tasks->back();
  }

  // Every run of this process has ended and let its lock go.
  bool runs_settled() {
    bool settled = test::eventually(
        [&] {
          auto backups = load_backup_tasks(data_dir);
          auto migrations = load_migration_tasks(data_dir);
          auto busy = [](const auto& t) {
            return t.taskStatus == "running" || t.taskStatus == "resuming";
          };
          return backups && migrations && std::none_of(backups->begin(), backups->end(), busy) &&
                 std::none_of(migrations->begin(), migrations->end(), busy);
        },
        std::chrono::seconds(120));
    return settled && test::eventually([&] {
             std::unique_lock backup(*state.backup_run_lock, std::try_to_lock);
             std::unique_lock migration(*state.migration_run_lock, std::try_to_lock);
             return backup.owns_lock() && migration.owns_lock();
           });
  }

  // The window's call, on the files as the program left them.
  Result<std::string> window_calls(std::string_view command, json args = json::object()) {
    state = build_state(data_dir, load_config(data_dir).value(), {});
    auto answer = test::call_command(state, command, std::move(args));
    if (answer && !runs_settled()) return fail("<the run did not end>");
    return answer;
  }

  // A client's upload of a whole photo over HTTP: its thumbnail, its
  // preview, then its original, which completes it.
  void upload_photo_over_http(const std::string& photo_id, int line, const std::string& file_name,
                              const std::string& original) {
    for (const char* kind : {"thumb", "preview", "original"}) {
      SCOPED_TRACE(photo_id + " " + kind);
      const std::string bytes =
          kind == std::string("original") ? original : original.substr(0, 500);
      auto body = tmp.path() / ("body-" + photo_id + "-" + kind);
      write_text(body, test::form_body("XyZ--b",
                                       {{"kind", kind},
                                        {"orderId", fmt::format("O{}", line)},
                                        {"orderLineId", fmt::format("L{}", line)},
                                        {"photoId", photo_id},
                                        {"fileName", file_name},
                                        {"directoryType", "photo"}},
                                       bytes));
      auto answer =
          server->curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=XyZ--b",
                        "--data-binary", "@" + body.string(), server->url("/api/photos/upload")});
      EXPECT_EQ(answer.status, 200) << answer.body;
      if (kind == std::string("original")) {
        EXPECT_NE(answer.body.find("\"complete\":true"), std::string::npos) << answer.body;
      }
    }
  }

  std::unique_ptr<test::ServerProcess> server;
  std::filesystem::path moved;
};

TEST_P(ResumedMigrationProgram, WhatCameInWhileItStoodMovesAndIsServedFromTheNewPlace) {
  // The migration stops part way.
  if (GetParam() == Stop::kKilled) {
    ASSERT_TRUE(run_killed("after-source-removal#1000"));
    server->start();
    // The program marks it at its start, while this reads: one read per look.
    ASSERT_TRUE(test::eventually([&] {
      auto now = task();
      return now && now->taskStatus == "interrupted";
    }));
  } else {
    std::filesystem::create_directories(moved / rel_of(kBlocked));
    auto started = window_calls("start_directory_migration", migration_args());
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto partial = task();
    ASSERT_TRUE(partial.has_value());
    ASSERT_EQ(partial->taskStatus, "partial_success");
    ASSERT_EQ(partial->failCount, 1u);
    server->start();
  }
  const auto stood = task();
  ASSERT_TRUE(stood.has_value());
  const MigrationTask left = *stood;
  EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, photos.string());
  // Part of the photos had moved before the stop (whatever the task file
  // could say of them by then): Y is one of them.
  int y = -1;
  int gone = 0;
  for (int i = 0; i < kPhotos; ++i) {
    if (std::filesystem::exists(photos / rel_of(i))) continue;
    ASSERT_EQ(slurp(moved / rel_of(i)), seeded_bytes(i)) << i;
    if (y < 0) y = i;
    ++gone;
  }
  ASSERT_GT(gone, 0);
  ASSERT_LT(gone, kPhotos);

  // The studio goes on: uploads into the old place are taken while the
  // migration stands.
  EXPECT_EQ(server->get("/api/health").status, 200);
  const std::string x_bytes = test::pattern_bytes(7001, 77);
  const std::string y_bytes = test::pattern_bytes(6003, 78);
  upload_photo_over_http("px", 3, "x.jpg", x_bytes);
  upload_photo_over_http(fmt::format("ph{}", y), y % kLines, fmt::format("{}.jpg", y), y_bytes);
  server->stop();

  // The window resumes it once the cause is gone.
  std::filesystem::remove_all(moved / rel_of(kBlocked));
  auto resumed = window_calls("resume_directory_migration", {{"taskId", left.id}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  const MigrationTask done = task().value();
  EXPECT_EQ(done.taskStatus, "success");
  EXPECT_EQ(done.message, "迁移完成");
  // Every photo, and the new photo's three files and the other's new
  // preview and thumbnail.
  EXPECT_EQ(done.totalCount, static_cast<std::uint32_t>(kPhotos + 5));
  EXPECT_EQ(done.successCount, done.totalCount);
  EXPECT_EQ(load_config(data_dir).value().photoDirectories.at(0).path, moved.string());

  server->start();
  for (const auto& [id, bytes] :
       {std::pair{std::string("px"), x_bytes}, std::pair{fmt::format("ph{}", y), y_bytes}}) {
    SCOPED_TRACE(id);
    auto got = server->get("/api/photos/" + id + "/original");
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == bytes)
        << "served " << md5_of(got.body) << ", uploaded " << md5_of(bytes);
  }
  auto index = read_photo_index_file(data_dir);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ((*index)->size(), static_cast<std::size_t>(kPhotos + 1));
  // Every photo, whose files the index names in the new place, with the
  // size and MD5 of its original there.
  std::vector<std::string> astray;
  for (const auto& p : **index) {
    const std::string place = moved.string() + "/";
    if (!p.originalPath.starts_with(place) || !p.previewPath.starts_with(place) ||
        !p.thumbPath.starts_with(place) || test::md5_of_file(p.originalPath) != p.md5 ||
        std::filesystem::file_size(p.originalPath) != p.fileSize) {
      astray.push_back(p.photoId + " " + p.originalPath + " " + p.md5);
    }
  }
  EXPECT_EQ(astray.size(), 0u) << "the first: " << (astray.empty() ? "" : astray.front());
  EXPECT_EQ(test::files_under(photos), std::vector<std::filesystem::path>{});
  server->stop();

  // The next backup takes the new photo from the new place.
  auto backed_up = window_calls("start_backup_now");
  ASSERT_TRUE(backed_up.has_value()) << backed_up.error();
  const BackupTask backup = backup_tasks().back();
  EXPECT_EQ(backup.taskStatus, "success");
  EXPECT_EQ(backup.totalCount, static_cast<std::uint32_t>(kPhotos + 5));
  EXPECT_TRUE(slurp(backups / line_of(3) / "x.jpg") == x_bytes);
  EXPECT_TRUE(slurp(backups / rel_of(y)) == y_bytes);
}

INSTANTIATE_TEST_SUITE_P(Stops, ResumedMigrationProgram,
                         ::testing::Values(Stop::kKilled, Stop::kPartlyFailed),
                         [](const auto& info) {
                           return info.param == Stop::kKilled ? "Killed" : "PartlyFailed";
                         });

}  // namespace
}  // namespace ruk
