#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder.hpp"
#include "core/result.hpp"

namespace ruk {

struct VariantOutcome {
  enum Kind { kMade, kPlaceholders, kFailed } kind;
  // kPlaceholders: why the original could not be decoded; kFailed: the failure.
  std::string text;
  // How many of the two files, the preview first, were written from this
  // original (or as its placeholders): both unless the work failed.
  int written = 0;
};

// Opens the folder a variant file is written into, made where it is
// missing. Empty: the folder's path as it stands, links followed.
using VariantFolderOpener = std::function<Result<fs::Folder>(const std::filesystem::path& folder)>;

// Makes the preview (fits 1920x1920) and the thumbnail (fits 512x512) of an
// original as JPEG files, decoding the original once. When neither the
// original nor a JPEG embedded in it decodes, both become grey placeholders.
// Blocking and CPU-heavy: call it on a blocking thread, under a permit.
VariantOutcome generate_variants(const std::string& original_path,
                                 const std::string& preview_path, const std::string& thumb_path,
                                 std::uint8_t preview_quality, std::uint8_t thumb_quality,
                                 const VariantFolderOpener& open_folder = {});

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

// Whether a file's first bytes (kSignatureBytes of them, fewer for a shorter
// file) are of the format the loader reads. A file named for one format that
// holds another is given to no loader: ImageMagick, behind "magickload",
// would otherwise pick its coder from the content (an SVG that reads other
// files, say).
bool signature_matches(std::string_view loader, std::string_view head);
inline constexpr std::size_t kSignatureBytes = 12;

// Non-overlapping places of a marker that begins with 0xFF, in bytes fed in
// pieces of any size, so that a file is searched without being held in
// memory: after a hit the search resumes behind it.
class MarkerSearch {
 public:
  explicit MarkerSearch(std::string_view marker) : marker_(marker) {}

  // Calls found(offset) for each marker that ends in `piece`, offsets
  // counted from the first byte fed; found returns false to stop the search,
  // and then feed does too.
  template <class Found>
  bool feed(std::string_view piece, Found&& found);

 private:
  bool matches_at(std::size_t at, std::string_view piece) const;

  std::string_view marker_;
  std::uint64_t fed_ = 0;    // bytes fed before this piece
  std::uint64_t resume_ = 0;  // no marker starts before this offset
  // The last bytes fed that could still begin a marker.
  char carry_[3] = {};
  std::size_t carried_ = 0;
};

// Offsets of JPEG start markers (FF D8 FF), found without overlap.
std::vector<std::size_t> find_jpeg_starts(std::string_view bytes);

struct ByteSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

// The spans from one JPEG start marker to the next (the last to the end of
// the bytes), of which only the `keep` longest are kept while the bytes are
// fed: longest first, spans of equal length in file order. A file made of
// markers alone holds no more than `keep` spans at any time.
class JpegRegionSearch {
 public:
  explicit JpegRegionSearch(std::size_t keep) : keep_(keep) {}
  void feed(std::string_view piece);
  // After the last piece.
  std::vector<ByteSpan> finish();

 private:
  void add(ByteSpan span);

  std::size_t keep_;
  MarkerSearch starts_{"\xFF\xD8\xFF"};
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> open_;  // start of the span not yet ended
  std::vector<ByteSpan> longest_;
};

// The `keep` longest spans of bytes held in memory (see JpegRegionSearch).
std::vector<ByteSpan> embedded_jpeg_regions(std::string_view bytes, std::size_t keep);

// Lengths of the first `max_count` prefixes of `region` that end with an
// end-of-image marker (FF D9), shortest first.
std::vector<std::size_t> jpeg_candidate_lengths(std::string_view region, std::size_t max_count);

inline constexpr std::size_t kMaxEmbeddedRegions = 16;
inline constexpr std::size_t kMaxCandidatesPerRegion = 16;

// Where a variant is written before it replaces `target`: the extension
// swapped for "tmp-<uuid>" (IMG_0001.jpg -> IMG_0001.tmp-<uuid>), the stem
// cut at a character boundary where the name would pass the 255 bytes a
// file name may have.
std::string variant_temp_path(const std::string& target, std::string_view uuid);
// Whether a file name is one that variant_temp_path gives.
bool is_variant_temp_name(std::string_view name);

template <class Found>
bool MarkerSearch::feed(std::string_view piece, Found&& found) {
  const std::size_t m = marker_.size();
  // Markers that begin in the bytes carried over from earlier pieces.
  for (std::size_t i = 0; i < carried_; ++i) {
    std::uint64_t at = fed_ - carried_ + i;
    if (at < resume_ || carried_ - i + piece.size() < m) continue;
    bool hit = true;
    for (std::size_t k = 0; k < m && hit; ++k) {
      char c = i + k < carried_ ? carry_[i + k] : piece[i + k - carried_];
      hit = c == marker_[k];
    }
    if (!hit) continue;
    resume_ = at + m;
    if (!found(at)) return false;
  }
  // Markers wholly in this piece.
  const auto* data = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t pos = resume_ > fed_ ? static_cast<std::size_t>(resume_ - fed_) : 0;
  while (pos < piece.size() && piece.size() - pos >= m) {
    const void* hit = std::memchr(data + pos, 0xFF, piece.size() - pos - (m - 1));
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (matches_at(pos, piece)) {
      resume_ = fed_ + pos + m;
      if (!found(fed_ + pos)) return false;
      pos += m;
    } else {
      ++pos;
    }
  }
  // Keep the last m-1 bytes, which a marker ending in the next piece may
  // begin in.
  std::size_t keep = std::min(m - 1, carried_ + piece.size());
  char next[3] = {};
  for (std::size_t k = 0; k < keep; ++k) {
    std::size_t from = carried_ + piece.size() - keep + k;
    next[k] = from < carried_ ? carry_[from] : piece[from - carried_];
  }
  std::copy(next, next + keep, carry_);
  carried_ = keep;
  fed_ += piece.size();
  return true;
}

}  // namespace ruk
