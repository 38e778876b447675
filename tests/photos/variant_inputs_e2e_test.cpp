// Originals that try to make the server's image loaders read other files,
// and names at the length limit, through the real program.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <vips/vips8>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "pictures.hpp"
#include "core/json/record.hpp"
#include "photos/image_pipeline.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;
using test::ServerProcess;

// A picture of one colour encoded by libvips: ".png" or ".jpg".
std::string encoded(const char* suffix, int width, int height, std::vector<double> rgb) {
  return test::encoded_picture(suffix, width, height, std::move(rgb));
}

// The centre pixel tells which picture was drawn without comparing whole files, which lossy
// encoding would make useless.
struct Served {
  int width = 0, height = 0;
  std::vector<double> centre;
};

Served picture_of(const std::string& jpeg) {
  auto image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  return {image.width(), image.height(), image.getpoint(image.width() / 2, image.height() / 2)};
}

// The fixture does not start the server; a test does that itself, after it has put files in place
// that the server should find at its start.
class VariantInputsE2E : public ::testing::Test {
 protected:
  // Reads the path of tmp, which is therefore declared before the server.
  VariantInputsE2E()
      : server(test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" +
                                   (tmp.path() / "photos").string() +
                                   R"(","current":true,"createdAt":"t"}])")) {}

  void upload_original(const std::string& id, const std::string& name, const std::string& bytes) {
    // The photo id in the name keeps the form files of one test apart.
    auto file = tmp.path() / ("form-" + id);
    test::write_text(file, test::form_body("B", {{"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"},
                                                 {"photoId", id}, {"fileName", name},
                                                 {"directoryType", "photo"}, {"variantSource", "server"}},
                                           bytes));
    auto up = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                           "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
    // ASSERT ends just this helper; the test goes on and then fails at the status it waits for.
    ASSERT_EQ(up.status, 200) << up.body;
  }
  // The variant status of every photo, once none is pending any more.
  std::map<std::string, std::string> settled_statuses(std::size_t count) {
    std::map<std::string, std::string> statuses;
    test::eventually(
        [&] {
          // Each poll starts afresh, so an entry from an earlier answer cannot linger.
          statuses.clear();
          auto manifest = server.get("/api/photos/orders/O/lines/L/manifest");
          last_manifest = manifest.body;
          // A failed request counts as "not yet", and its body is kept for the failure message
          // below.
          if (manifest.status != 200) return false;
          const auto parsed = nlohmann::json::parse(manifest.body);
          for (const auto& p : parsed["photos"]) {
            statuses[p["photoId"].get<std::string>()] = p["variantStatus"].get<std::string>();
          }
          // The number of photos must match before the statuses are looked at. Otherwise a
          // manifest that still lacks some of them, with none pending, would end the wait too
          // early.
          if (statuses.size() != count) return false;
          for (const auto& [id, status] : statuses) {
            if (status == "pending") return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    // After the time limit the map is returned as it stands, so a photo still pending fails in the
    // caller's own check.
    EXPECT_EQ(statuses.size(), count) << last_manifest;
    return statuses;
  }

  test::TempDir tmp;
  ServerProcess server;
  std::string last_manifest;
};

TEST_F(VariantInputsE2E, APictureNamedBmpIsReadAsBmpOrNotAtAll) {
  server.start();
  // A red picture outside the photo folders, which an SVG wants drawn.
  const auto secret = tmp.path() / "private" / "secret.png";
  test::write_text(secret, encoded(".png", 64, 64, {255, 0, 0}));
  // The picture is named through both the old xlink:href and the plain href, so it makes no
  // difference which of them a loader follows.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                          R"(width="64" height="64"><image xlink:href=")" + secret.string() +
                          R"(" href=")" + secret.string() + R"(" width="64" height="64"/></svg>)";
  upload_original("svg", "shot.bmp", svg);
  // With a BMP signature in front, ImageMagick is still told the format.
  upload_original("bm-svg", "shot2.bmp", "BM" + svg);
  // The control: a real BMP must still decode, or refusing every .bmp would pass the test as well.
  upload_original("bmp", "real.bmp", test::bmp_of(40, 30, 0, 0, 255));

  auto statuses = settled_statuses(3);
  EXPECT_EQ(statuses["svg"], "failed");
  EXPECT_EQ(statuses["bm-svg"], "failed");
  EXPECT_EQ(statuses["bmp"], "ready");
  // This one is turned away because its content does not fit the extension. The file with "BM" in
  // front has the right start, so its log line is compared just up to the point where the reason
  // begins.
  EXPECT_TRUE(server.wait_for_log("variant",
                                  "生成变体异常 photo_id=svg: 原片无法解码（图片内容与扩展名不符: shot.bmp）"
                                  "且容器里没有可解的内嵌 JPEG，已写灰块占位图"));
  EXPECT_TRUE(server.wait_for_log("variant", "生成变体异常 photo_id=bm-svg: 原片无法解码（"));
  // A failed photo still has a preview, the grey placeholder 1920 wide. Each channel must be near
  // 60; had the outside picture been drawn, red would be near 255 and the other two near 0.
  for (const char* id : {"svg", "bm-svg"}) {
    SCOPED_TRACE(id);
    auto preview = picture_of(server.get(std::string("/api/photos/") + id + "/preview").body);
    EXPECT_EQ(preview.width, 1920);
    for (double v : preview.centre) EXPECT_NEAR(v, 60, 2) << "the grey placeholder, no red";
  }
  // The 40 by 30 picture is not enlarged for the thumbnail. The blue channel is near 255 and red
  // near 0, with a margin of 8 for JPEG loss.
  auto real = picture_of(server.get("/api/photos/bmp/thumb").body);
  EXPECT_EQ(real.width, 40);
  EXPECT_EQ(real.height, 30);
  EXPECT_NEAR(real.centre[2], 255, 8);
  EXPECT_NEAR(real.centre[0], 0, 8);
}

class PermissiveImagePolicyE2E : public VariantInputsE2E {};

TEST_F(PermissiveImagePolicyE2E, APolicyReadAfterOursThatAllowsMoreStopsBmpDecoding) {
  // ImageMagick reads the user's policy after ours, and the last rule that
  // matches wins: this one would open every coder and delegate again.
  test::write_text(server.home() / ".config" / "ImageMagick" / "policy.xml",
                   R"(<policymap><policy domain="coder" rights="read|write" pattern="*" />)"
                   R"(<policy domain="delegate" rights="read|write|execute" pattern="*" /></policymap>)");
  server.start();
  upload_original("bmp", "real.bmp", test::bmp_of(40, 30, 0, 0, 255));
  // Even a genuine BMP fails here: the server gives up decoding the format rather than do it under
  // rules looser than its own.
  EXPECT_EQ(settled_statuses(1)["bmp"], "failed");
  EXPECT_TRUE(server.wait_for_log(
      "variant", "生成变体异常 photo_id=bmp: 原片无法解码（ImageMagick 安全策略未生效，不解码 BMP 图片）"));
}

TEST_F(VariantInputsE2E, FileNamesAtTheLengthLimitAreStoredAndGetTheirVariants) {
  server.start();
  // 250 bytes: the name itself fits, a temporary name made by adding to it
  // would not.
  const std::string stem(246, 'n');
  // 246 letters and the 4 of ".jpg" make the 250 bytes. Linux file systems commonly allow 255, so
  // adding 6 or more would already be too long.
  const std::string name = stem + ".jpg";
  upload_original("long", name, encoded(".jpg", 2400, 1200, {0, 200, 0}));
  EXPECT_EQ(settled_statuses(1)["long"], "ready");
  const auto folder = tmp.path() / "photos" / "O_L_1";
  EXPECT_TRUE(stdfs::is_regular_file(folder / name));
  EXPECT_TRUE(stdfs::is_regular_file(folder / "qonjpg" / "大图" / name));
  // 2400 by 1200 is scaled to a width of 1920, a factor of 0.8, and 1200 * 0.8 gives the height
  // 960.
  auto preview = picture_of(server.get("/api/photos/long/preview").body);
  EXPECT_EQ(preview.width, 1920);
  EXPECT_EQ(preview.height, 960);

  // Client-made variants of such a name are taken as well.
  for (const char* kind : {"preview", "thumb"}) {
    auto file = tmp.path() / (std::string("form-") + kind);
    // Another photo id but the same order, line and file name, so these variants go for the same
    // paths as the server-made ones. The content "bytes" is no image, which shows that client
    // variants are accepted without being decoded.
    test::write_text(file, test::form_body("B", {{"kind", kind}, {"orderId", "O"}, {"orderLineId", "L"},
                                                 {"photoId", "client"}, {"fileName", name},
                                                 {"directoryType", "photo"}},
                                           "bytes"));
    auto up = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                           "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
    EXPECT_EQ(up.status, 200) << kind << ": " << up.body;
  }
  // The count is needed beside the name check, since an empty folder would pass the loop without a
  // single comparison.
  std::size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(folder / "qonjpg" / "大图")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), name) << "no temporary file stays behind";
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace ruk
