// A photo directory moved from the settings window of the real program while
// its clients go on working: an upload whose body is still coming while the
// migration starts and ends, and a photo deleted while a migration that was
// killed part way waits to be resumed. Afterwards nothing of the library is
// left in, or named in, a place that no configured directory holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../support/desktop_program.hpp"
#include "../../support/eventually.hpp"
#include "../../support/raw_connection.hpp"
#include "../../support/server_process.hpp"
#include "../../support/test_data.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::call_command;
using test::DesktopProgram;
using test::DrivenWindow;
using test::md5_of;
using test::slurp;
using test::write_text;

class WindowMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_display_and_bus()) {
      GTEST_SKIP() << "needs a display and a session bus: run under xvfb-run and dbus-run-session";
    }
  }

  // A photo directory and a backup directory of the kind "photo".
  std::string config() const {
    auto dir = [](const char* id, const std::filesystem::path& path) {
      return json{{"id", id},
                  {"dirType", "photo"},
                  {"path", path.string()},
                  {"current", true},
                  {"createdAt", "2024-01-01 00:00:00"}};
    };
    json c = {{"bindHost", "127.0.0.1"},
              {"port", 0},
              {"accessToken", ""},
              {"photoDirectories", json::array({dir("p1", photos)})},
              {"backupDirectories", json::array({dir("b1", backups)})},
              {"backup",
               {{"enabled", false},
                {"types", {"photo"}},
                {"time", "12:00"},
                {"shutdownAfterFinished", false}}},
              {"limits", {{"transferConcurrency", 3}, {"imageWorkerConcurrency", 2}}},
              {"update",
               {{"enabled", false},
                {"updateUrl", "https://updates.ruk-photo.invalid/latest.json"},
                {"checkIntervalHours", 24}}},
              {"updateDefaultOnMigrated", true}};
    std::string text = c.dump();
    text.replace(text.find("\"port\":0"), 8, "\"port\":${PORT}");
    return text;
  }

  // A complete photo of the order line O_L_1: its original holds `bytes`;
  // its preview and thumbnail are on disk `with_variants`, else the server
  // has yet to make them.
  json photo(const std::string& id, const std::string& name, const std::string& bytes,
             bool with_variants = true) const {
    const auto folder = photos / "O_L_1";
    write_text(folder / name, bytes);
    if (with_variants) {
      write_text(folder / "qonjpg" / "大图" / name, "preview of " + name);
      write_text(folder / "qonjpg" / "小图" / name, "thumbnail of " + name);
    }
    return json{{"tenantId", "1"},
                {"orderId", "O"},
                {"orderLineId", "L"},
                {"shootRound", 1},
                {"photoId", id},
                {"fileName", name},
                {"originalPath", (folder / name).string()},
                {"previewPath", (folder / "qonjpg" / "大图" / name).string()},
                {"thumbPath", (folder / "qonjpg" / "小图" / name).string()},
                {"fileSize", bytes.size()},
                {"md5", md5_of(bytes)},
                {"updatedAt", "2024-01-01 00:00:00"},
                {"variantSource", with_variants ? "client" : "server"},
                {"variantStatus", with_variants ? "ready" : "failed"}};
  }

  static json read_list(const std::filesystem::path& file) {
    json list = json::parse(slurp(file), nullptr, false);
    return list.is_array() ? list : json::array();
  }
  static json newest(const std::filesystem::path& file) {
    json list = read_list(file);
    return list.empty() ? json() : list.back();
  }
  bool newest_ended(const std::filesystem::path& file) const {
    json task = newest(file);
    return task.is_object() && task["finishedAt"].is_string() && task["taskStatus"] != "running" &&
           task["taskStatus"] != "resuming";
  }

  std::string configured_photo_path(const DesktopProgram& program) const {
    json c = json::parse(slurp(program.server.data_dir() / "config.json"), nullptr, false);
    return c.is_object() ? c["photoDirectories"][0]["path"].get<std::string>() : "";
  }

  // Every photo of "photos.json", served with the size and MD5 its entry gives.
  void expect_served_as_indexed(const DesktopProgram& program) const {
    for (const auto& p : read_list(program.server.data_dir() / "data" / "photos.json")) {
      const std::string id = p["photoId"];
      SCOPED_TRACE(id);
      auto got = program.server.get("/api/photos/" + id + "/original");
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body.size(), p["fileSize"].get<std::size_t>());
      EXPECT_EQ(md5_of(got.body), p["md5"]);
    }
  }

  test::TempDir tmp;
  std::filesystem::path photos = tmp.path() / "photos";
  std::filesystem::path backups = tmp.path() / "backups";
  std::filesystem::path moved = tmp.path() / "moved";
};

// An upload of an original whose body the test holds back: the text parts and
// most of the file go at once, the rest when told.
class HeldUpload {
 public:
  HeldUpload(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& fields,
             const std::string& bytes)
      : connection_(port, 120000) {
    const std::string body = test::form_body("B", fields, bytes);
    rest_ = body.substr(body.size() - 1000);
    connection_.send_all(
        "POST /api/photos/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() - rest_.size()));
  }
  // The status and the body of the answer once the rest is sent.
  std::pair<int, std::string> finish() {
    if (!connection_.send_all(rest_)) return {0, ""};
    int status = connection_.read_answer();
    return {status, connection_.body()};
  }

 private:
  test::Connection connection_;
  std::string rest_;
};

std::vector<std::pair<std::string, std::string>> original_of(const std::string& photo_id,
                                                             const std::string& name,
                                                             const std::string& variants) {
  return {{"kind", "original"},       {"orderId", "O"},   {"orderLineId", "L"},
          {"photoId", photo_id},      {"fileName", name}, {"directoryType", "photo"},
          {"variantSource", variants}};
}

// The upload's temporary files in the order line's folder of the old place.
std::size_t uploads_under_way(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".ruk-tmp-")) ++n;
  }
  return n;
}

// Two originals are on their way into the photo directory (a new photo, and
// a photo that the migration moves) when the window moves the directory; their
// bodies end once the migration has ended. Neither lands in the old place: no
// file is left there, every photo of the index is served with the MD5 the
// index gives, and the next backup holds each photo with those bytes.
TEST_F(WindowMigration, AnUploadThatOutlivesTheMigrationOfItsDirectoryLeavesNothingInTheOldPlace) {
  const std::string a_bytes = test::pattern_bytes(50000, 1);
  const std::string b_bytes = test::pattern_bytes(40000, 2);
  json index = json::array({photo("pa", "a.jpg", a_bytes), photo("pb", "b.jpg", b_bytes)});
  // The bodies may stand still for as long as the migration takes.
  DesktopProgram program({"--automation", "--background"}, {"RUK_TEST_BODY_RATE=600,600,1"},
                         config());
  write_text(program.server.data_dir() / "data" / "photos.json", index.dump(2));
  std::filesystem::create_directories(backups);
  program.server.start();
  DrivenWindow window(program);

  HeldUpload fresh(program.server.port(), original_of("pn", "n.jpg", "server"),
                   test::pattern_bytes(300000, 3));
  HeldUpload again(program.server.port(), original_of("pa", "a.jpg", "client"),
                   test::pattern_bytes(300000, 4));
  ASSERT_TRUE(test::eventually([&] { return uploads_under_way(photos / "O_L_1") == 2; }));

  auto started =
      call_command(window.session, "start_directory_migration",
                   {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved.string()}});
  ASSERT_EQ(started[0], "ok") << started.dump();
  const auto tasks = program.server.data_dir() / "data" / "migration-tasks.json";
  ASSERT_TRUE(test::eventually([&] { return newest_ended(tasks); }, 60s));
  ASSERT_EQ(newest(tasks)["taskStatus"], "success") << newest(tasks).dump();
  ASSERT_EQ(configured_photo_path(program), moved.string());

  for (auto* upload : {&fresh, &again}) {
    auto [status, body] = upload->finish();
    EXPECT_EQ(status, 503) << body;
    EXPECT_EQ(body, "服务端正在迁移，暂时不可用！");
  }
  EXPECT_EQ(test::files_under(photos), std::vector<std::filesystem::path>{});
  expect_served_as_indexed(program);

  auto backed_up = call_command(window.session, "start_backup_now");
  ASSERT_EQ(backed_up[0], "ok") << backed_up.dump();
  const auto backup_tasks = program.server.data_dir() / "data" / "backup-tasks.json";
  ASSERT_TRUE(test::eventually([&] { return newest_ended(backup_tasks); }, 60s));
  EXPECT_EQ(newest(backup_tasks)["taskStatus"], "success") << newest(backup_tasks).dump();
  for (const auto& p : read_list(program.server.data_dir() / "data" / "photos.json")) {
    const std::string path = p["originalPath"];
    SCOPED_TRACE(path);
    ASSERT_TRUE(path.starts_with(moved.string() + "/"));
    const std::string kept = slurp(backups / std::filesystem::path(path).lexically_relative(moved));
    EXPECT_EQ(md5_of(kept), p["md5"]);
  }
}

// A migration killed once the copies of a photo and of a loose file stand in
// the new place, their sources still in the old one and the task file saying
// nothing of either; then the photo is deleted by a client and the loose file
// by hand. Resumed from the window, the migration ends well and switches the
// directory: both leave its list, the deleted photo's copy goes with it, and
// the loose file's copy stays where it is.
TEST_F(WindowMigration, FilesDeletedAfterTheirCopiesLandedLeaveAResumedMigration) {
  const std::string x_bytes = test::pattern_bytes(30000, 5);
  const std::string y_bytes = test::pattern_bytes(20000, 6);
  json index =
      json::array({photo("px", "x.jpg", x_bytes, false), photo("py", "y.jpg", y_bytes, false)});
  write_text(photos / "loose" / "l.txt", "a loose file");
  // Three files, copied within moments: killed as the last copy has landed,
  // long before the run removes the first source (once a second at most).
  DesktopProgram program({"--automation", "--background"}, {"RUK_CRASH_POINT=after-rename#3"},
                         config());
  write_text(program.server.data_dir() / "data" / "photos.json", index.dump(2));
  program.server.start();
  {
    DrivenWindow window(program);
    try {
      (void)call_command(
          window.session, "start_directory_migration",
          {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved.string()}});
    } catch (const std::exception&) {
      // The program may be gone before it answers.
    }
    ASSERT_TRUE(test::eventually([&] { return !program.server.running(); }, 60s));
  }
  const auto tasks = program.server.data_dir() / "data" / "migration-tasks.json";
  const json killed = newest(tasks);
  for (const auto& rel : {"O_L_1/x.jpg", "loose/l.txt"}) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(std::filesystem::exists(photos / rel));
    ASSERT_TRUE(std::filesystem::exists(moved / rel));
    for (const auto& item : killed["files"]) {
      if (item["sourcePath"] == (photos / rel).string()) {
        EXPECT_TRUE(item["md5"].is_null());
      }
    }
  }

  program.server.start();
  ASSERT_TRUE(test::eventually([&] { return newest(tasks)["taskStatus"] == "interrupted"; }));
  const std::string task_id = newest(tasks)["id"];
  EXPECT_EQ(program.server.curl({"-X", "DELETE", program.server.url("/api/photos/px")}).status,
            204);
  std::filesystem::remove(photos / "loose" / "l.txt");

  DrivenWindow window(program);
  auto resumed = call_command(window.session, "resume_directory_migration", {{"taskId", task_id}});
  ASSERT_EQ(resumed[0], "ok") << resumed.dump();
  ASSERT_TRUE(test::eventually([&] { return newest_ended(tasks); }, 60s));
  const json done = newest(tasks);
  EXPECT_EQ(done["taskStatus"], "success") << done.dump();
  EXPECT_EQ(done["message"], "迁移完成");
  EXPECT_EQ(configured_photo_path(program), moved.string());
  std::vector<std::string> listed;
  for (const auto& item : done["files"]) listed.push_back(item["sourcePath"]);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), (photos / "O_L_1" / "x.jpg").string()), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), (photos / "loose" / "l.txt").string()), 0);
  EXPECT_EQ(done["totalCount"], 1);
  EXPECT_EQ(done["successCount"], 1);

  EXPECT_FALSE(std::filesystem::exists(moved / "O_L_1" / "x.jpg"));
  EXPECT_EQ(slurp(moved / "loose" / "l.txt"), "a loose file");
  EXPECT_EQ(program.server.get("/api/photos/px/original").status, 404);
  EXPECT_EQ(program.server.get("/api/photos/py/original").body, y_bytes);
  EXPECT_EQ(test::files_under(photos), std::vector<std::filesystem::path>{});
  expect_served_as_indexed(program);
}

}  // namespace
}  // namespace ruk
