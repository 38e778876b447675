#include "photos/image_variants.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text/utf8.hpp"
#include "photos/image_pipeline.hpp"

namespace ruk {

PixelSize target_size(int width, int height, int limit) {
  if (width <= limit && height <= limit) return {width, height};
  double ratio = std::min(static_cast<double>(limit) / width, static_cast<double>(limit) / height);
  auto scaled = [ratio](int side) {
    return static_cast<int>(std::max(1L, std::lround(side * ratio)));
  };
  return {scaled(width), scaled(height)};
}

bool exceeds_decode_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                          std::uint64_t bytes_per_band) {
  std::uint64_t total = 0;
  // A header may claim any size; an overflowing product is over the limit too.
  if (__builtin_mul_overflow(width, height, &total) ||
      __builtin_mul_overflow(total, bands, &total) ||
      __builtin_mul_overflow(total, bytes_per_band, &total)) {
    return true;
  }
  return total > kMaxDecodedBytes;
}

std::string_view loader_for_path(std::string_view path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() < 2) return {};
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"jpg", "jpegload"},  {"jpeg", "jpegload"},   {"jpe", "jpegload"},
      {"jfif", "jpegload"}, {"png", "pngload"},     {"tif", "tiffload"},
      {"tiff", "tiffload"}, {"webp", "webpload"},   {"gif", "gifload"},
      {"heic", "heifload"}, {"heif", "heifload"},   {"avif", "heifload"},
      {"exr", "openexrload"}, {"bmp", "magickload"},
  };
  for (const auto& [extension, loader] : table) {
    if (ext == extension) return loader;
  }
  return {};
}

PixelSize oriented_size(PixelSize stored, int orientation) {
  if (orientation >= 5 && orientation <= 8) return {stored.height, stored.width};
  return stored;
}

int jpeg_shrink_for(int width, int height, int orientation) {
  PixelSize upright = oriented_size({width, height}, orientation);
  PixelSize preview = target_size(upright.width, upright.height, kPreviewLimit);
  // A preview at full size must be an exact copy, and DCT scaling is not one.
  if (preview == upright) return 1;
  // Back to stored orientation, where the shrink applies.
  PixelSize need = oriented_size(preview, orientation);
  // libvips 8.14 sizes a shrunk JPEG by rounding down, and aborts the whole
  // process when that comes to zero; `need` is at least 1x1.
  auto scaled = [](int side, int shrink) { return side / shrink; };
  for (int shrink : {8, 4, 2}) {
    if (scaled(width, shrink) >= need.width && scaled(height, shrink) >= need.height) {
      return shrink;
    }
  }
  return 1;
}

bool signature_matches(std::string_view loader, std::string_view head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (loader == "jpegload") return starts("\xFF\xD8\xFF"sv);
  if (loader == "pngload") return starts("\x89PNG\r\n\x1A\n"sv);
  if (loader == "tiffload") {
    return starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv);
  }
  if (loader == "webpload") return starts("RIFF"sv) && starts("WEBP"sv, 8);
  if (loader == "gifload") return starts("GIF87a"sv) || starts("GIF89a"sv);
  // ISO base media files (HEIF, AVIF) open with the size of their "ftyp" box.
  if (loader == "heifload") return starts("ftyp"sv, 4);
  if (loader == "openexrload") return starts("\x76\x2F\x31\x01"sv);
  if (loader == "magickload") return starts("BM"sv);
  return false;
}

bool MarkerSearch::matches_at(std::size_t at, std::string_view piece) const {
  return std::memcmp(piece.data() + at, marker_.data(), marker_.size()) == 0;
}

std::vector<std::size_t> find_jpeg_starts(std::string_view bytes) {
  std::vector<std::size_t> starts;
  MarkerSearch("\xFF\xD8\xFF").feed(bytes, [&](std::uint64_t at) {
    starts.push_back(at);
    return true;
  });
  return starts;
}

void JpegRegionSearch::feed(std::string_view piece) {
  starts_.feed(piece, [&](std::uint64_t at) {
    if (open_) add({*open_, at - *open_});
    open_ = at;
    return true;
  });
  size_ += piece.size();
}

std::vector<ByteSpan> JpegRegionSearch::finish() {
  if (open_) add({*open_, size_ - *open_});
  open_.reset();
  return std::move(longest_);
}

void JpegRegionSearch::add(ByteSpan span) {
  // Spans arrive in file order, so one no longer than the shortest kept
  // would come after it and fall off: most spans of a file made of markers
  // cost this one comparison.
  if (longest_.size() == keep_ && (keep_ == 0 || span.length <= longest_.back().length)) return;
  // Raw files carry a small thumbnail and a large preview; the large one is
  // wanted even when it comes later in the file.
  auto at = std::upper_bound(longest_.begin(), longest_.end(), span,
                             [](const ByteSpan& a, const ByteSpan& b) { return a.length > b.length; });
  longest_.insert(at, span);
  if (longest_.size() > keep_) longest_.pop_back();
}

std::vector<ByteSpan> embedded_jpeg_regions(std::string_view bytes, std::size_t keep) {
  JpegRegionSearch search(keep);
  search.feed(bytes);
  return search.finish();
}

std::vector<std::size_t> jpeg_candidate_lengths(std::string_view region, std::size_t max_count) {
  std::vector<std::size_t> lengths;
  if (max_count == 0) return lengths;
  MarkerSearch("\xFF\xD9").feed(region, [&](std::uint64_t at) {
    lengths.push_back(at + 2);
    return lengths.size() < max_count;
  });
  return lengths;
}

std::string variant_temp_path(const std::string& target, std::string_view uuid) {
  constexpr std::size_t kNameMax = 255;
  std::filesystem::path path(target);
  const std::string suffix = ".tmp-" + std::string(uuid);
  std::string stem = path.stem().string();
  if (stem.size() + suffix.size() > kNameMax) {
    // Cut at a character boundary, so the name stays UTF-8.
    stem = std::string(text::cut_at_character(stem, kNameMax - suffix.size()));
  }
  return (path.parent_path() / (stem + suffix)).string();
}

bool is_variant_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kUuid = 36;
  if (name.size() < kMark.size() + kUuid) return false;
  std::string_view tail = name.substr(name.size() - kUuid - kMark.size());
  return tail.starts_with(kMark) && is_uuid_text(tail.substr(kMark.size()));
}

namespace {

// libvips keeps per-thread buffers; a blocking-pool thread may sit idle for
// hours after a task, so hand them back when the task ends.
struct ThreadBuffersRelease {
  ~ThreadBuffersRelease() { vips_thread_shutdown(); }
};

VariantOutcome write_placeholders(const std::string& preview_path, const std::string& thumb_path,
                                  std::string reason, const VariantFolderOpener& open_folder) {
  const std::pair<const std::string*, int> variants[] = {{&preview_path, kPreviewLimit},
                                                         {&thumb_path, kThumbLimit}};
  int done = 0;
  for (const auto& [path, side] : variants) {
    auto written =
        write_jpeg_variant(placeholder_picture(side), *path, kPlaceholderQuality, open_folder);
    if (!written) return {VariantOutcome::kFailed, written.error(), done};
    ++done;
  }
  return {VariantOutcome::kPlaceholders, std::move(reason), done};
}

VariantOutcome make_variants(const std::string& original_path, const std::string& preview_path,
                             const std::string& thumb_path, std::uint8_t preview_quality,
                             std::uint8_t thumb_quality, const VariantFolderOpener& open_folder) {
  // Read first because shrink-on-load must know which way the picture stands.
  int orientation = orientation_of(original_path);

  Result<DecodedPicture> decoded = decode_original(original_path, orientation);
  if (!decoded) {
    std::string reason = std::move(decoded.error());
    decoded = decode_embedded_jpeg(original_path, orientation);
    if (!decoded) return write_placeholders(preview_path, thumb_path, std::move(reason), open_folder);
  }

  auto upright = apply_orientation(decoded->pixels, orientation);
  if (!upright) return {VariantOutcome::kFailed, upright.error()};
  // The pixels may be shrunk on load; the variants' sizes come from the full size.
  PixelSize full = oriented_size(decoded->full, orientation);

  struct Variant {
    const std::string& path;
    int limit;
    std::uint8_t quality;
  };
  const Variant variants[] = {{preview_path, kPreviewLimit, preview_quality},
                              {thumb_path, kThumbLimit, thumb_quality}};
  int done = 0;
  for (const Variant& variant : variants) {
    auto picture = resize_exact(*upright, target_size(full.width, full.height, variant.limit));
    if (!picture) return {VariantOutcome::kFailed, picture.error(), done};
    auto written = write_jpeg_variant(*picture, variant.path, variant.quality, open_folder);
    if (!written) return {VariantOutcome::kFailed, written.error(), done};
    ++done;
  }
  return {VariantOutcome::kMade, {}, done};
}

}  // namespace

VariantOutcome generate_variants(const std::string& original_path,
                                 const std::string& preview_path, const std::string& thumb_path,
                                 std::uint8_t preview_quality, std::uint8_t thumb_quality,
                                 const VariantFolderOpener& open_folder) {
  if (auto ready = init_image_libraries(); !ready) {
    return {VariantOutcome::kFailed, ready.error()};
  }
  ThreadBuffersRelease release;
  try {
    return make_variants(original_path, preview_path, thumb_path, preview_quality, thumb_quality,
                         open_folder);
  } catch (const std::exception& e) {
    // Library calls are wrapped where they are made; this is the last guard
    // (allocation failure above all) before a blocking-pool thread.
    return {VariantOutcome::kFailed, e.what()};
  }
}

}  // namespace ruk
