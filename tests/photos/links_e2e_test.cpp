// Links planted inside the photo directories, against the real program: no
// upload, probe, deletion, download or export may follow one out of them.
// The photo directory itself is configured through a link, as a studio's
// external disk often is, and works as any other.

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

class LinksE2E : public ::testing::Test {
 protected:
  LinksE2E()
      : server(test::seeded_config(
            R"([{"id":"p","dirType":"photo","path":")" + (tmp.path() / "disk").string() +
            R"(","current":true,"createdAt":"t"},{"id":"s","dirType":"selected","path":")" +
            (tmp.path() / "selected").string() + R"(","current":true,"createdAt":"t"}])")) {
    stdfs::create_directories(tmp.path() / "photos");
    stdfs::create_directory_symlink(tmp.path() / "photos", tmp.path() / "disk");
    stdfs::create_directories(outside);
    test::write_text(secret, "the studio's private file");
    server.start();
  }

  test::CurlResult upload(const std::string& id, const std::string& kind, const std::string& bytes,
                          const std::string& line = "L") {
    auto file = tmp.path() / ("form-" + std::to_string(forms++));
    test::write_text(file, test::form_body("B", {{"kind", kind}, {"orderId", "O"}, {"orderLineId", line},
                                                 {"photoId", id}, {"fileName", id + ".jpg"},
                                                 {"directoryType", "photo"}},
                                           bytes));
    return server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                        "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
  }
  // An original, preview and thumbnail, so that the photo is saved.
  void complete_photo(const std::string& id, const std::string& line = "L") {
    for (const char* kind : {"preview", "thumb", "original"}) {
      auto up = upload(id, kind, std::string(kind) + " of " + id, line);
      ASSERT_EQ(up.status, 200) << kind << ": " << up.body;
    }
  }
  nlohmann::json export_selected(const std::string& body, int status = 200) {
    auto got = server.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                            server.url("/api/photos/export-selected")});
    EXPECT_EQ(got.status, status) << got.body;
    last_body = got.body;
    return status == 200 ? nlohmann::json::parse(got.body) : nlohmann::json();
  }
  std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  test::TempDir tmp;
  const stdfs::path outside = tmp.path() / "outside";
  const stdfs::path secret = tmp.path() / "outside" / "secret.txt";
  const stdfs::path line = tmp.path() / "photos" / "O_L_1";
  ServerProcess server;
  int forms = 0;
  std::string last_body;
};

TEST_F(LinksE2E, UploadsNeverFollowALinkOutOfThePhotoDirectory) {
  // Through the configured link the photo directory works as usual.
  complete_photo("a");
  EXPECT_EQ(test::slurp(line / "a.jpg"), "original of a");

  // An order-line folder that is a link, and a variant folder that is one.
  stdfs::create_directory_symlink(outside, tmp.path() / "photos" / "O_M_1");
  stdfs::rename(line / "qonjpg", tmp.path() / "qonjpg-moved");
  stdfs::create_directory_symlink(outside, line / "qonjpg");
  const std::string link_refusal = "创建目录失败: Too many levels of symbolic links (os error 40)";
  auto into_linked_line = upload("b", "original", "to the outside", "M");
  EXPECT_EQ(into_linked_line.status, 507);
  EXPECT_EQ(into_linked_line.body, link_refusal);
  auto into_linked_variants = upload("c", "thumb", "to the outside");
  EXPECT_EQ(into_linked_variants.status, 507);
  EXPECT_EQ(into_linked_variants.body, link_refusal);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});

  // A link at the file's own name is replaced by the upload, never written
  // through; one at the probe's name is removed, never truncated.
  stdfs::create_symlink(secret, line / "d.jpg");
  stdfs::create_symlink(secret, line / ".ruk-disk-check");
  auto over_link = upload("d", "original", "original of d");
  ASSERT_EQ(over_link.status, 200) << over_link.body;
  EXPECT_FALSE(stdfs::is_symlink(line / "d.jpg"));
  EXPECT_EQ(test::slurp(line / "d.jpg"), "original of d");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(line / ".ruk-disk-check")));
  EXPECT_EQ(test::slurp(secret), "the studio's private file");
}

TEST_F(LinksE2E, ServerMadeVariantsAreNeverWrittenThroughALink) {
  complete_photo("a");
  stdfs::rename(line / "qonjpg", tmp.path() / "qonjpg-moved");
  stdfs::create_directory_symlink(outside, line / "qonjpg");
  auto file = tmp.path() / "form-server";
  test::write_text(file, test::form_body("B", {{"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"},
                                               {"photoId", "s"}, {"fileName", "s.jpg"},
                                               {"directoryType", "photo"}, {"variantSource", "server"}},
                                         "not a picture"));
  auto up = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                         "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(server.wait_for_log(
      "variant", "生成变体异常 photo_id=s: 生成变体失败: 创建图片目录失败: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});
}

TEST_F(LinksE2E, DeletionRemovesNothingALinkPointsAt) {
  complete_photo("a");
  complete_photo("b");
  // The original itself becomes a link: the link goes, its target stays.
  stdfs::remove(line / "a.jpg");
  stdfs::create_symlink(secret, line / "a.jpg");
  auto deleted = server.curl({"-X", "DELETE", server.url("/api/photos/a")});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(line / "a.jpg")));
  EXPECT_EQ(test::slurp(secret), "the studio's private file");

  // The order-line folder becomes a link to a folder holding a file of the
  // same name: the entry goes, the file stays.
  test::write_text(outside / "b.jpg", "not the photo");
  stdfs::rename(line, tmp.path() / "line-moved");
  stdfs::create_directory_symlink(outside, line);
  deleted = server.curl({"-X", "DELETE", server.url("/api/photos/b")});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(test::slurp(outside / "b.jpg"), "not the photo");
  EXPECT_EQ(server.curl({"-X", "DELETE", server.url("/api/photos/b")}).status, 404);
}

TEST_F(LinksE2E, FilesThatResolveOutsideArePresentedAsMissing) {
  complete_photo("a");
  complete_photo("b");
  EXPECT_EQ(server.get("/api/photos/a/original").body, "original of a");

  // A link that stays inside a photo directory is served as its file.
  stdfs::remove(line / "qonjpg" / "大图" / "a.jpg");
  stdfs::create_symlink(line / "b.jpg", line / "qonjpg" / "大图" / "a.jpg");
  EXPECT_EQ(server.get("/api/photos/a/preview").body, "original of b");

  // One that leads out of them is a missing file, for every route.
  stdfs::remove(line / "a.jpg");
  stdfs::create_symlink(secret, line / "a.jpg");
  auto served = server.get("/api/photos/a/original");
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.body, "文件不存在");
  auto ranged = server.get("/api/photos/a/original", false, {"-H", "Range: bytes=0-3"});
  EXPECT_EQ(ranged.status, 404);

  auto task = export_selected(R"({"orderId":"O","orderLineId":"L","photoIds":["a","b"],"targetDir":""})");
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(task["failCount"], 1);
  const auto exported = tmp.path() / "selected" / "O_L_1";
  EXPECT_FALSE(stdfs::exists(exported / "a.jpg"));
  EXPECT_EQ(test::slurp(exported / "b.jpg"), "original of b");

  // In the raw export the same link is a missing original.
  auto raw = export_selected(R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"raw-run",
      "exportRawOriginal":true,"items":[{"photoId":"a","isOriginalImport":true}]})");
  EXPECT_EQ(raw["successCount"], 1);
  EXPECT_EQ(test::slurp(tmp.path() / "selected" / "raw-run" / "export_warn.txt"), "[RAW原始文件缺失] a.jpg");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "selected" / "raw-run" / "raw" / "a.jpg"));
}

TEST_F(LinksE2E, ExportsNeverWriteThroughALinkBelowTheSelectedDirectory) {
  complete_photo("a");
  const auto selected = tmp.path() / "selected";
  stdfs::create_directories(selected);

  // The export folder itself is a link.
  stdfs::create_directory_symlink(outside, selected / "O_L_1");
  export_selected(R"({"orderId":"O","orderLineId":"L","photoIds":["a"],"targetDir":"","detailText":"x"})", 500);
  EXPECT_EQ(last_body, "创建导出目录失败: Too many levels of symbolic links (os error 40)");

  // A product folder that is a link fails its item; files standing as links
  // at the names of the written files are replaced, never written through.
  stdfs::create_directories(selected / "run");
  stdfs::create_directory_symlink(outside, selected / "run" / "相册");
  stdfs::create_symlink(secret, selected / "run" / "export_warn.txt");
  stdfs::create_symlink(secret, selected / "run" / "选片详情.txt");
  stdfs::create_symlink(secret, selected / "run" / "a.jpg");
  auto task = export_selected(R"({"orderId":"O","orderLineId":"L","photoIds":[],"targetDir":"run",
      "detailText":"notes","items":[{"photoId":"a","productName":"相册"},{"photoId":"a"}]})");
  EXPECT_EQ(task["successCount"], 1);
  EXPECT_EQ(task["failCount"], 1);
  EXPECT_EQ(test::slurp(selected / "run" / "a.jpg"), "original of a");
  EXPECT_EQ(test::slurp(selected / "run" / "选片详情.txt"), "notes");
  EXPECT_TRUE(stdfs::is_symlink(selected / "run" / "export_warn.txt"));
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::slurp(secret), "the studio's private file");
}

}  // namespace
}  // namespace ruk
