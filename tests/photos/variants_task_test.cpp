/*
 * Checks how the server makes previews and thumbnails and records the outcome, first by calling
 * run_variant_task on a fixture, then by uploading to a server process over HTTP. The fixture puts
 * originals and an index in a temporary directory. Tests then compare what reached the disk: the
 * entry's status, the pixel sizes of the JPEGs and the messages logged under "variant". Write
 * errors are simulated through a fault hook in the file layer, which stays installed until it is
 * cleared.
 */
#include <gtest/gtest.h>

#include <vips/vips8>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "photos/image_pipeline.hpp"
#include "photos/photo_index.hpp"
#include "photos/variants.hpp"

namespace ruk {
namespace {

std::string jpeg_of(int width, int height) {
  EXPECT_TRUE(init_image_libraries());
  auto picture = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)).linear(1.0, 128.0);
  // linear() yields floating-point pixels, so they are cast back to 8 bits before encoding.
  // vips_blob_get only lends its pointer, so the bytes are copied into a string before the blob is
  // released.
  VipsBlob* blob = picture.cast(VIPS_FORMAT_UCHAR).jpegsave_buffer();
  std::size_t size = 0;
  const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
  std::string bytes(data, size);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// A raw-like file: a TIFF container holding Orientation, then an embedded JPEG.
std::string raw_like(std::uint16_t orientation, const std::string& jpeg) {
  return test::tiff_container(orientation) + std::string(64, '\0') + jpeg;
}

// The image borrows the buffer instead of copying it, so jpeg_bytes has to outlive it; only the
// two numbers leave this function.
std::pair<int, int> size_of(const std::string& jpeg_bytes) {
  auto image = vips::VImage::new_from_buffer(jpeg_bytes.data(), jpeg_bytes.size(), "");
  return {image.width(), image.height()};
}

// tmp is declared first and therefore destroyed last, so the directory outlives the state that
// points into it. photos is the test's own list: add() appends to it and saves all of it, so
// photos[0] is the first entry added.
class VariantTaskTest : public ::testing::Test {
 protected:
  VariantTaskTest() { state = build_state(tmp.path() / "data", PhotoServerConfig{}, {}); }
  void add(const std::string& id, const std::string& original_bytes, const std::string& name) {
    PhotoMeta p;
    p.photoId = id;
    p.originalPath = (tmp.path() / "photos" / name).string();
    p.previewPath = (tmp.path() / "photos" / "qonjpg" / "大图" / (id + ".jpg")).string();
    p.thumbPath = (tmp.path() / "photos" / "qonjpg" / "小图" / (id + ".jpg")).string();
    p.variantSource = "server";
    p.variantStatus = "pending";
    // Empty bytes write no file, which leaves an entry whose original does not exist.
    if (!original_bytes.empty()) test::write_text(p.originalPath, original_bytes);
    photos.push_back(p);
    ASSERT_TRUE(save_photo_index(state, photos));
  }
  // Reads the index file and not the cache, so a status counts only once it is on disk. The id
  // must be in the index, because the lookup result is dereferenced directly.
  std::string status_of(const std::string& id) {
    auto list = read_photo_index_file(state.data_dir).value();
    return find_photo(*list, id)->variantStatus;
  }
  std::vector<std::string> variant_log() {
    std::vector<std::string> lines;
    for (const auto& i : read_server_logs(state.data_dir, std::nullopt, std::string("variant"), 100).items) {
      lines.push_back(i.message);
    }
    return lines;
  }
  test::TempDir tmp;
  PhotoServerState state;
  PhotoList photos;
};

TEST_F(VariantTaskTest, RecordsReadyWithoutALogLine) {
  add("a", jpeg_of(4000, 3000), "a.jpg");
  run_variant_task(state, "a", 80, 50);
  EXPECT_EQ(status_of("a"), "ready");
  // The longer edge is brought to 1920 and 512: 4000 x 0.48 = 1920 gives 3000 x 0.48 = 1440, and
  // 4000 x 0.128 = 512 gives 384.
  EXPECT_EQ(size_of(test::slurp(photos[0].previewPath)), std::make_pair(1920, 1440));
  EXPECT_EQ(size_of(test::slurp(photos[0].thumbPath)), std::make_pair(512, 384));
  EXPECT_TRUE(variant_log().empty());
}

TEST_F(VariantTaskTest, PlaceholdersAndFailuresAreRecordedAndLogged) {
  // The first three bytes are those of a JPEG, but nothing decodable follows. The length 18 is 3 +
  // 14 characters plus the literal's closing NUL.
  add("broken", std::string("\xff\xd8\xff not a picture", 18), "broken.cr2");
  add("gone", "", "gone.jpg");
  run_variant_task(state, "broken", 80, 50);
  run_variant_task(state, "gone", 80, 50);
  EXPECT_EQ(status_of("broken"), "failed");
  EXPECT_EQ(status_of("gone"), "failed");
  auto log = variant_log();
  ASSERT_EQ(log.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's own
  // wording after the bracket is left open.
  EXPECT_EQ(log[0].rfind("生成变体异常 photo_id=broken: 原片无法解码（", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("）且容器里没有可解的内嵌 JPEG，已写灰块占位图"), std::string::npos);
  EXPECT_NE(log[1].find("No such file or directory"), std::string::npos) << log[1];
  // photos[1] is "gone": even a missing original leaves a square placeholder at the preview path.
  EXPECT_EQ(size_of(test::slurp(photos[1].previewPath)), std::make_pair(1920, 1920));
}

TEST_F(VariantTaskTest, AnUnreadableIndexEndsTheTaskQuietlyAndIsNeverOverwritten) {
  add("a", jpeg_of(100, 80), "a.jpg");
  // With the cached list dropped, the task has to read the index file, which is about to become
  // invalid JSON.
  state.photo_cache->photos.reset();
  test::write_text(photo_index_file(state.data_dir), "[oops");
  run_variant_task(state, "a", 80, 50);
  EXPECT_EQ(test::slurp(photo_index_file(state.data_dir)), "[oops");
  EXPECT_FALSE(std::filesystem::exists(photos[0].thumbPath));
  EXPECT_TRUE(variant_log().empty());
}

TEST_F(VariantTaskTest, VariantsOfReplacedBytesGoWhenTheNewOnesCannotBeMade) {
  // A photo whose variants the server made from earlier bytes; the upload of
  // new bytes left them in place and the task is to make the new ones.
  struct Case {
    const char* name;
    // Which write fails: a path fragment of the file and the operation.
    const char* failing_path;
    const char* failing_op;
    // The bytes are replaced once more while the task runs.
    bool replaced_meanwhile;
    // Whether a file exists at each path afterwards, be it the former variant or a new one.
    bool preview_stays, thumb_stays;
  };
  const Case cases[] = {
      {"no preview written", "大图", "open", false, false, false},
      {"the preview written, the thumbnail not", "小图", "rename", false, true, false},
      {"another upload owns the variants now", "大图", "open", true, true, true},
      {"both written", "none", "open", false, true, true},
  };
  const std::string former = "variant of the former bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the list is emptied to make photos[0] the entry of this case
    // again.
    photos.clear();
    add("a", jpeg_of(640, 480), "a.jpg");
    photos[0].md5 = "new bytes";
    ASSERT_TRUE(save_photo_index(state, photos));
    test::write_text(photos[0].previewPath, former);
    test::write_text(photos[0].thumbPath, former);
    fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& path) {
      // Returning 0 lets an operation proceed; any other value is the errno it fails with. The
      // fragments are the folder names that add() puts in the paths, so 大图 hits only previews and
      // 小图 only thumbnails.
      if (op != c.failing_op || path.native().find(c.failing_path) == std::string::npos) return 0;
      if (c.replaced_meanwhile) {
        // In memory only: the hook may not reach the disk through the seam.
        std::lock_guard lock(*state.photo_index_lock);
        auto list = load_photo_index(state).value();
        list[0].md5 = "bytes of a later upload";
        replace_photo_index_cache(state, list);
      }
      return ENOSPC;
    });
    run_variant_task(state, "a", 80, 50);
    // The hook refers to this iteration's c and must be gone before the loop moves on.
    fs::testing::set_fault_hook({});

    auto entry = *find_photo(*read_photo_index_file(state.data_dir).value(), "a");
    // The conversion to std::string makes this compare text; two char pointers would be compared
    // by address.
    EXPECT_EQ(entry.variantStatus, std::string(c.failing_path) == "none" ? "ready" : "failed");
    // Nothing of the former bytes is left for the photo's routes to serve,
    // and no path the task used is dropped from the entry.
    EXPECT_EQ(entry.previewPath, photos[0].previewPath);
    EXPECT_EQ(entry.thumbPath, photos[0].thumbPath);
    EXPECT_EQ(std::filesystem::exists(photos[0].previewPath), c.preview_stays);
    EXPECT_EQ(std::filesystem::exists(photos[0].thumbPath), c.thumb_stays);
    // 640x480 is already within 1920 and is not enlarged. The size also proves that the file is a
    // new JPEG, since the former content was plain text.
    if (c.preview_stays && !c.replaced_meanwhile) {
      EXPECT_EQ(size_of(test::slurp(photos[0].previewPath)), std::make_pair(640, 480));
    }
    if (c.replaced_meanwhile) {
      EXPECT_EQ(test::slurp(photos[0].thumbPath), former);
    }
  }
}

TEST(VariantsE2E, ServerMadeVariantsOfAJpegAndOfARawLikeFile) {
  // Declared before the server so that the directory is removed only after the server object is
  // destroyed.
  test::TempDir photos;
  test::ServerProcess server(test::seeded_config(
      R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
      R"(","current":true,"createdAt":"t"}])"));
  server.start();
  struct Case {
    const char* id;
    const char* name;
    std::string bytes;
    std::pair<int, int> preview, thumb;
  };
  // The JPEG scales by 0.8 to 1920x1280, and its thumbnail height is 1600 x 512 / 2400 = 341.3, so
  // 341. Orientation 6 in the raw container turns the embedded 1000x800 into 800x1000; its
  // thumbnail width is 800 x 0.512 = 409.6, so 410.
  const Case cases[] = {
      {"jpeg", "IMG_1.jpg", jpeg_of(2400, 1600), {1920, 1280}, {512, 341}},
      {"raw", "IMG_2.CR2", raw_like(6, jpeg_of(1000, 800)), {800, 1000}, {410, 512}},
  };
  for (const auto& c : cases) {
    auto body_file = photos.path() / (std::string(c.id) + ".form");
    std::string body = test::form_body("bnd", {{"kind", "raw"}, {"orderId", "O"}, {"orderLineId", "L"},
                                               {"photoId", c.id}, {"fileName", c.name},
                                               {"directoryType", "photo"}, {"variantSource", "server"}},
                                       c.bytes);
    // The body holds binary image data, so it goes through a file that curl sends unchanged with
    // --data-binary.
    test::write_text(body_file, body);
    auto up = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=bnd",
                           "--data-binary", "@" + body_file.string(), server.url("/api/photos/upload")},
                          std::string(c.id) == "raw");
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_NE(up.body.find("\"complete\":true"), std::string::npos);
  }
  std::string status;
  // The upload can answer before its variants exist, so the manifest is polled. status is rebuilt
  // on each attempt and keeps the last one for the assertion below.
  test::eventually([&] {
    auto manifest = nlohmann::json::parse(server.get("/api/photos/orders/O/lines/L/manifest").body);
    status.clear();
    for (const auto& p : manifest["photos"]) status += p["variantStatus"].get<std::string>() + ",";
    return status == "ready,ready,";
  });
  ASSERT_EQ(status, "ready,ready,");
  for (const auto& c : cases) {
    auto preview = server.get("/api/photos/" + std::string(c.id) + "/preview");
    auto thumb = server.get("/api/photos/" + std::string(c.id) + "/thumb", true);
    EXPECT_EQ(preview.header("content-type"), "image/jpeg");
    EXPECT_EQ(size_of(preview.body), c.preview) << c.id;
    EXPECT_EQ(size_of(thumb.body), c.thumb) << c.id;
  }
}

}  // namespace
}  // namespace ruk
