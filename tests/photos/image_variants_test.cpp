/*
 * Checks how originals become a preview and a thumbnail, from small rules on sizes, names and
 * signatures up to whole files on disk. Originals are drawn with libvips, tagged with Exiv2 or put
 * together byte by byte, then run through the pipeline, and the written pictures are read back for
 * size and corner colours. The file-based tests share a fixture that holds a temporary folder and
 * fixed output paths, so a later run in the same test overwrites the earlier output. Fault hooks
 * stand in for disk errors and must be cleared before the variables they capture go away.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "../support/test_support.hpp"
#include "../support/test_data.hpp"
#include "core/fs.hpp"
#include "photos/image_pipeline.hpp"
#include "photos/image_variants.hpp"

namespace ruk {
namespace {

using vips::VImage;
namespace stdfs = std::filesystem;

// ---- Fixtures built in place ------------------------------------------------

const std::vector<double> kRed{255, 0, 0};
const std::vector<double> kGreen{0, 255, 0};
const std::vector<double> kBlue{0, 0, 255};

// The black image serves only for its size and 8-bit format; new_from_image fills a picture of
// that shape with the colour. The copy changes no pixels, just the colour space tag, so that
// savers treat the three bands as sRGB.
VImage solid(int width, int height, const std::vector<double>& rgb) {
  return VImage::black(width, height, VImage::option()->set("bands", 3))
      .new_from_image(rgb)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Blue with a red block in the top-left and a green block in the top-right
// corner, so every orientation puts them somewhere else.
constexpr int kMark = 16;
// The two blocks stay apart while width is at least twice kMark. At 64 wide, red covers columns 0
// to 15 and green columns 48 to 63.
VImage marked(int width, int height) {
  return solid(width, height, kBlue)
      .insert(solid(kMark, kMark, kRed), 0, 0)
      .insert(solid(kMark, kMark, kGreen), width - kMark, 0);
}

// Stripping metadata matters to the orientation tests: a picture made here carries no EXIF until
// set_orientation adds it.
std::string jpeg_bytes(const VImage& picture, int quality = 95) {
  VipsBlob* blob =
      picture.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
  std::size_t size = 0;
  const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
  std::string bytes(data, size);
  // The data pointer reaches into the blob, so the reference is given up only after the string has
  // taken its copy.
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// Takes a value of any EXIF type, so a test can store the tag in a type that does not belong
// there. The file is edited in place and must already be a picture Exiv2 can open.
void set_orientation(const stdfs::path& path, const Exiv2::Value& value) {
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  auto old = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  // Exiv2's add does not look for duplicates, so the old tag has to go first or the file would
  // hold two.
  if (old != exif.end()) exif.erase(old);
  exif.add(Exiv2::ExifKey("Exif.Image.Orientation"), &value);
  image->writeMetadata();
}

// Wraps the number as an unsigned short, the type EXIF gives this tag, and leaves the file work to
// the overload above.
void set_orientation(const stdfs::path& path, std::uint16_t orientation) {
  Exiv2::UShortValue value;
  value.value_.push_back(orientation);
  set_orientation(path, value);
}

// Works bit by bit without a table, which is fast enough for the few bytes of a PNG chunk.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The mask is all ones when the low bit is set, because 0 - 1 wraps around, and zero
    // otherwise. The constant is therefore mixed in only when a one bit is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG header claiming width x height RGB pixels, with next to no pixel data.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers with the high byte first. Each cast keeps the low eight bits, so 20000, or
  // 0x4E20, becomes 00 00 4E 20.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length field counts the data alone, while the checksum covers the type and the data, so
  // the two are taken from different strings.
  auto chunk = [&](std::string type, std::string data) {
    std::string body = type + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
  };
  // The explicit length 5 is needed because the literal holds zero bytes, at which a plain C
  // string would end. With two four-byte sizes in front, the header comes to the 13 bytes PNG
  // demands.
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x01\x00", 4)) + chunk("IEND", "");
}

// Reads the size as stored: libvips does not apply an orientation tag here by default. A picture
// that was merely tagged and not turned would therefore show the wrong size. The loader is chosen
// by content, so paths without an extension work too.
PixelSize size_of(const stdfs::path& path) {
  VImage picture = VImage::new_from_file(path.c_str());
  return {picture.width(), picture.height()};
}

// Leaves room for JPEG loss: each channel may be off by up to 60. {200, 40, 40} is still red,
// while {190, 0, 0} is 65 away and gives "other". The point needs at least three bands.
const char* colour_name(const std::vector<double>& p) {
  auto near = [&](const std::vector<double>& c) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(p[i] - c[i]) > 60) return false;
    }
    return true;
  };
  if (near(kRed)) return "red";
  if (near(kGreen)) return "green";
  if (near(kBlue)) return "blue";
  return "other";
}

bool looks_like_uuid_v4(const std::string& text) {
  // The length is tested first, so that index 14, the version digit at the start of the third
  // group, is known to exist.
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // The four hyphen positions must hold a hyphen and the other 32 a hexadecimal digit in lower
    // case; capitals are refused.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Directory order is unspecified, so the names are sorted to let tests compare whole lists. Hidden
// files and subfolders are listed as well, which is how a forgotten temporary file shows up.
std::vector<std::string> files_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new object for each test, so tests do not see each other's files.
class ImageVariants : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the library setup serves the whole process
  // and not one test.
  static void SetUpTestSuite() { ASSERT_TRUE(init_image_libraries()); }
  // The hook lives outside the fixture, and a failed ASSERT leaves a test body early. Clearing it
  // here keeps a lambda with dead captures from being called by the next test.
  void TearDown() override { fs::testing::set_fault_hook(nullptr); }

  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  // The output folders are not created here, so generate_variants has to make them itself.
  std::string preview() const { return at("out/preview/p.jpg").string(); }
  std::string thumb() const { return at("out/thumb/t.jpg").string(); }

  // Both variants get the same quality and go to the same two paths on every call. Check the
  // outcome before looking at the files, or a failed run could be judged by the files of the run
  // before.
  VariantOutcome generate(const stdfs::path& original, std::uint8_t quality = 95) {
    return generate_variants(original.string(), preview(), thumb(), quality, quality);
  }

  test::TempDir dir_;
};

// ---- Pure rules -------------------------------------------------------------

TEST(ImageVariantRules, TargetSizes) {
  // The longer side is brought down to the limit and the other follows in proportion, rounded to
  // nearest but at least 1; nothing is enlarged. 2500x1000 in 512 gives 204.8, so 205, and
  // 4000x6000 gives 341.3, so 341. 10000x2 in 1920 gives 0.38, which is raised to 1.
  struct Case {
    int w, h, limit;
    PixelSize want;
  };
  const Case cases[] = {
      {3000, 4000, 1920, {1440, 1920}}, {3000, 4000, 512, {384, 512}},
      {1920, 1080, 1920, {1920, 1080}}, {1920, 1080, 512, {512, 288}},
      {1921, 1, 1920, {1920, 1}},       {10000, 2, 1920, {1920, 1}},
      {10000, 2, 512, {512, 1}},        {400, 300, 1920, {400, 300}},
      {400, 300, 512, {400, 300}},      {1920, 1920, 1920, {1920, 1920}},
      {1, 1, 512, {1, 1}},              {4000, 6000, 512, {341, 512}},
      {2500, 1000, 512, {512, 205}},    {1025, 3, 512, {512, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_size(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h << " in " << c.limit;
  }
}

TEST(ImageVariantRules, DecodeLimitFromTheHeader) {
  // The limit itself is still allowed; the next line adds one row of 32768 bytes and goes over.
  EXPECT_FALSE(exceeds_decode_limit(16384, 16384, 2, 1));  // exactly 512 MiB
  EXPECT_TRUE(exceeds_decode_limit(16384, 16385, 2, 1));
  // The last two factors multiply too: 8192 x 8192 x 12 bytes is 768 MiB, although the pixel count
  // alone would fit.
  EXPECT_TRUE(exceeds_decode_limit(8192, 8192, 3, 4));
  EXPECT_FALSE(exceeds_decode_limit(6000, 4000, 3, 1));
  // The product is three times 2 to the 70th, which wraps to 0 in 64 bits and would look small, so
  // the check cannot rest on a plain multiplication.
  EXPECT_TRUE(exceeds_decode_limit(1ull << 40, 1ull << 30, 3, 1));  // overflows 64 bits
}

TEST(ImageVariantRules, LoaderFromTheExtensionOnly) {
  // Only the last extension of the file name counts, in any letter case. A dot in a folder name, a
  // leading dot and a trailing dot give no loader. The empty string means that no loader fits, as
  // for the raw formats here, whose embedded JPEG is used instead.
  const std::pair<const char*, const char*> cases[] = {
      {"/p/a.jpg", "jpegload"},  {"a.JPEG", "jpegload"},  {"a.Jpe", "jpegload"},
      {"a.jfif", "jpegload"},    {"a.PNG", "pngload"},    {"a.tif", "tiffload"},
      {"a.TIFF", "tiffload"},    {"a.webp", "webpload"},  {"a.gif", "gifload"},
      {"a.HEIC", "heifload"},    {"a.heif", "heifload"},  {"a.avif", "heifload"},
      {"a.exr", "openexrload"},  {"a.bmp", "magickload"}, {"a.cr2", ""},
      {"a.nef", ""},             {"a.xyz", ""},           {"noext", ""},
      {".jpg", ""},              {"dir.jpg/file", ""},    {"a.jpg.", ""},
      {"a.tar.jpg", "jpegload"}, {"/p/..", ""},
  };
  for (const auto& [path, loader] : cases) EXPECT_EQ(loader_for_path(path), loader) << path;
}

// The decoder can shrink by 2, 4 or 8 while loading, which saves work, but the result must not be
// smaller than the preview on either side.
TEST(ImageVariantRules, ShrinkOnLoadKeepsEnoughForThePreview) {
  struct Case {
    int w, h, orientation, shrink;
  };
  // 6000 wide gives 3000 at a half and 1500 at a quarter, so 2 is the most that leaves 1920. 3840
  // halves to exactly 1920, which is enough. 15361x100 may shrink by 8 because its preview is
  // 12.499 rows high, rounded to 12, while one column less tips it to 13.
  const Case cases[] = {
      {6000, 4000, 1, 2},   {4000, 3000, 6, 2},  {4000, 3000, 1, 2},  {1920, 1080, 1, 1},
      {1921, 1, 1, 1},      {10000, 2, 1, 2},    {16000, 12000, 1, 8}, {8000, 6000, 8, 4},
      {3840, 2160, 1, 2},   {3841, 2161, 5, 2},  {400, 300, 1, 1},    {1, 1, 1, 1},
      {15361, 100, 1, 8},   {15368, 104, 1, 8},  {15359, 100, 1, 4},
      // The height needs 13 rows (12.5 rounds up); an eighth keeps only 12.
      {15360, 100, 1, 4},   {100, 15360, 6, 4},  {7, 10000, 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_shrink_for(c.w, c.h, c.orientation), c.shrink)
        << c.w << "x" << c.h << " orientation " << c.orientation;
  }
}

// Follows the search in its three steps: find start markers, cut the file into regions between
// them, then list the places inside a region where a JPEG might end.
TEST(ImageVariantRules, EmbeddedJpegSearch) {
  using namespace std::string_literals;
  // A start needs all three bytes FF D8 FF; the first two alone do not count.
  struct StartsCase {
    std::string bytes;
    std::vector<std::size_t> starts;
  };
  const StartsCase starts_cases[] = {
      {""s, {}},
      {"\xFF\xD8"s, {}},
      {"\xFF\xD8\xFF"s, {0}},
      {"ab\xFF\xD8\xFF"s, {2}},
      // The scan resumes three bytes after a hit, so hits never overlap.
      {"\xFF\xD8\xFF\xD8\xFF"s, {0}},
      {"\xFF\xD8\xFF\xFF\xD8\xFF"s, {0, 3}},
      {"\xFF\xFF\xD8\xFFxx\xFF\xD8\xFF"s, {1, 6}},
  };
  for (const auto& c : starts_cases) EXPECT_EQ(find_jpeg_starts(c.bytes), c.starts);

  // Regions: 0..5 (5 bytes), 5..13 (8), 13..18 (5), 18..26 (8).
  std::string file = "\xFF\xD8\xFF"s + "ab" + "\xFF\xD8\xFF"s + "abcde" + "\xFF\xD8\xFF"s + "ab" +
                     "\xFF\xD8\xFF"s + "abcde";
  // Each pair is an offset and a length. Longer regions come first and equal ones keep file order,
  // so 5 stands before 18 and 0 before 13. A smaller limit drops entries from the back, as the
  // next checks show.
  const std::vector<ByteSpan> regions{{5, 8}, {18, 8}, {0, 5}, {13, 5}};
  EXPECT_EQ(embedded_jpeg_regions(file, 16), regions);
  EXPECT_EQ(embedded_jpeg_regions(file, 3), (std::vector<ByteSpan>{{5, 8}, {18, 8}, {0, 5}}));
  EXPECT_EQ(embedded_jpeg_regions(file, 1), (std::vector<ByteSpan>{{5, 8}}));
  EXPECT_TRUE(embedded_jpeg_regions(file, 0).empty());
  EXPECT_TRUE(embedded_jpeg_regions("no marker here", 16).empty());

  // Fed in pieces of any size, a file gives what it gives whole: markers
  // that straddle two pieces, or three, are found once.
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    // A new search for each piece size, because it carries state from one feed to the next and is
    // closed by finish.
    JpegRegionSearch search(16);
    std::vector<std::size_t> ends;
    MarkerSearch end_search("\xFF\xD9");
    const std::string region = "\xFF\xD8\xFF\xE0x\xFF\xD9y\xFF\xFF\xD9\xFF\xD9"s;
    // substr shortens the last piece to what is left: the 26 bytes in pieces of 7 end with one of
    // 5.
    for (std::size_t at = 0; at < file.size(); at += piece) search.feed(file.substr(at, piece));
    for (std::size_t at = 0; at < region.size(); at += piece) {
      // The callback gets the marker's offset in the whole stream, not in the piece. The markers
      // lie at 5, 9 and 11; adding their two bytes gives the lengths 7, 11 and 13 of a JPEG that
      // ends there. The extra FF at 8 is a false start that must not hide the marker at 9.
      end_search.feed(region.substr(at, piece), [&](std::uint64_t end) {
        ends.push_back(end + 2);
        return true;
      });
    }
    EXPECT_EQ(search.finish(), regions);
    EXPECT_EQ(ends, (std::vector<std::size_t>{7, 11, 13}));
  }
  // A file of nothing but markers keeps only the longest few while it is read.
  std::string markers;
  for (int i = 0; i < 1000; ++i) markers += "\xFF\xD8\xFF"s;
  auto kept = embedded_jpeg_regions(markers + "tail", 16);
  ASSERT_EQ(kept.size(), 16u);
  // Starts lie at 0, 3, 6 and so on to 2997. The last region also takes in the four bytes of
  // "tail", so it is the longest with 7. The others tie at 3 bytes and the earliest stay, which
  // puts offset 14 x 3 = 42 in the last place.
  EXPECT_EQ(kept[0], (ByteSpan{2997, 7}));
  EXPECT_EQ(kept[1], (ByteSpan{0, 3}));
  EXPECT_EQ(kept[15], (ByteSpan{42, 3}));

  std::string region = "\xFF\xD8\xFF\xE0x\xFF\xD9y\xFF\xFF\xD9\xFF\xD9"s;
  // Lengths come shortest first, so a limit of 2 keeps 7 and 11. A region without an end marker
  // offers no candidate at all.
  EXPECT_EQ(jpeg_candidate_lengths(region, 16), (std::vector<std::size_t>{7, 11, 13}));
  EXPECT_EQ(jpeg_candidate_lengths(region, 2), (std::vector<std::size_t>{7, 11}));
  EXPECT_TRUE(jpeg_candidate_lengths("\xFF\xD8\xFF\xE0\xFF"s, 16).empty());
}

TEST(ImageVariantRules, TemporaryNameReplacesTheExtension) {
  // The temporary file stays in the target's folder, so the final rename does not cross file
  // systems. Only the last extension is replaced, and a name without one just gets the suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"/v/IMG_0001.jpg", "/v/IMG_0001.tmp-U"},
      {"/v/noext", "/v/noext.tmp-U"},
      {"/v/a.b.jpg", "/v/a.b.tmp-U"},
      {"rel.jpg", "rel.tmp-U"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(variant_temp_path(target, "U"), temp);

  // A long stem is cut so the name keeps within 255 bytes, and at the start
  // of a character: "图" is three bytes.
  const std::string uuid(36, 'u');
  const std::string suffix = ".tmp-" + uuid;
  // The suffix takes 5 + 36 = 41 bytes, so a stem of 214 bytes fills the name exactly. The three
  // letters added in the second check are cut off again, giving the same path.
  const std::string fits(255 - suffix.size(), 'a');
  EXPECT_EQ(variant_temp_path("/v/" + fits + ".jpg", uuid), "/v/" + fits + suffix);
  EXPECT_EQ(variant_temp_path("/v/" + fits + "bcd.jpg", uuid), "/v/" + fits + suffix);
  std::string wide;
  while (wide.size() < 251) wide += "图";
  // The stem is 1 + 252 bytes long. Of the 214 bytes available, "x" takes one and 71 characters of
  // three bytes take the other 213.
  std::string temp = variant_temp_path("/v/x" + wide + ".jpg", uuid);
  std::string name = stdfs::path(temp).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_GT(name.size(), 250u);
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  EXPECT_EQ(name.rfind("x图", 0), 0u);
  // With the suffix and the one-byte "x" taken off, the rest must divide by three, or a character
  // was cut in half.
  EXPECT_EQ((name.size() - suffix.size() - 1) % 3, 0u) << "whole characters only";
}

TEST(ImageVariantRules, LoadersTakeOnlyFilesOfTheirOwnFormat) {
  using namespace std::string_literals;
  // The s suffix builds strings with their full length, which matters for the heads below that
  // contain zero bytes.
  const std::string jpeg = "\xFF\xD8\xFF\xE0"s, png = "\x89PNG\r\n\x1A\n"s;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  struct Case {
    const char* loader;
    std::string head;
    bool matches;
  };
  // A RIFF file may also be sound, so the name at byte 8 decides for WebP, and HEIF is known by
  // "ftyp" at byte 4. TIFF's number must match its byte order, so "II" with the zero first is
  // refused. ImageMagick gets BMP data alone, so SVG or XML under a .bmp name does not reach it.
  // The split literals end the hex escape, which would otherwise swallow the "f" of "ftyp".
  const Case cases[] = {
      {"jpegload", jpeg, true},           {"jpegload", png, false},
      {"pngload", png, true},             {"pngload", "\x89PNG"s, false},
      {"tiffload", "II*\0"s, true},       {"tiffload", "MM\0*"s, true},
      {"tiffload", "II+\0"s, true},       {"tiffload", "II\0*"s, false},
      {"webpload", "RIFF\x10\0\0\0WEBP"s, true}, {"webpload", "RIFF\x10\0\0\0WAVE"s, false},
      {"gifload", "GIF89a"s, true},       {"gifload", "GIF87a"s, true},  {"gifload", "GIF8"s, false},
      {"heifload", "\0\0\0\x18" "ftypheic"s, true}, {"heifload", "\0\0\0\x18" "moov"s, false},
      {"openexrload", "\x76\x2F\x31\x01"s, true}, {"openexrload", jpeg, false},
      {"magickload", "BM\x36\0\0\0"s, true}, {"magickload", svg, false},
      {"magickload", "<?xml version"s, false}, {"magickload", "B"s, false},
      {"magickload", ""s, false},        {"svgload", svg, false},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_matches(c.loader, c.head), c.matches) << c.loader << " " << c.head;
}

// ---- Decoding, orientation and sizes ----------------------------------------

TEST_F(ImageVariants, SizesOfPreviewAndThumbnail) {
  struct Case {
    const char* name;
    int w, h;
    int orientation;  // 0: no EXIF written
    PixelSize preview, thumb;
  };
  // Orientations 6 and 8 swap the sides before the limits apply: 4000x3000 becomes 3000x4000, and
  // then 1440x1920 and 384x512.
  const Case cases[] = {
      {"a.jpg", 4000, 3000, 6, {1440, 1920}, {384, 512}},
      {"b.JPG", 1920, 1080, 0, {1920, 1080}, {512, 288}},
      {"c.jpeg", 1921, 1, 0, {1920, 1}, {512, 1}},
      {"d.jpg", 10000, 2, 0, {1920, 1}, {512, 1}},
      {"e.jpg", 400, 300, 0, {400, 300}, {400, 300}},
      {"f.jpe", 6000, 4000, 8, {1280, 1920}, {341, 512}},
      {"g.png", 2500, 1000, 0, {1920, 768}, {512, 205}},
      {"h.TIF", 3000, 2000, 0, {1920, 1280}, {512, 341}},
      {"i.webp", 2000, 2000, 0, {1920, 1920}, {512, 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path original = at(c.name);
    // libvips picks the output format from the extension, so the names in the table also decide
    // what kind of file is tested.
    solid(c.w, c.h, {120, 130, 140}).write_to_file(original.c_str());
    if (c.orientation != 0) set_orientation(original, static_cast<std::uint16_t>(c.orientation));
    VariantOutcome outcome = generate(original);
    // Stops at the first failure, because the files of the case before are still at the same paths
    // and would be measured instead.
    ASSERT_EQ(outcome.kind, VariantOutcome::kMade) << outcome.text;
    EXPECT_EQ(size_of(preview()), c.preview);
    EXPECT_EQ(size_of(thumb()), c.thumb);
  }
}

TEST_F(ImageVariants, JpegIsShrunkOnLoadOnlyAsFarAsThePreviewNeeds) {
  stdfs::path original = at("big.jpg");
  solid(4000, 3000, {10, 20, 30}).write_to_file(original.c_str());
  auto decoded = decode_original(original.string(), 6);
  ASSERT_TRUE(decoded) << decoded.error();
  // The full size is that of the stored picture, before any shrinking. The pixels are halved but
  // still lie on their side: orientation 6 was passed in, yet the turn is left to a later step.
  EXPECT_EQ(decoded->full, (PixelSize{4000, 3000}));
  EXPECT_EQ(decoded->pixels.width(), 2000);
  EXPECT_EQ(decoded->pixels.height(), 1500);

  // 1900 is already below the preview's 1920, so every pixel is kept.
  stdfs::path small = at("small.jpg");
  solid(1900, 1000, {10, 20, 30}).write_to_file(small.c_str());
  auto whole = decode_original(small.string(), 1);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->pixels.width(), 1900);
}

TEST_F(ImageVariants, OrientationTurnsThePictureOnce) {
  struct Case {
    const char* label;
    std::optional<std::uint16_t> tag;  // none: no EXIF at all
    int read_back;
    PixelSize size;
    // Colours in the corners: top-left, top-right, bottom-left, bottom-right.
    const char* corners[4];
  };
  // A missing tag and the values 0 and 9, outside the valid 1 to 8, read back as 1 and leave the
  // picture alone. For 6, a quarter turn clockwise, the stored top-left red moves to the top right
  // and the green from there to the bottom right.
  const Case cases[] = {
      {"none", std::nullopt, 1, {64, 48}, {"red", "green", "blue", "blue"}},
      {"0", 0, 1, {64, 48}, {"red", "green", "blue", "blue"}},
      {"1", 1, 1, {64, 48}, {"red", "green", "blue", "blue"}},
      {"2", 2, 2, {64, 48}, {"green", "red", "blue", "blue"}},
      {"3", 3, 3, {64, 48}, {"blue", "blue", "green", "red"}},
      {"4", 4, 4, {64, 48}, {"blue", "blue", "red", "green"}},
      // Transpose: the stored first row becomes the first column.
      {"5", 5, 5, {48, 64}, {"red", "blue", "green", "blue"}},
      {"6", 6, 6, {48, 64}, {"blue", "red", "blue", "green"}},
      // Transverse: the stored top-left ends bottom-right.
      {"7", 7, 7, {48, 64}, {"blue", "green", "blue", "red"}},
      {"8", 8, 8, {48, 64}, {"green", "blue", "red", "blue"}},
      {"9", 9, 1, {64, 48}, {"red", "green", "blue", "blue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::path original = at(std::string("o") + c.label + ".jpg");
    test::write_text(original, jpeg_bytes(marked(64, 48)));
    if (c.tag) set_orientation(original, *c.tag);
    EXPECT_EQ(orientation_of(original.string()), c.read_back);

    VariantOutcome outcome = generate(original);
    ASSERT_EQ(outcome.kind, VariantOutcome::kMade) << outcome.text;
    // 64x48 is below both limits, so neither output is scaled and both must show the same corners.
    for (const std::string& path : {preview(), thumb()}) {
      VImage out = VImage::new_from_file(path.c_str());
      ASSERT_EQ((PixelSize{out.width(), out.height()}), c.size);
      // Samples lie four pixels in from each edge, well inside the 16-pixel blocks and away from
      // borders where JPEG smears colours.
      const int x1 = out.width() - 5, y1 = out.height() - 5;
      EXPECT_STREQ(colour_name(out.getpoint(4, 4)), c.corners[0]);
      EXPECT_STREQ(colour_name(out.getpoint(x1, 4)), c.corners[1]);
      EXPECT_STREQ(colour_name(out.getpoint(4, y1)), c.corners[2]);
      EXPECT_STREQ(colour_name(out.getpoint(x1, y1)), c.corners[3]);
    }
  }
}

TEST_F(ImageVariants, OrientationOfOtherTypesIsIgnored) {
  struct Case {
    const char* label;
    // An owning pointer that cannot simply be copied, so the loop below walks the array by
    // reference.
    Exiv2::Value::AutoPtr value;
    int read_back;
  };
  // Unsigned bytes and longs are read like the usual unsigned short and give 6. The signed, text
  // and fraction types fall back to 1, even though their content also says 6.
  Case cases[] = {
      {"byte", Exiv2::Value::create(Exiv2::unsignedByte), 6},
      {"long", Exiv2::Value::create(Exiv2::unsignedLong), 6},
      {"signed short", Exiv2::Value::create(Exiv2::signedShort), 1},
      {"ascii", Exiv2::Value::create(Exiv2::asciiString), 1},
      {"rational", Exiv2::Value::create(Exiv2::unsignedRational), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A rational is written as numerator and denominator, so a bare "6" would not do for it.
    c.value->read(c.value->typeId() == Exiv2::unsignedRational ? "6/1" : "6");
    stdfs::path original = at(std::string("t") + std::to_string(&c - cases) + ".jpg");
    test::write_text(original, jpeg_bytes(marked(64, 48)));
    set_orientation(original, *c.value);
    EXPECT_EQ(orientation_of(original.string()), c.read_back);
  }
  // A file that is absent or no picture gives the neutral 1 instead of an error, so callers need
  // no special case.
  EXPECT_EQ(orientation_of(at("missing.jpg").string()), 1);
  test::write_text(at("junk.jpg"), "not a picture");
  EXPECT_EQ(orientation_of(at("junk.jpg").string()), 1);
}

// ---- Originals libvips cannot read: embedded JPEGs and placeholders --------

TEST_F(ImageVariants, RawLikeFileUsesItsEmbeddedJpegAndItsOwnOrientation) {
  // The embedded JPEG says 3; only the container's 6 counts.
  stdfs::path inner = at("inner.jpg");
  test::write_text(inner, jpeg_bytes(marked(80, 60)));
  set_orientation(inner, 3);
  stdfs::path original = at("IMG_0001.nef");
  // The container's tag comes first, then the whole JPEG, then padding that stays part of the
  // JPEG's region and must not disturb its decoding.
  test::write_text(original, test::tiff_container(6) + test::slurp(inner) + std::string(300, '\0'));
  EXPECT_EQ(orientation_of(original.string()), 6);

  VariantOutcome outcome = generate(original);
  ASSERT_EQ(outcome.kind, VariantOutcome::kMade) << outcome.text;
  VImage out = VImage::new_from_file(preview().c_str());
  ASSERT_EQ((PixelSize{out.width(), out.height()}), (PixelSize{60, 80}));
  // The size alone could not tell whether the inner tag was applied as well, since a half turn
  // keeps the sides. The colours can: with both turns red would end up at the bottom left.
  EXPECT_STREQ(colour_name(out.getpoint(out.width() - 5, 4)), "red");
  EXPECT_STREQ(colour_name(out.getpoint(out.width() - 5, out.height() - 5)), "green");
}

TEST_F(ImageVariants, EmbeddedCandidatesLongestRegionFirst) {
  using namespace std::string_literals;
  // The two pictures differ in size and are too small to be scaled, so the size of the output
  // tells which candidate was used.
  std::string small = jpeg_bytes(solid(32, 24, kRed));
  std::string large = jpeg_bytes(solid(48, 40, kGreen));
  // An end-of-image marker inside a comment cuts the first candidate short.
  std::string commented = large.substr(0, 2) + "\xFF\xFE\x00\x06x\xFF\xD9y"s + large.substr(2);
  // Has a start and an end marker but no picture between them. The 4000 extra bytes make its
  // region the longest, so it is tried first and has to fail before the small one gets its turn.
  std::string broken = "\xFF\xD8\xFF\xE0\x00\x10JFIF garbage \xFF\xD9"s + std::string(4000, 'g');
  // Trailing bytes after an end-of-image marker stay in the region.
  auto padded = [](std::string bytes, std::size_t length) {
    // The string must not be longer than the wanted length, or the unsigned subtraction wraps.
    return bytes + std::string(length - bytes.size(), 'z');
  };
  // Ten bytes over the larger picture, so both get padding and their regions tie exactly, leaving
  // file order to decide.
  const std::size_t even = std::max(small.size(), large.size()) + 10;
  struct Case {
    const char* label;
    std::string bytes;
    PixelSize want;
  };
  // In the case with a later end marker, the first candidate stops inside the comment and cannot
  // be decoded. The search then has to try the next end in the same region rather than move on to
  // the small picture.
  const Case cases[] = {
      // Both decode; the second region is longer and wins.
      {"longest first", small + large + std::string(3000, 'z'), {48, 40}},
      {"same length keeps file order", padded(small, even) + padded(large, even), {32, 24}},
      {"same length, other order", padded(large, even) + padded(small, even), {48, 40}},
      {"longest undecodable, next tried", small + broken, {32, 24}},
      {"later end marker of a region", small + commented + std::string(500, 'z'), {48, 40}},
      {"junk before the first marker", std::string(5000, 'j') + small, {32, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No loader belongs to .xyz, so each case goes to the embedded search. The same file is
    // overwritten every time.
    stdfs::path original = at("DSC.xyz");
    test::write_text(original, c.bytes);
    VariantOutcome outcome = generate(original);
    ASSERT_EQ(outcome.kind, VariantOutcome::kMade) << outcome.text;
    EXPECT_EQ(size_of(preview()), c.want);
    EXPECT_EQ(size_of(thumb()), c.want);
  }
}

TEST_F(ImageVariants, PlaceholdersWhenNothingDecodes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the original is missing
    std::string reason;                // empty: any libvips text
  };
  // An original with a loader reports why reading failed. One without a loader reports an
  // unsupported format and its file name, even if it holds a marker whose JPEG turned out to be
  // broken.
  const Case cases[] = {
      {"missing.jpg", std::nullopt, fs::os_error_text(ENOENT)},
      {"fake.jpg", "xx\xFF\xD8\xFF\xE0\x00\x10 not a jpeg \xFF\xD9 tail"s, ""},
      {"no-marker.cr3", "nothing to see here"s, "不支持的图片格式: no-marker.cr3"},
      {"no-extension", "\xFF\xD8\xFF junk \xFF\xD9"s, "不支持的图片格式: no-extension"},
      {"huge.png", png_header_only(20000, 10000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path original = at(c.name);
    if (c.bytes) test::write_text(original, *c.bytes);
    VariantOutcome outcome = generate(original);
    ASSERT_EQ(outcome.kind, VariantOutcome::kPlaceholders) << outcome.text;
    if (c.reason.empty()) {
      EXPECT_FALSE(outcome.text.empty());
    } else {
      EXPECT_EQ(outcome.text, c.reason);
    }
    // Placeholders are squares with the side of each limit, whatever the shape of the original.
    for (const auto& [path, side] : {std::pair{preview(), 1920}, std::pair{thumb(), 512}}) {
      VImage out = VImage::new_from_file(path.c_str());
      EXPECT_EQ((PixelSize{out.width(), out.height()}), (PixelSize{side, side}));
      EXPECT_EQ(out.bands(), 3);
      // Two opposite corners and a point off the centre stand for the whole area, which should be
      // one dark grey; the tolerance of 2 allows for JPEG rounding.
      for (auto [x, y] : {std::pair{0, 0}, std::pair{side / 2, side / 3}, std::pair{side - 1, side - 1}}) {
        for (double v : out.getpoint(x, y)) EXPECT_NEAR(v, 60, 2);
      }
    }
  }
  // 20000 x 10000 x 3 is 600,000,000 bytes, over the limit of 536,870,912. The header is enough to
  // refuse it, so the message names the limit and not the absent pixel data.
  auto huge = generate(at("huge.png"));
  EXPECT_NE(huge.text.find("512 MiB"), std::string::npos) << huge.text;
}

TEST_F(ImageVariants, EachFailingTaskReportsItsOwnDecodeError) {
  // Two originals that libvips fails on in words of its own, each naming its
  // loader; tasks failing side by side share libvips' one error buffer.
  std::string jpeg = jpeg_bytes(solid(512, 512, kRed));
  VipsBlob* blob = solid(512, 512, kGreen).pngsave_buffer();
  std::size_t png_size = 0;
  const auto* png_data = static_cast<const char*>(vips_blob_get(blob, &png_size));
  std::string png(png_data, png_size);
  vips_area_unref(VIPS_AREA(blob));
  // Half the bytes keep the header at the front but lose the end of the data, so each file is
  // recognised and then fails while being read.
  test::write_text(at("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
  test::write_text(at("cut.png"), png.substr(0, png.size() / 2));
  // Each thread writes to the reasons of its own side only, so no lock is needed, and the main
  // thread reads them after the join.
  struct Side {
    std::string path;
    const char* own;    // in every reason of this side
    const char* other;  // in none
    std::vector<std::string> reasons;
  };
  Side sides[] = {{at("cut.jpg").string(), "jpeg", "png", {}}, {at("cut.png").string(), "png", "jpeg", {}}};
  std::vector<std::thread> threads;
  for (auto& side : sides) {
    threads.emplace_back([&side] {
      // Many rounds make it likely that failures on the two sides overlap, which a single call
      // each would hardly show.
      for (int i = 0; i < 200; ++i) {
        auto decoded = decode_original(side.path, 1);
        // "decoded" contains neither loader name, so an unexpected success fails the check for the
        // side's own name.
        side.reasons.push_back(decoded ? "decoded" : decoded.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& side : sides) {
    SCOPED_TRACE(side.path);
    for (const auto& reason : side.reasons) {
      std::string lower = reason;
      // The parameter is unsigned because tolower is undefined for negative values, which a plain
      // char can have in non-ASCII text.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      ASSERT_NE(lower.find(side.own), std::string::npos) << reason;
      ASSERT_EQ(lower.find(side.other), std::string::npos) << reason;
    }
  }
}

TEST_F(ImageVariants, TasksRunSideBySide) {
  // Each task a different path through the code: plain, turned, embedded, placeholder.
  struct Task {
    std::string original;
    PixelSize preview;
    VariantOutcome::Kind kind;
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    // Every fourth file gets an extension without a loader, which sends it to the embedded search.
    stdfs::path original = at("par" + std::to_string(i) + (i % 4 == 2 ? ".xyz" : ".jpg"));
    switch (i % 4) {
      case 0:
        solid(2400, 1200, kRed).write_to_file(original.c_str());
        tasks.push_back({original.string(), {1920, 960}, VariantOutcome::kMade});
        break;
      case 1:
        solid(2400, 1200, kGreen).write_to_file(original.c_str());
        set_orientation(original, 8);
        // Turned by 8, 2400x1200 becomes 1200x2400 and is then reduced to 960x1920.
        tasks.push_back({original.string(), {960, 1920}, VariantOutcome::kMade});
        break;
      case 2:
        test::write_text(original, test::tiff_container(1) + jpeg_bytes(solid(300, 200, kBlue)));
        tasks.push_back({original.string(), {300, 200}, VariantOutcome::kMade});
        break;
      default:
        test::write_text(original, "\xFF\xD8\xFF broken");
        tasks.push_back({original.string(), {1920, 1920}, VariantOutcome::kPlaceholders});
    }
  }
  // Sized before the threads start, so each one writes to its own element and the vector does not
  // move under them.
  std::vector<VariantOutcome> outcomes(tasks.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The vectors may be
    // captured by reference since they outlive the join.
    threads.emplace_back([&, i] {
      // The folder "par" does not exist yet, so several tasks may try to create it at the same
      // moment and all must succeed.
      outcomes[i] = generate_variants(tasks[i].original, at("par/p" + std::to_string(i)).string(),
                                      at("par/t" + std::to_string(i)).string(), 85, 80);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i].original);
    EXPECT_EQ(outcomes[i].kind, tasks[i].kind) << outcomes[i].text;
    EXPECT_EQ(size_of(at("par/p" + std::to_string(i))), tasks[i].preview);
  }
}

// ---- Writing ----------------------------------------------------------------

TEST_F(ImageVariants, FolderThatCannotBeMadeFailsBeforeTheThumbnail) {
  stdfs::path original = at("a.jpg");
  solid(100, 80, kRed).write_to_file(original.c_str());
  // A regular file at this path makes creating a folder beneath it fail whatever rights the user
  // running the tests has.
  test::write_text(at("blocker"), "a file where a folder should be");
  struct Case {
    const char* label;
    std::string original, preview, thumb;
  };
  // Each thumbnail has a folder that could be made, so its absence shows that work stopped at the
  // preview. The second original is missing, to take the placeholder route to the same error.
  const Case cases[] = {
      {"decoded", original.string(), at("blocker/p/p.jpg").string(), at("t1/t.jpg").string()},
      {"placeholders", at("gone.jpg").string(), at("blocker/p/p.jpg").string(),
       at("t2/t.jpg").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VariantOutcome outcome = generate_variants(c.original, c.preview, c.thumb, 80, 80);
    EXPECT_EQ(outcome.kind, VariantOutcome::kFailed);
    // rfind with position 0 tests for a prefix; the system's own error text follows it and is left
    // open.
    EXPECT_EQ(outcome.text.rfind("创建图片目录失败: ", 0), 0u) << outcome.text;
    EXPECT_FALSE(stdfs::exists(c.thumb));
  }
  // Here the preview is written first and stays in place when the thumbnail fails, so a failed
  // outcome does not mean that no file was made.
  VariantOutcome thumb_fails =
      generate_variants(original.string(), preview(), at("blocker/t.jpg").string(), 80, 80);
  EXPECT_EQ(thumb_fails.kind, VariantOutcome::kFailed);
  EXPECT_EQ(thumb_fails.text.rfind("创建图片目录失败: ", 0), 0u) << thumb_fails.text;
  EXPECT_TRUE(stdfs::exists(preview()));
}

TEST_F(ImageVariants, QualityIsClamped) {
  // Noise compresses badly, so the file size follows the quality closely; a flat picture would
  // come out small at any setting.
  VImage noise = VImage::gaussnoise(256, 256, VImage::option()->set("sigma", 60.0))
                     .bandjoin({VImage::gaussnoise(256, 256), VImage::gaussnoise(256, 256)})
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  std::uintmax_t sizes[3] = {};
  // 0 must still give a readable JPEG, and 255 lies above JPEG's scale and has to act like 100.
  // The equal sizes at the end show the latter.
  const std::uint8_t qualities[3] = {0, 100, 255};
  for (int i = 0; i < 3; ++i) {
    // The 8-bit number is promoted to int, so the name holds its digits, as in q255.jpg, and not a
    // character.
    std::string target = at("q" + std::to_string(qualities[i]) + ".jpg").string();
    auto written = write_jpeg_variant(noise, target, qualities[i]);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(size_of(target), (PixelSize{256, 256}));
    sizes[i] = stdfs::file_size(target);
  }
  EXPECT_LT(sizes[0] * 4, sizes[1]);
  EXPECT_EQ(sizes[1], sizes[2]);
}

TEST_F(ImageVariants, AnyPictureBecomesThreeBandEightBitJpeg) {
  VImage grey = VImage::black(40, 30).new_from_image(200.0).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // The added band is a fully opaque alpha, so dropping or flattening it must leave the red as it
  // was.
  VImage rgba = solid(40, 30, kRed).bandjoin(255.0);
  // 255 x 257 is 65535, so full 8-bit green becomes full 16-bit green. linear yields floating
  // point, hence the second cast.
  VImage rgb16 = solid(40, 30, kGreen).cast(VIPS_FORMAT_USHORT).linear(257.0, 0.0)
                     .cast(VIPS_FORMAT_USHORT)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  struct Case {
    const char* label;
    VImage picture;
    std::vector<double> colour;
  };
  const Case cases[] = {
      {"grey", grey, {200, 200, 200}},
      {"rgba", rgba, kRed},
      {"rgb16", rgb16, kGreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string target = at(std::string(c.label) + ".jpg").string();
    auto written = write_jpeg_variant(c.picture, target, 90);
    ASSERT_TRUE(written) << written.error();
    VImage out = VImage::new_from_file(target.c_str());
    EXPECT_EQ(out.bands(), 3);
    EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    // The middle of the 40x30 picture, away from the edges. The 16-bit case would fail here if its
    // values were clipped or cut instead of scaled down.
    auto p = out.getpoint(20, 15);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.colour[i], 6);
  }
}

TEST_F(ImageVariants, WritesThroughATemporaryFileAndLeavesNoneBehind) {
  VImage picture = solid(20, 10, kBlue);
  for (const char* name : {"IMG_0001.jpg", "noext"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    std::vector<std::string> opened;
    // The hook sees each file operation by name; returning 0 lets it go ahead, and another value
    // makes it fail with that errno. This one just records which paths are opened.
    fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& path) {
      if (op == "open") opened.push_back(path.string());
      return 0;
    });
    // The folder "v" is not there yet, so the write has to create it as well.
    stdfs::path target = dir.path() / "v" / name;
    auto written = write_jpeg_variant(picture, target.string(), 80);
    // Cleared before the checks, because an ASSERT would leave the function while the hook still
    // refers to the local vector.
    fs::testing::set_fault_hook(nullptr);
    ASSERT_TRUE(written) << written.error();
    // A single open, and of the temporary path: the target comes into being by rename, so a reader
    // cannot find it half written.
    ASSERT_EQ(opened.size(), 1u);
    std::string prefix = (dir.path() / "v" / stdfs::path(name).stem()).string() + ".tmp-";
    ASSERT_EQ(opened[0].rfind(prefix, 0), 0u) << opened[0];
    EXPECT_TRUE(looks_like_uuid_v4(opened[0].substr(prefix.size()))) << opened[0];
    EXPECT_EQ(files_in(dir.path() / "v"), std::vector<std::string>{name});
  }

  struct Fault {
    const char* operation;
    int err;
    std::string message;
  };
  // One fault for each stage: opening, filling and renaming the temporary file. Errors from
  // opening and renaming carry a prefix naming the step, while a write error is passed on as the
  // bare system text.
  const Fault faults[] = {
      {"open", EACCES, "写入图片失败: " + fs::os_error_text(EACCES)},
      {"write", EIO, fs::os_error_text(EIO)},
      {"rename", EXDEV, "替换图片失败: " + fs::os_error_text(EXDEV)},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.operation);
    test::TempDir dir;
    fs::testing::set_fault_hook([&](std::string_view op, const fs::Path&) {
      return op == f.operation ? f.err : 0;
    });
    auto written = write_jpeg_variant(picture, (dir.path() / "t.jpg").string(), 80);
    fs::testing::set_fault_hook(nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), f.message);
    // Whichever step fails, the folder must end up empty, so a temporary file that was already
    // created has to be removed.
    EXPECT_TRUE(files_in(dir.path()).empty());
  }

  // A failed replacement keeps the former variant.
  test::TempDir dir;
  stdfs::path target = dir.path() / "t.jpg";
  test::write_text(target, "former");
  // Only the last step fails here: the new picture has been written in full, and the old file must
  // still survive.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) {
    return op == "rename" ? EIO : 0;
  });
  EXPECT_FALSE(write_jpeg_variant(picture, target.string(), 80));
  fs::testing::set_fault_hook(nullptr);
  EXPECT_EQ(test::slurp(target), "former");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"t.jpg"});
}

}  // namespace
}  // namespace ruk
