// New bytes of a photo whose preview and thumbnail the server makes, sent
// while the variants' folder takes no writes, against the real program: the
// former picture's variants are never served as the new one's. The full and
// the read-only folder are mounts of the test's own, which need root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../support/eventually.hpp"
#include "../support/scoped_mount.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/json/record.hpp"
#include "pictures.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;
using test::ServerProcess;

// Fills the file system that holds `folder` to its last byte.
void fill(const stdfs::path& folder) {
  int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ASSERT leaves this function but not the test that called it.
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'x');
  // Large chunks fill the space quickly until a write fails; the single bytes after that use up
  // what is left and too small for a chunk. A short write counts as progress, so the loop goes on.
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

std::pair<int, int> size_of(const std::string& jpeg) {
  auto image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
  return {image.width(), image.height()};
}

// The parameter picks how the variants' folder refuses writes: false fills a small file system,
// true remounts the folder read-only. The server is optional because the small file system must be
// mounted before the server starts, so the test creates it itself.
class ReplacedVariantsE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool read_only() const { return GetParam(); }

  // Every call sends the same photo id and file name, so a later call replaces the earlier
  // original. variantSource "server" asks the server to make the preview and the thumbnail.
  test::CurlResult send(const std::string& bytes) {
    auto file = tmp.path() / ("form-" + std::to_string(forms++));
    test::write_text(file, test::form_body("B",
                                           {{"kind", "original"},
                                            {"orderId", "O"},
                                            {"orderLineId", "L"},
                                            {"photoId", "p1"},
                                            {"fileName", "a.jpg"},
                                            {"directoryType", "photo"},
                                            {"variantSource", "server"}},
                                           bytes));
    return server->curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                         "--data-binary", "@" + file.string(), server->url("/api/photos/upload")});
  }
  // Gives a null value while the manifest lists no photo, which variant_status_is takes as "not
  // yet" and so keeps polling.
  nlohmann::json manifest_item() {
    auto manifest =
        nlohmann::json::parse(server->get("/api/photos/orders/O/lines/L/manifest").body);
    return manifest["photos"].empty() ? nlohmann::json() : manifest["photos"][0];
  }
  bool variant_status_is(const std::string& status) {
    auto item = manifest_item();
    return item.is_object() && item["variantStatus"] == status;
  }

  test::TempDir tmp;
  // These paths are built from tmp and from one another, so the order of the members must stay.
  // The second one is where the server puts the variants of order O and line L.
  const stdfs::path photos = tmp.path() / "photos";
  const stdfs::path variants = photos / "O_L_1" / "qonjpg";
  std::optional<ServerProcess> server;
  int forms = 0;
};

INSTANTIATE_TEST_SUITE_P(Folders, ReplacedVariantsE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "read_only" : "full"; });

TEST_P(ReplacedVariantsE2E, NoVariantOfTheFormerPictureIsServedForTheNewOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a folder of the test needs root";
  // Optional so that the read-only case can drop the mount in the middle of the test with reset().
  std::optional<test::ScopedMount> mount(std::in_place);
  // The small file system must be in place before the first upload, so that the first variants
  // land in it. The read-only case mounts nothing yet, because those variants still have to be
  // written.
  if (!read_only() && !mount->tmpfs(variants, "1m")) {
    GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  }
  server.emplace(test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" + photos.string() +
                                     R"(","current":true,"createdAt":"t"}])"));
  server->start();

  ASSERT_EQ(send(test::encoded_picture(".jpg", 800, 600, {220, 30, 30})).status, 200);
  ASSERT_TRUE(
      test::eventually([&] { return variant_status_is("ready"); }, std::chrono::seconds(30)));
  // Kept for comparison: these are the bytes that must not turn up again after the second upload.
  const std::string former_preview = server->get("/api/photos/p1/preview").body;
  const std::string former_thumb = server->get("/api/photos/p1/thumb").body;
  ASSERT_EQ(size_of(former_preview), std::make_pair(800, 600));

  if (read_only()) {
    if (!mount->read_only(variants)) GTEST_SKIP() << "a read-only bind mount is not allowed here";
  } else {
    fill(variants);
  }
  // Another size and another colour, so the two pictures differ in hash as well as in dimensions.
  const std::string second = test::encoded_picture(".jpg", 400, 300, {30, 30, 220});
  // The upload itself succeeds, since the original is stored outside the folder that takes no
  // writes; the failure shows later in the variant status.
  auto up = send(second);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(
      test::eventually([&] { return variant_status_is("failed"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(server->wait_for_log("variant", "生成变体异常 photo_id=p1: 生成变体失败: "));

  // The original must already be the new one, otherwise the 404s below would prove nothing about
  // old and new being mixed.
  EXPECT_EQ(test::md5_of(server->get("/api/photos/p1/original").body), test::md5_of(second));
  for (const char* variant : {"preview", "thumb"}) {
    SCOPED_TRACE(variant);
    auto served = server->get(std::string("/api/photos/p1/") + variant);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const std::string& former = variant == std::string("preview") ? former_preview : former_thumb;
    EXPECT_NE(test::md5_of(served.body), test::md5_of(former))
        << "the former picture is served for the new bytes";
    // A missing variant is the right answer here. In the read-only case the former files cannot be
    // removed from the folder, so the server has to stop pointing at them.
    EXPECT_EQ(served.status, 404);
    if (served.status == 404) {
      EXPECT_EQ(served.body, "文件不存在");
    }
  }
  // The manifest must agree with what is served: the new hash and a stored original, but no
  // variants and so not complete.
  auto item = manifest_item();
  EXPECT_EQ(item["md5"], test::md5_of(second));
  EXPECT_EQ(item["rawUploaded"], true);
  EXPECT_EQ(item["previewUploaded"], false);
  EXPECT_EQ(item["thumbUploaded"], false);
  EXPECT_EQ(item["complete"], false);

  // Once the folder takes writes again, the photo gets the variants of its
  // bytes (after an upload initialisation, which names their places again
  // where the read-only folder kept the former files).
  if (read_only()) {
    mount.reset();
    auto init = server->curl(
        {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
         R"({"orderId":"O","orderLineId":"L","targetDir":"","directoryType":"photo","fileName":"a.jpg"})",
         server->url("/api/photos/upload/init")});
    ASSERT_EQ(init.status, 200) << init.body;
    // The same order, line and file name lead back to the existing photo id rather than a new one.
    EXPECT_EQ(nlohmann::json::parse(init.body)["photoId"], "p1");
  } else {
    stdfs::remove(variants / "filler");
  }
  // The bytes equal those already stored, and still the variants must be made; an upload of known
  // content may not be skipped while they are lacking.
  ASSERT_EQ(send(second).status, 200);
  ASSERT_TRUE(
      test::eventually([&] { return variant_status_is("ready"); }, std::chrono::seconds(30)));
  auto preview = server->get("/api/photos/p1/preview");
  ASSERT_EQ(preview.status, 200);
  // 400 by 300 belongs to the second picture, while the first was 800 by 600.
  EXPECT_EQ(size_of(preview.body), std::make_pair(400, 300));
  EXPECT_EQ(manifest_item()["complete"], true);
  // The mount is local to the test and goes before the fixture's server does, so the server is
  // stopped here, while the folder is still mounted.
  server->stop();
}

}  // namespace
}  // namespace ruk
