#pragma once

// The libvips side of variant making, apart from image_variants.hpp so that
// callers of generate_variants do not compile against libvips.

#include <cstdint>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "core/result.hpp"
#include "photos/image_variants.hpp"

namespace ruk {

// Process-wide, once: libvips with its operation cache off and one worker
// per pipeline (variant tasks already run side by side under permits), and
// exiv2 made safe for use from several threads.
VoidResult init_image_libraries();

struct DecodedPicture {
  // Decoded into memory, possibly shrunk on load.
  vips::VImage pixels;
  // Stored size before any shrink-on-load: target sizes are computed from it.
  PixelSize full;
};

// Decodes an original with the loader its extension names, once its first
// bytes show the format that loader reads, shrinking JPEG on load as far as
// the preview allows for `orientation`. BMP goes to ImageMagick with the
// format named, and only while our policy is in force (image_policy.hpp).
Result<DecodedPicture> decode_original(const std::string& path, int orientation);

// The first JPEG embedded in a file that decodes, trying the longest regions
// first (see JpegRegionSearch and jpeg_candidate_lengths). The file is read
// in pieces and each candidate decoded from its place in the file, so no
// copy of the file is held in memory.
Result<DecodedPicture> decode_embedded_jpeg(const std::string& path, int orientation);

// Turns the picture upright for an EXIF orientation; 1 and unknown values
// leave it as it is.
Result<vips::VImage> apply_orientation(const vips::VImage& picture, int orientation);

// Resamples with the linear (triangle) kernel to exactly `size`; a picture
// already of that size is returned untouched.
Result<vips::VImage> resize_exact(const vips::VImage& picture, PixelSize size);

// The opaque grey square that stands in for a variant of an undecodable original.
vips::VImage placeholder_picture(int side);

// Writes the picture as a baseline 8-bit RGB JPEG without metadata, through a
// temporary file (variant_temp_path) renamed over the target. Quality 0
// counts as 1 and anything above 100 as 100.
// The folder is opened by `open_folder` (see generate_variants), and the
// files are made and renamed in it by name.
VoidResult write_jpeg_variant(const vips::VImage& picture, const std::string& target,
                              std::uint8_t quality, const VariantFolderOpener& open_folder = {});

}  // namespace ruk
