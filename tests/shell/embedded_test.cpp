// The page files the program carries are the page's build, byte for byte,
// with the content type of their kind.

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/test_support.hpp"
#include "shell/embedded.hpp"

namespace ruk::shell {
namespace {

// Checks both directions: the walk over the build folder shows that each file on disk is embedded
// with the same bytes, and the count after it rules out embedded files the build doesn't have.
TEST(EmbeddedPage, EveryBuiltFileIsThereWholeWithItsContentType) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(RUK_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Lookup keys are rooted at the page folder and use forward slashes: `assets/a.js` below
    // RUK_PAGE_DIR is looked up as `/assets/a.js`.
    std::string path = "/" + entry.path().lexically_relative(RUK_PAGE_DIR).generic_string();
    auto served = find_page_file(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_TRUE(served->bytes == test::slurp(entry.path())) << path;
    EXPECT_EQ(served->content_type, page_content_type(path));
  }
  EXPECT_EQ(embedded_page_files().size(), files);
  // With an empty build folder, the loop and the count (0 == 0) would both pass; this line makes
  // that case fail.
  EXPECT_TRUE(find_page_file("/index.html").has_value());
}

TEST(EmbeddedPage, ContentTypesByKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-D60R9gxI.js", "text/javascript"},
      {"/assets/index-BcFW-H1k.css", "text/css"},
      {"/assets/inter-latin-400-normal-C38fXH4l.woff2", "font/woff2"},
      {"/assets/x.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page_content_type(path), type) << path;
}

TEST(EmbeddedPage, PathsOutsideTheSetAreNotFound) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/missing.js", "/../index.html",
                           "/assets/../index.html", "/INDEX.HTML", "/index.html?x=1"}) {
    EXPECT_FALSE(find_page_file(path).has_value()) << path;
  }
}

TEST(EmbeddedPage, TheIconIsA512SquarePng) {
  auto icon = decompress(embedded_icon());
  ASSERT_TRUE(icon.has_value());
  ASSERT_GT(icon->size(), 24u);
  EXPECT_EQ(icon->substr(1, 3), "PNG");
  // PNG stores its numbers big-endian. The casts keep bytes from 0x80 up from being sign-extended
  // where char is signed. The bytes 00 00 02 00 give 2 << 8 = 512.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*icon)[at]) << 24) |
           (static_cast<unsigned char>((*icon)[at + 1]) << 16) |
           (static_cast<unsigned char>((*icon)[at + 2]) << 8) |
           static_cast<unsigned char>((*icon)[at + 3]);
  };
  // The width follows the 8-byte signature and the 4-byte length and 4-byte type of the first
  // chunk, so it starts at 16, with the height at 20.
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  // Eight bits per channel, RGBA.
  EXPECT_EQ(static_cast<int>((*icon)[24]), 8);
  EXPECT_EQ(static_cast<int>((*icon)[25]), 6);
}

}  // namespace
}  // namespace ruk::shell
