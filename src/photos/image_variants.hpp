#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

struct VariantOutcome {
  enum Kind { kMade, kPlaceholders, kFailed } kind;
  // kPlaceholders: why the original could not be decoded; kFailed: the failure.
  std::string text;
};

// Makes the preview (fits 1920x1920) and the thumbnail (fits 512x512) of an
// original as JPEG files, decoding the original once. When neither the
// original nor a JPEG embedded in it decodes, both become grey placeholders.
// Blocking and CPU-heavy: call it on a blocking thread, under a permit.
VariantOutcome generate_variants(const std::string& original_path,
                                 const std::string& preview_path, const std::string& thumb_path,
                                 std::uint8_t preview_quality, std::uint8_t thumb_quality);

inline constexpr int kPreviewLimit = 1920;
inline constexpr int kThumbLimit = 512;
inline constexpr int kPlaceholderQuality = 70;
// Decoded pixel data allowed for one picture, judged from its header.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size that fits `limit` x `limit` keeping the proportions; a picture
// that already fits keeps its size. Never below 1x1.
PixelSize target_size(int width, int height, int limit);

// True when width x height x bands x bytes_per_band is over kMaxDecodedBytes.
bool exceeds_decode_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                          std::uint64_t bytes_per_band);

// The libvips loader for a file name, chosen from its extension alone
// (letter case ignored); empty for a name we do not decode.
std::string_view loader_for_path(std::string_view path);

// The JPEG shrink-on-load factor (1, 2, 4 or 8) for a stored picture of
// width x height: the largest that still leaves enough pixels for the
// preview once the picture is turned upright by `orientation`.
int jpeg_shrink_for(int width, int height, int orientation);

// EXIF orientation (1..8) of the primary image of a file; 1 when the file,
// its EXIF data or a usable tag value is missing.
int orientation_of(const std::string& path);

// Picture size after turning it upright by `orientation`.
PixelSize oriented_size(PixelSize stored, int orientation);

// Offsets of JPEG start markers (FF D8 FF), found without overlap.
std::vector<std::size_t> find_jpeg_starts(std::string_view bytes);

struct ByteSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Every span from one JPEG start marker to the next (the last to the end),
// longest first; spans of equal length keep their file order.
std::vector<ByteSpan> embedded_jpeg_regions(std::string_view bytes);

// Lengths of the first `max_count` prefixes of `region` that end with an
// end-of-image marker (FF D9), shortest first.
std::vector<std::size_t> jpeg_candidate_lengths(std::string_view region, std::size_t max_count);

inline constexpr std::size_t kMaxEmbeddedRegions = 16;
inline constexpr std::size_t kMaxCandidatesPerRegion = 16;

// Where a variant is written before it replaces `target`: the extension
// swapped for "tmp-<uuid>" (IMG_0001.jpg -> IMG_0001.tmp-<uuid>).
std::string variant_temp_path(const std::string& target, std::string_view uuid);

}  // namespace ruk
