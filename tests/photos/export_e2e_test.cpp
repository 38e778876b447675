// Exports with the selected directory configured on the photo directory's
// path, against the real program: an export never writes over a photo's own
// files, and exports elsewhere go on as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/json/record.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;
using test::ServerProcess;

class ExportOntoPhotosE2E : public ::testing::Test {
 protected:
  ExportOntoPhotosE2E()
      : server(test::seeded_config(
            R"([{"id":"p","dirType":"photo","path":")" + photos.string() +
            R"(","current":true,"createdAt":"t"},{"id":"s","dirType":"selected","path":")" +
            photos.string() + R"(","current":true,"createdAt":"t"}])")) {
    server.start();
  }

  // Uploads a photo's preview, thumbnail and original, so that it is saved.
  void complete_photo(const std::string& id, const std::string& line, const std::string& name,
                      const std::string& original) {
    for (const char* kind : {"preview", "thumb", "original"}) {
      auto file = tmp.path() / ("form-" + std::to_string(forms++));
      const std::string bytes = std::string(kind) == "original" ? original : kind + (" of " + id);
      test::write_text(file, test::form_body("B",
                                             {{"kind", kind},
                                              {"orderId", "O6"},
                                              {"orderLineId", line},
                                              {"photoId", id},
                                              {"fileName", name},
                                              {"directoryType", "photo"}},
                                             bytes));
      auto up =
          server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                       "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
      ASSERT_EQ(up.status, 200) << kind << ": " << up.body;
    }
    originals.emplace_back(id, original);
  }
  nlohmann::json export_selected(const std::string& body) {
    auto got = server.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                            body, server.url("/api/photos/export-selected")});
    EXPECT_EQ(got.status, 200) << got.body;
    return got.status == 200 ? nlohmann::json::parse(got.body) : nlohmann::json();
  }
  // Every photo is served with its own bytes, which are the ones its line's
  // manifest gives the MD5 of.
  void expect_originals_intact(const std::string& when) {
    for (const auto& [id, bytes] : originals) {
      EXPECT_EQ(test::md5_of(server.get("/api/photos/" + id + "/original").body),
                test::md5_of(bytes))
          << when << ": " << id;
    }
    for (const char* line : {"A", "B"}) {
      auto manifest = nlohmann::json::parse(
          server.get(std::string("/api/photos/orders/O6/lines/") + line + "/manifest").body);
      for (const auto& item : manifest["photos"]) {
        auto served = server.get("/api/photos/" + item["photoId"].get<std::string>() + "/original");
        EXPECT_EQ(test::md5_of(served.body), item["md5"]) << when << ": " << item["photoId"];
      }
    }
  }

  test::TempDir tmp;
  const stdfs::path photos = tmp.path() / "photos";
  ServerProcess server;
  int forms = 0;
  std::vector<std::pair<std::string, std::string>> originals;
};

TEST_F(ExportOntoPhotosE2E, AnExportNeverReplacesAnotherPhotosOriginal) {
  complete_photo("a1", "A", "IMG_00001.JPG", test::pattern_bytes(3000, 1));
  complete_photo("a2", "A", "IMG_00002.JPG", test::pattern_bytes(4000, 2));
  complete_photo("b2", "B", "IMG_00002.JPG", test::pattern_bytes(5000, 3));
  const std::string refusal = "目标文件是照片库中的照片文件，不能覆盖";

  // Line A's IMG_00002.JPG into line B's folder, where B's own one lies.
  auto into_b = export_selected(
      R"({"orderId":"O6","orderLineId":"A","photoIds":["a2"],"targetDir":"O6_B_1"})");
  EXPECT_EQ(into_b["successCount"], 0);
  EXPECT_EQ(into_b["failCount"], 1);
  EXPECT_EQ(into_b["taskStatus"], "partial_success");
  EXPECT_EQ(test::slurp(photos / "O6_B_1" / "export_warn.txt"),
            "[原片导出失败] IMG_00002.JPG: " + refusal);
  expect_originals_intact("into line B's folder");

  // An item of line A named after another photo of A, into A's own folder.
  auto renamed = export_selected(R"({"orderId":"O6","orderLineId":"A","photoIds":[],"targetDir":"",
      "items":[{"photoId":"a1","fileName":"IMG_00002.JPG"}]})");
  EXPECT_EQ(renamed["successCount"], 0);
  EXPECT_EQ(renamed["failCount"], 1);
  expect_originals_intact("named after another photo");

  // Into a folder of their own the photos are exported as before, twice.
  for (int run = 0; run < 2; ++run) {
    auto fresh = export_selected(
        R"({"orderId":"O6","orderLineId":"A","photoIds":["a1","a2"],"targetDir":"O6_A_export"})");
    EXPECT_EQ(fresh["successCount"], 2);
    EXPECT_EQ(fresh["failCount"], 0);
    EXPECT_EQ(fresh["taskStatus"], "success");
  }
  EXPECT_EQ(test::md5_of(test::slurp(photos / "O6_A_export" / "IMG_00001.JPG")),
            test::md5_of(originals[0].second));
  EXPECT_EQ(test::md5_of(test::slurp(photos / "O6_A_export" / "IMG_00002.JPG")),
            test::md5_of(originals[1].second));
  EXPECT_FALSE(stdfs::exists(photos / "O6_A_export" / "export_warn.txt"));
  expect_originals_intact("after the exports");
}

}  // namespace
}  // namespace ruk
