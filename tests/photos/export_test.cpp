/*
 * Runs the selected-photo export and the task handlers in-process on a temporary directory, then
 * judges them by the bytes on disk, the answered JSON and the stored task and transfer records.
 * The export tests first fill an index of photos with recognisable contents, post a request body
 * through one helper, and then compare counts, warning text and files. Many of them aim an export
 * at the photo library itself, where a wrong copy would destroy an original. The task tests write
 * task records directly and then read or cancel them through the handlers.
 */
#include <gtest/gtest.h>

#include "../support/memory_body.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/data_file.hpp"
#include "photos/export.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "photos/tasks.hpp"
#include "services/transfers.hpp"

namespace ruk {
namespace {

// Holds a state with one photo and one selected directory, and a list of photos that mirrors the
// saved index. Each test must add its photos before it runs an export, since the items are looked
// up by photoId in that index.
class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    PhotoServerConfig config;
    config.photoDirectories = {{"p", "photo", (tmp.path() / "photos").string(), true, ""},
                               {"s", "selected", (tmp.path() / "selected").string(), true, ""}};
    // The data directory is apart from both photo directories, so records and exported files never
    // mix.
    state = build_state(tmp.path() / "data-dir", config, {});
  }
  // An index entry whose original, and optionally preview, exist on disk.
  void add_photo(const std::string& id, const std::string& file_name, bool with_preview = true) {
    add_photo_in(tmp.path() / "photos" / "O_L_1", id, file_name, with_preview);
  }
  // The same in another folder, stored under the folder's path as given.
  void add_photo_in(const std::filesystem::path& folder, const std::string& id,
                    const std::string& file_name, bool with_preview = true) {
    // All photos share order O and line L, whatever folder they lie in, so one request can name
    // any of them.
    PhotoMeta p;
    p.photoId = id;
    p.orderId = "O";
    p.orderLineId = "L";
    p.fileName = file_name;
    p.originalPath = (folder / file_name).string();
    test::write_text(p.originalPath, "original of " + id);
    // The preview path goes into the index even when no preview is written, which is how a test
    // gets an entry whose preview is missing on disk.
    p.previewPath = (folder / "qonjpg" / "大图" / (id + ".jpg")).string();
    if (with_preview) test::write_text(p.previewPath, "preview of " + id);
    // The whole list is saved again on every call, so the index on disk holds all photos added so
    // far.
    photos.push_back(p);
    ASSERT_TRUE(save_photo_index(state, photos));
  }
  // Every photo's original and preview still hold their own bytes.
  void expect_photos_intact() {
    for (const auto& p : photos) {
      EXPECT_EQ(test::slurp(p.originalPath), "original of " + p.photoId) << p.originalPath;
      // Previews that were never written are passed over; an original has no such exemption and
      // must be there.
      if (std::filesystem::exists(p.previewPath)) {
        EXPECT_EQ(test::slurp(p.previewPath), "preview of " + p.photoId) << p.previewPath;
      }
    }
  }
  void set_directories(const std::filesystem::path& photo_dir,
                       const std::filesystem::path& selected) {
    // Positions 0 and 1 rely on the order in which the constructor lists the directories. Entries
    // already in the index keep their old paths.
    state.config->with([&](PhotoServerConfig& c) {
      c.photoDirectories[0].path = photo_dir.string();
      c.photoDirectories[1].path = selected.string();
    });
  }
  nlohmann::json run(const std::string& body, int expect_status = 200) {
    auto request = test::json_request("POST", "/api/photos/export-selected", body);
    auto response = export_selected_photos(state, request, [](const std::string&) { return false; });
    EXPECT_EQ(response.status, static_cast<unsigned>(expect_status)) << response.body;
    // Kept as raw text, because refusals are plain text and one test compares the stored record
    // with the answer byte for byte.
    last_body = response.body;
    return expect_status == 200 ? nlohmann::json::parse(response.body) : nlohmann::json();
  }
  // Where an export with an empty targetDir lands for order O and line L.
  std::filesystem::path root() const { return tmp.path() / "selected" / "O_L_1"; }

  // Declared before the state, so the directory exists when the state is built and outlives it at
  // the end.
  test::TempDir tmp;
  PhotoServerState state;
  PhotoList photos;
  std::string last_body;
};

TEST_F(ExportTest, NamesFilesAfterProductsAndCountsEveryItem) {
  add_photo("a", "A.jpg");
  add_photo("b", "B.jpg");
  // Ids, product names and file names arrive with stray blanks and are expected trimmed: " a "
  // finds photo a, and " B2.jpg " becomes B2.jpg.
  auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"","includeProductName":true,
    "items":[{"photoId":" a ","productName":"  相册 "},{"photoId":"b","productName":" ","fileName":" B2.jpg "},
             {"photoId":"b","productName":"x/y"},{"photoId":"b","productName":".."},{"photoId":"zz"},
             {"photoId":"  "}]})");
  // Six items are sent but five count: the blank id is dropped, while the unknown "zz" stays in
  // the total and is the one failure.
  EXPECT_EQ(task["totalCount"], 5);
  EXPECT_EQ(task["successCount"], 4);
  EXPECT_EQ(task["failCount"], 1);
  EXPECT_EQ(task["taskStatus"], "partial_success");
  EXPECT_EQ(task["message"], "导出完成");
  EXPECT_EQ(test::slurp(root() / "相册" / "相册-A.jpg"), "original of a");
  // A blank product name gives no subfolder and the line id L becomes the prefix. "x/y" turns into
  // the single folder x_y, and ".." serves as a prefix but not as a folder, so nothing climbs out
  // of the root.
  EXPECT_EQ(test::slurp(root() / "L-B2.jpg"), "original of b");
  EXPECT_EQ(test::slurp(root() / "x_y" / "x_y-B.jpg"), "original of b");
  EXPECT_EQ(test::slurp(root() / "..-B.jpg"), "original of b");
  EXPECT_FALSE(std::filesystem::exists(root() / "export_warn.txt"));

  auto transfers = recent_transfers(state, std::nullopt);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].id, task["id"]);
  EXPECT_EQ(transfers[0].fileName, "选片导出 4 张");
  // One failed item out of five is enough to mark the transfer failed, although the task itself
  // says partial_success.
  EXPECT_EQ(transfers[0].status, "failed");
  // Compared as a prefix, because the elapsed time that follows differs from run to run.
  EXPECT_EQ(transfers[0].message.rfind("成功 4 张，失败 1 张，耗时 ", 0), 0u);
  auto stored = load_photo_tasks(state.data_dir);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(json::to_compact(stored->at(0)), last_body);
}

// In raw mode a photo yields two files: its preview under jpg and its original under raw. The jpg
// takes the item's fileName, while the raw copy keeps the name from the index, so first.jpg goes
// with A.cr3.
TEST_F(ExportTest, RawModeSplitsJpgAndRawAndWritesTheWarningFile) {
  add_photo("a", "A.cr3", /*with_preview=*/false);
  add_photo("b", "B.cr3");
  auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":["a","b"],"targetDir":"2024/客户",
    "exportRawOriginal":true,"detailText":"  挑了两张  ",
    "items":[{"photoId":"a","isOriginalImport":true,"fileName":"first.jpg"},
             {"photoId":"b","isOriginalImport":true,"productName":"P"}]})");
  auto base = tmp.path() / "selected" / "2024" / "客户";
  // Two items give one success and no failure: a photo whose preview is missing enters neither
  // count, even though its raw file is exported. With no failure the task is still a success.
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(task["failCount"], 0);
  EXPECT_EQ(task["taskStatus"], "success");
  EXPECT_EQ(test::slurp(base / "raw" / "A.cr3"), "original of a");
  EXPECT_FALSE(std::filesystem::exists(base / "jpg" / "first.jpg"));
  // The product name makes a folder but no file prefix here, since includeProductName is not sent.
  // The preview keeps the .cr3 ending of the name in the index.
  EXPECT_EQ(test::slurp(base / "P" / "jpg" / "B.cr3"), "preview of b");
  EXPECT_EQ(test::slurp(base / "P" / "raw" / "B.cr3"), "original of b");
  EXPECT_EQ(test::slurp(base / "export_warn.txt"), "[jpg缺失] first.jpg");
  EXPECT_EQ(test::slurp(base / "选片详情.txt"), "  挑了两张  ");
}

TEST_F(ExportTest, NeverCopiesAFileOverItself) {
  // The selected directory is the photo directory: the export lands on its source.
  state.config->with([&](PhotoServerConfig& c) { c.photoDirectories[1].path = c.photoDirectories[0].path; });
  add_photo("a", "A.jpg");
  auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":["a"],"targetDir":""})");
  // Landing on its own source counts as exported; opening that file for writing first would have
  // emptied the original.
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(test::slurp(tmp.path() / "photos" / "O_L_1" / "A.jpg"), "original of a");
}

// The reason at the end of a warning line; the export puts the kind of failure and the file name
// in front of it.
constexpr const char* kLibraryFile = "目标文件是照片库中的照片文件，不能覆盖";

TEST_F(ExportTest, NeverReplacesAFileThatTheIndexNamesForAPhoto) {
  // The selected directory is the photo directory, a set-up the settings accept.
  const auto library = tmp.path() / "photos";
  set_directories(library, library);
  add_photo("a1", "IMG_1.JPG");
  add_photo("a2", "IMG_2.JPG");
  add_photo_in(library / "O_M_1", "b2", "IMG_2.JPG");
  // This photo's original bears the name of the export's own warning file, so a failed export into
  // O_M_1 would overwrite it if warnings were exempt from the check.
  add_photo_in(library / "O_M_1", "w", "export_warn.txt", false);
  struct Case {
    const char* name;
    std::string body;
    int success, fail;
    std::filesystem::path warnings;
    std::string warning;
  };
  // The second case sends a1 to O_L_1/IMG_2.JPG, which is a2's original. The third mixes an
  // allowed copy, a1 onto itself, with a refused one, b2 onto a2's file, to show that the target's
  // owner decides and not merely its being in the library.
  const Case cases[] = {
      {"into another line's folder",
       R"({"orderId":"O","orderLineId":"L","photoIds":["a2"],"targetDir":"O_M_1"})", 0, 1,
       library / "O_M_1" / "export_warn.txt", ""},
      {"named after another photo of the line",
       R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"","items":[{"photoId":"a1","fileName":"IMG_2.JPG"}]})",
       0, 1, library / "O_L_1" / "export_warn.txt",
       std::string("[原片导出失败] IMG_2.JPG: ") + kLibraryFile},
      {"a photo onto its own file and one onto another's",
       R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"","items":[{"photoId":"a1"},{"photoId":"b2"}]})",
       1, 1, library / "O_L_1" / "export_warn.txt",
       std::string("[原片导出失败] IMG_2.JPG: ") + kLibraryFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = run(c.body);
    EXPECT_EQ(task["successCount"], c.success);
    EXPECT_EQ(task["failCount"], c.fail);
    // Even with no success at all, as in the first two cases, the status is partial_success.
    EXPECT_EQ(task["taskStatus"], "partial_success");
    // The warning file of a line whose photo bears its name stays that photo.
    if (!c.warning.empty()) {
      // The second and third cases expect the same single line in the same file, so each export
      // replaces the earlier warnings instead of adding to them.
      EXPECT_EQ(test::slurp(c.warnings), c.warning);
    }
    expect_photos_intact();
  }

  // Into a folder of its own the export goes on as before, and a second run
  // replaces what the first exported.
  for (int run_number = 0; run_number < 2; ++run_number) {
    // The items stand in for photoIds rather than adding to them: three ids and three items make
    // three successes. Two items share the name second.jpg, and both count.
    auto fresh =
        run(R"({"orderId":"O","orderLineId":"L","photoIds":["a1","a2","b2"],"targetDir":"fresh",
      "items":[{"photoId":"a1"},{"photoId":"a2","fileName":"second.jpg"},{"photoId":"b2","fileName":"second.jpg"}]})");
    EXPECT_EQ(fresh["successCount"], 3);
    EXPECT_EQ(fresh["failCount"], 0);
  }
  EXPECT_EQ(test::slurp(library / "fresh" / "IMG_1.JPG"), "original of a1");
  // The later item wins the shared name. Exported copies are not in the index, so they may be
  // replaced, within a run and by the next.
  EXPECT_EQ(test::slurp(library / "fresh" / "second.jpg"), "original of b2");
  expect_photos_intact();
}

TEST_F(ExportTest, RawExportsNeverReplaceAPhotoFileEither) {
  const auto library = tmp.path() / "photos";
  set_directories(library, library);
  // Photos whose folders bear the names of a raw export's folders.
  add_photo_in(library / "X" / "jpg", "j", "J.jpg");
  add_photo_in(library / "X" / "raw", "r", "R.CR3");
  add_photo_in(library / "Y", "d", "R.CR3");
  // Photo d's preview is headed for X/jpg/J.jpg, the original of j, and its own original for
  // X/raw/R.CR3, the original of r. Both halves must be refused separately.
  auto task = run(
      R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"X","exportRawOriginal":true,
    "items":[{"photoId":"d","fileName":"J.jpg","isOriginalImport":true}]})");
  EXPECT_EQ(task["successCount"], 0);
  EXPECT_EQ(task["failCount"], 1);
  // Two warnings but one failed item. Both lines give the item's name J.jpg, even though the raw
  // target is R.CR3.
  EXPECT_EQ(test::slurp(library / "X" / "export_warn.txt"),
            std::string("[jpg导出失败] J.jpg: ") + kLibraryFile +
                "\n[RAW导出失败] J.jpg: " + kLibraryFile);
  expect_photos_intact();
}

// Comparing path texts would not do here: the index may say linked/O_M_1/IMG_1.JPG while the
// export targets photos/O_M_1/IMG_1.JPG, which is the same file.
TEST_F(ExportTest, ALinkBetweenTheSelectedAndThePhotoDirectoryIsSeenThrough) {
  const auto real = tmp.path() / "photos";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, tmp.path() / "linked");
  struct Case {
    const char* name;
    std::filesystem::path photo_dir, selected;
  };
  const Case cases[] = {
      {"the selected directory is a link to the photo directory", real, tmp.path() / "linked"},
      {"the photo directory is configured through a link", tmp.path() / "linked", real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the ids a and b, so the first case's entries must go or the index would hold
    // each id twice, under different paths.
    photos.clear();
    set_directories(c.photo_dir, c.selected);
    add_photo_in(c.photo_dir / "O_L_1", "a", "IMG_1.JPG");
    add_photo_in(c.photo_dir / "O_M_1", "b", "IMG_1.JPG");
    auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":["a"],"targetDir":"O_M_1"})");
    EXPECT_EQ(task["failCount"], 1);
    expect_photos_intact();
    // The photo's own file, reached the other way, is still exported as it stands.
    auto own = run(R"({"orderId":"O","orderLineId":"L","photoIds":["a"],"targetDir":""})");
    EXPECT_EQ(own["successCount"], 1);
    expect_photos_intact();
  }
}

// As a whole file name ".." would point at the folder above the root. That item fails alone, and
// the one after it is still exported.
TEST_F(ExportTest, ABaseNameThatNamesNoFileFailsItsItem) {
  add_photo("a", "A.jpg");
  auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"",
    "items":[{"photoId":"a","fileName":".."},{"photoId":"a","fileName":"ok.jpg"}]})");
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(task["failCount"], 1);
  EXPECT_TRUE(std::filesystem::is_directory(root()));
}

TEST_F(ExportTest, RefusalsLeaveNoRecord) {
  // Drops the last entry, the selected directory, and leaves the photo directory in place.
  state.config->with([](PhotoServerConfig& c) { c.photoDirectories.pop_back(); });
  run(R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":""})", 400);
  EXPECT_EQ(last_body, "选片照片目录未配置");
  // The selected directory is still missing, yet the answer is 422, so the body is checked before
  // the configuration. Column 59 is the closing brace, where the absent field is noticed.
  run(R"({"orderId":"O","orderLineId":"L","items":[],"targetDir":""})", 422);
  EXPECT_EQ(last_body, "Failed to deserialize the JSON body into the target type: missing field `photoIds` at line 1 column 59");
  EXPECT_TRUE(load_photo_tasks(state.data_dir)->empty());
  EXPECT_TRUE(recent_transfers(state, std::nullopt).empty());
}

// The photo is exported and the request answered even though its task cannot be recorded. Taking
// the broken file for an empty list would wipe whatever records could still be rescued from it.
TEST_F(ExportTest, AnUnreadableTaskFileIsNeverReplaced) {
  add_photo("a", "A.jpg");
  test::write_text(state.data_dir / "data" / "tasks.json", "[{");
  auto task = run(R"({"orderId":"O","orderLineId":"L","photoIds":["a"],"targetDir":""})");
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(test::slurp(state.data_dir / "data" / "tasks.json"), "[{");
}

class TaskRecordsTest : public ::testing::Test {
 protected:
  // The temporary directory is itself the data directory here, so records saved under it are the
  // ones the handlers read.
  TaskRecordsTest() { state = build_state(tmp.path(), PhotoServerConfig{}, {}); }
  http::Response cancel(const std::string& id, const std::string& body,
                        const std::string& type = "application/json") {
    auto request = test::json_request("POST", "/api/tasks/" + id + "/cancel", body, type);
    return cancel_task(state, id, request);
  }
  http::Response get(const std::string& id) {
    auto request = test::json_request("GET", "/api/tasks/" + id, "");
    return get_task(state, id, request);
  }
  test::TempDir tmp;
  PhotoServerState state;
};

TEST_F(TaskRecordsTest, CancelBodiesAndOutcomes) {
  // Two records share the id t1, to show which one a lookup settles on.
  ASSERT_TRUE(save_photo_tasks(tmp.path(), {PhotoTask{"t1", "export", "success", 2, 2, 0, "导出完成", "s", "f"},
                                            PhotoTask{"t1", "export", "success", 1, 1, 0, "导出完成", "s", std::nullopt}}));
  struct Case {
    std::string body;
    std::string type;
    unsigned status;
  };
  // An empty array passes like an object, and a +json content type passes like application/json.
  // Malformed JSON gives 400, well-formed JSON of the wrong kind 422, and another content type
  // 415.
  const Case cases[] = {
      {"{}", "application/json", 204},
      {R"({"reason":"x","n":[1,{}]})", "application/json", 204},
      {"[]", "application/vnd.api+json", 204},
      {"[1]", "application/json", 400},
      {"null", "application/json", 422},
      {"\"x\"", "application/json", 422},
      {"{}", "text/plain", 415},
      {"{", "application/json", 400},
  };
  // The cases run against the same record, so the second and third 204 also show that cancelling a
  // cancelled task is accepted again.
  for (const auto& c : cases) EXPECT_EQ(cancel("t1", c.body, c.type).status, c.status) << c.body;
  EXPECT_EQ(cancel("t1", "[1]").body, "Failed to parse the request body as JSON: trailing characters at line 1 column 2");
  auto tasks = load_photo_tasks(tmp.path()).value();
  // The first record with the id is changed and its twin is left alone, down to its absent finish
  // time.
  EXPECT_EQ(tasks[0].taskStatus, "failed");
  EXPECT_EQ(tasks[0].message, "已取消");
  EXPECT_EQ(tasks[1].taskStatus, "success");
  EXPECT_FALSE(tasks[1].finishedAt);
  EXPECT_EQ(get("T1").status, 404);
  EXPECT_EQ(cancel("nope", "{}").body, "任务不存在");
  auto second = get("t1");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("taskStatus":"failed")"), std::string::npos);
}

TEST_F(TaskRecordsTest, UnreadableFilesAndFailedSavesAreReported) {
  // Valid JSON, but a total of -1 does not fit a count, so the file is unreadable as a whole and
  // both handlers answer 500 rather than 404.
  test::write_text(tmp.path() / "data" / "tasks.json",
                   R"([{"id":"t","taskType":"export","taskStatus":"success","totalCount":-1,"successCount":0,"failCount":0,"message":"m","startedAt":"s"}])");
  EXPECT_EQ(get("t").status, 500);
  EXPECT_EQ(cancel("t", "{}").status, 500);
  ASSERT_TRUE(save_photo_tasks(tmp.path(), {PhotoTask{"t", "export", "success", 0, 0, 0, "导出完成", "s", "f"}}));
  // Fails the rename with EROFS and lets other operations through, so the new contents never take
  // the place of the old file. The hook is cleared right after the one call, before it can touch
  // anything else.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "rename" ? EROFS : 0; });
  auto refused = cancel("t", "{}");
  fs::testing::set_fault_hook(nullptr);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "写入数据失败: Read-only file system (os error 30)");
  // The refused cancel leaves no trace: the task still reads as success.
  EXPECT_NE(get("t").body.find(R"("taskStatus":"success")"), std::string::npos);
}

}  // namespace
}  // namespace ruk
