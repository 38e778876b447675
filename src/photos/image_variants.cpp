#include "photos/image_variants.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/fs.hpp"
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

std::vector<std::size_t> find_jpeg_starts(std::string_view bytes) {
  std::vector<std::size_t> starts;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t pos = 0;
  while (bytes.size() - pos >= 3) {
    // Only offsets with three bytes left can start a marker.
    const void* hit = std::memchr(data + pos, 0xFF, bytes.size() - pos - 2);
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[pos + 1] == 0xD8 && data[pos + 2] == 0xFF) {
      starts.push_back(pos);
      pos += 3;
    } else {
      ++pos;
    }
  }
  return starts;
}

std::vector<ByteSpan> embedded_jpeg_regions(std::string_view bytes) {
  std::vector<std::size_t> starts = find_jpeg_starts(bytes);
  std::vector<ByteSpan> regions;
  regions.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    regions.push_back({starts[i], end - starts[i]});
  }
  // Raw files carry a small thumbnail and a large preview; the large one is
  // wanted even when it comes later in the file.
  std::stable_sort(regions.begin(), regions.end(),
                   [](const ByteSpan& a, const ByteSpan& b) { return a.length > b.length; });
  return regions;
}

std::vector<std::size_t> jpeg_candidate_lengths(std::string_view region, std::size_t max_count) {
  std::vector<std::size_t> lengths;
  const auto* data = reinterpret_cast<const unsigned char*>(region.data());
  std::size_t pos = 0;
  while (lengths.size() < max_count && region.size() - pos >= 2) {
    const void* hit = std::memchr(data + pos, 0xFF, region.size() - pos - 1);
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[pos + 1] == 0xD9) {
      lengths.push_back(pos + 2);
      pos += 2;
    } else {
      ++pos;
    }
  }
  return lengths;
}

std::string variant_temp_path(const std::string& target, std::string_view uuid) {
  std::filesystem::path temp(target);
  temp.replace_extension("tmp-" + std::string(uuid));
  return temp.string();
}

namespace {

// libvips keeps per-thread buffers; a blocking-pool thread may sit idle for
// hours after a task, so hand them back when the task ends.
struct ThreadBuffersRelease {
  ~ThreadBuffersRelease() { vips_thread_shutdown(); }
};

VariantOutcome write_placeholders(const std::string& preview_path, const std::string& thumb_path,
                                  std::string reason) {
  const std::pair<const std::string*, int> variants[] = {{&preview_path, kPreviewLimit},
                                                         {&thumb_path, kThumbLimit}};
  for (const auto& [path, side] : variants) {
    auto written = write_jpeg_variant(placeholder_picture(side), *path, kPlaceholderQuality);
    if (!written) return {VariantOutcome::kFailed, written.error()};
  }
  return {VariantOutcome::kPlaceholders, std::move(reason)};
}

VariantOutcome make_variants(const std::string& original_path, const std::string& preview_path,
                             const std::string& thumb_path, std::uint8_t preview_quality,
                             std::uint8_t thumb_quality) {
  // Read first because shrink-on-load must know which way the picture stands.
  int orientation = orientation_of(original_path);

  Result<DecodedPicture> decoded = decode_original(original_path, orientation);
  if (!decoded) {
    std::string reason = std::move(decoded.error());
    auto bytes = fs::read_file(original_path);
    if (!bytes) return write_placeholders(preview_path, thumb_path, std::move(reason));
    decoded = decode_embedded_jpeg(*bytes, orientation);
    if (!decoded) return write_placeholders(preview_path, thumb_path, std::move(reason));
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
  for (const Variant& variant : variants) {
    auto picture = resize_exact(*upright, target_size(full.width, full.height, variant.limit));
    if (!picture) return {VariantOutcome::kFailed, picture.error()};
    auto written = write_jpeg_variant(*picture, variant.path, variant.quality);
    if (!written) return {VariantOutcome::kFailed, written.error()};
  }
  return {VariantOutcome::kMade, {}};
}

}  // namespace

VariantOutcome generate_variants(const std::string& original_path,
                                 const std::string& preview_path, const std::string& thumb_path,
                                 std::uint8_t preview_quality, std::uint8_t thumb_quality) {
  if (auto ready = init_image_libraries(); !ready) {
    return {VariantOutcome::kFailed, ready.error()};
  }
  ThreadBuffersRelease release;
  try {
    return make_variants(original_path, preview_path, thumb_path, preview_quality,
                         thumb_quality);
  } catch (const std::exception& e) {
    // Library calls are wrapped where they are made; this is the last guard
    // (allocation failure above all) before a blocking-pool thread.
    return {VariantOutcome::kFailed, e.what()};
  }
}

}  // namespace ruk
