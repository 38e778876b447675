// The search for pictures inside an uploaded original: EXIF orientation,
// JPEG start and end markers, and decoding of the embedded JPEGs that raw
// files carry.
//
// Properties: no crash; the marker searches find exactly what a plain scan
// finds; regions are ordered longest first and cover the file from the first
// marker on, and fed in pieces the search keeps the longest of them;
// orientation is always 1..8; decoding ends in a picture or an error text.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "photos/image_pipeline.hpp"
#include "photos/image_variants.hpp"

namespace {

namespace stdfs = std::filesystem;

std::vector<std::size_t> plain_jpeg_starts(std::string_view b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 <= b.size();) {
    if (static_cast<unsigned char>(b[i]) == 0xFF && static_cast<unsigned char>(b[i + 1]) == 0xD8 &&
        static_cast<unsigned char>(b[i + 2]) == 0xFF) {
      out.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::size_t> plain_candidate_lengths(std::string_view b, std::size_t max_count) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 2 <= b.size() && out.size() < max_count;) {
    if (static_cast<unsigned char>(b[i]) == 0xFF && static_cast<unsigned char>(b[i + 1]) == 0xD9) {
      out.push_back(i + 2);
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

void check_searches(std::string_view bytes, std::uint8_t choice) {
  auto starts = ruk::find_jpeg_starts(bytes);
  RUK_FUZZ_CHECK(starts == plain_jpeg_starts(bytes));

  auto regions = ruk::embedded_jpeg_regions(bytes, SIZE_MAX);
  // Fed in pieces, as a file is read, the search keeps the longest few of
  // the same regions.
  const std::size_t piece = 1 + choice % 7;
  ruk::JpegRegionSearch pieces(ruk::kMaxEmbeddedRegions);
  for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.feed(bytes.substr(at, piece));
  auto longest = pieces.finish();
  RUK_FUZZ_CHECK(longest.size() == std::min(regions.size(), ruk::kMaxEmbeddedRegions));
  RUK_FUZZ_CHECK(std::equal(longest.begin(), longest.end(), regions.begin()));
  RUK_FUZZ_CHECK(regions.size() == starts.size());
  std::size_t covered = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    RUK_FUZZ_CHECK(r.offset <= bytes.size() && r.length <= bytes.size() - r.offset);
    RUK_FUZZ_CHECK(std::binary_search(starts.begin(), starts.end(), r.offset));
    covered += r.length;
    if (i > 0) {
      const auto& before = regions[i - 1];
      RUK_FUZZ_CHECK(before.length > r.length ||
                     (before.length == r.length && before.offset < r.offset));
    }
  }
  if (!starts.empty()) RUK_FUZZ_CHECK(covered == bytes.size() - starts.front());

  for (std::size_t max_count : {std::size_t{0}, std::size_t{1}, ruk::kMaxCandidatesPerRegion}) {
    auto lengths = ruk::jpeg_candidate_lengths(bytes, max_count);
    RUK_FUZZ_CHECK(lengths == plain_candidate_lengths(bytes, max_count));
  }
}

const stdfs::path& scratch_dir() {
  static const ruk::fuzz::ScratchFolder dir("ruk-fuzz-variants", /*prefer_memory=*/false);
  return dir.path();
}

stdfs::path write_original(std::string_view bytes, std::uint8_t choice) {
  static constexpr const char* kNames[] = {"photo.cr2", "photo.jpg", "photo.png", "photo.tif"};
  stdfs::path path = scratch_dir() / kNames[choice % 4];
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  RUK_FUZZ_CHECK(fd >= 0);
  RUK_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return path;
}

void check_orientation(const stdfs::path& path) {
  int orientation = ruk::orientation_of(path.string());
  RUK_FUZZ_CHECK(orientation >= 1 && orientation <= 8);
}

void check_decode(const stdfs::path& path, int orientation) {
  auto decoded = ruk::decode_embedded_jpeg(path.string(), orientation);
  if (!decoded) {
    RUK_FUZZ_CHECK(!decoded.error().empty());
    return;
  }
  RUK_FUZZ_CHECK(decoded->full.width > 0 && decoded->full.height > 0);
  RUK_FUZZ_CHECK(decoded->pixels.width() <= decoded->full.width);
  RUK_FUZZ_CHECK(decoded->pixels.height() <= decoded->full.height);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!ruk::init_image_libraries()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_searches(bytes, choice);
  stdfs::path original = write_original(bytes, choice);
  check_orientation(original);
  // libvips is slow on large pictures; what matters here is the search.
  if (bytes.size() <= 64 * 1024) check_decode(original, 1 + (choice >> 2) % 8);
  return 0;
}
