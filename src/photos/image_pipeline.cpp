#include "photos/image_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"

namespace ruk {

using vips::VImage;

namespace {

std::string trimmed_or(std::string text, std::string_view fallback) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? std::string(fallback) : text;
}

// VError copies the libvips error buffer but leaves it filled, so the next
// failure would repeat this one's text. Some loaders report only through
// warnings and leave the buffer empty, hence the fallback.
std::string vips_error_text(const std::exception& e,
                            std::string_view fallback = "图片处理失败") {
  std::string text = e.what();
  vips_error_clear();
  return trimmed_or(std::move(text), fallback);
}

std::string vips_error_text(std::string_view fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  return trimmed_or(std::move(text), fallback);
}

constexpr std::string_view kUndecodable = "图片无法解码";

VoidResult check_decode_limit(const VImage& header) {
  if (exceeds_decode_limit(static_cast<std::uint64_t>(header.width()),
                           static_cast<std::uint64_t>(header.height()),
                           static_cast<std::uint64_t>(header.bands()),
                           vips_format_sizeof(header.format()))) {
    return fail(fmt::format("图片太大: {}x{} 像素，{} 个通道，解码后超过 512 MiB", header.width(),
                            header.height(), header.bands()));
  }
  return {};
}

// Loaders read only the header when called; pixels are decoded when first
// needed, so the size check runs before any pixel work. Sequential access
// lets the decoder stream straight into the one in-memory copy.
vips::VOption* load_options(int shrink) {
  auto* options = VImage::option()
                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                      // A cut-off picture would otherwise decode as grey
                      // below the cut and count as decoded.
                      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  if (shrink > 1) options->set("shrink", shrink);
  return options;
}

VImage load_file(const char* loader, const std::string& path, int shrink) {
  VImage out;
  VImage::call(loader, load_options(shrink)->set("filename", path.c_str())->set("out", &out));
  return out;
}

VImage load_bytes(std::string_view bytes, int shrink) {
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "", load_options(shrink));
}

// 8-bit sRGB, three bands: what a baseline JPEG variant holds.
VImage to_srgb8(VImage picture) {
  if (picture.interpretation() != VIPS_INTERPRETATION_sRGB &&
      vips_colourspace_issupported(picture.get_image())) {
    picture = picture.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (picture.bands() > 3) {
    picture = picture.extract_band(0, VImage::option()->set("n", 3));
  } else if (picture.bands() == 2) {
    picture = picture.extract_band(0);
  }
  if (picture.bands() == 1) picture = VImage::bandjoin({picture, picture, picture});
  if (picture.format() == VIPS_FORMAT_USHORT) {
    picture = picture.linear(1.0 / 256.0, 0.0);
  }
  if (picture.format() != VIPS_FORMAT_UCHAR) picture = picture.cast(VIPS_FORMAT_UCHAR);
  return picture.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

struct BlobRelease {
  void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

}  // namespace

VoidResult init_image_libraries() {
  static const std::string failure = [] {
    if (VIPS_INIT("ruk-photo-server") != 0) {
      return fmt::format("图片库初始化失败: {}", vips_error_text("libvips 无法启动"));
    }
    // Originals are seldom opened twice in a row; a cache would only hold
    // file descriptors and decoded tiles of a long-running server.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Parallelism comes from the image-work permits, one task per permit;
    // more threads per pipeline would only multiply buffers.
    vips_concurrency_set(1);
    // exiv2 asks for this once before any use from several threads.
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
    // A photo with odd metadata is common and not worth a line on stderr;
    // orientation falls back to upright.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    return std::string();
  }();
  if (!failure.empty()) return fail(failure);
  return {};
}

Result<DecodedPicture> decode_original(const std::string& path, int orientation) {
  // libvips words a missing file its own way; the system's text tells the
  // photographer more.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fs::os_error_text(errno));
  ::close(fd);

  std::string_view loader = loader_for_path(path);
  if (loader.empty()) {
    return fail(fmt::format("不支持的图片格式: {}", std::filesystem::path(path).filename().string()));
  }
  std::string loader_name(loader);
  if (vips_type_find("VipsOperation", loader_name.c_str()) == 0) {
    return fail(fmt::format("没有可用的图片解码器: {}", loader_name));
  }
  try {
    VImage header = load_file(loader_name.c_str(), path, 1);
    if (auto fits = check_decode_limit(header); !fits) return fail(fits.error());
    PixelSize full{header.width(), header.height()};
    int shrink = loader == "jpegload" ? jpeg_shrink_for(full.width, full.height, orientation) : 1;
    if (shrink > 1) header = load_file(loader_name.c_str(), path, shrink);
    return DecodedPicture{header.copy_memory(), full};
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e, kUndecodable));
  }
}

Result<DecodedPicture> decode_picture_bytes(std::string_view bytes, int orientation) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) return fail(vips_error_text(kUndecodable));
  try {
    VImage header = load_bytes(bytes, 1);
    if (auto fits = check_decode_limit(header); !fits) return fail(fits.error());
    PixelSize full{header.width(), header.height()};
    int shrink = std::string_view(loader) == "jpegload_buffer"
                     ? jpeg_shrink_for(full.width, full.height, orientation)
                     : 1;
    if (shrink > 1) header = load_bytes(bytes, shrink);
    return DecodedPicture{header.copy_memory(), full};
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e, kUndecodable));
  }
}

Result<DecodedPicture> decode_embedded_jpeg(std::string_view file_bytes, int orientation) {
  std::vector<ByteSpan> regions = embedded_jpeg_regions(file_bytes);
  if (regions.empty()) return fail("文件中没有内嵌的 JPEG");
  regions.resize(std::min(regions.size(), kMaxEmbeddedRegions));
  for (const ByteSpan& span : regions) {
    std::string_view region = file_bytes.substr(span.offset, span.length);
    for (std::size_t length : jpeg_candidate_lengths(region, kMaxCandidatesPerRegion)) {
      auto decoded = decode_picture_bytes(region.substr(0, length), orientation);
      if (decoded) return decoded;
    }
  }
  return fail("文件中内嵌的 JPEG 都无法解码");
}

Result<VImage> apply_orientation(const VImage& picture, int orientation) {
  try {
    switch (orientation) {
      case 2:
        return picture.flip(VIPS_DIRECTION_HORIZONTAL);
      case 3:
        return picture.rot(VIPS_ANGLE_D180);
      case 4:
        return picture.flip(VIPS_DIRECTION_VERTICAL);
      case 5:
        return picture.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D270);
      case 6:
        return picture.rot(VIPS_ANGLE_D90);
      case 7:
        return picture.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D90);
      case 8:
        return picture.rot(VIPS_ANGLE_D270);
      default:
        return picture;
    }
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }
}

Result<VImage> resize_exact(const VImage& picture, PixelSize size) {
  if (picture.width() == size.width && picture.height() == size.height) return picture;
  try {
    VImage resized = picture.resize(
        static_cast<double>(size.width) / picture.width(),
        VImage::option()
            ->set("vscale", static_cast<double>(size.height) / picture.height())
            ->set("kernel", VIPS_KERNEL_LINEAR));
    if (resized.width() != size.width || resized.height() != size.height) {
      return fail(fmt::format("缩放结果为 {}x{}，应为 {}x{}", resized.width(), resized.height(),
                              size.width, size.height));
    }
    return resized;
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }
}

VImage placeholder_picture(int side) {
  return VImage::black(side, side, VImage::option()->set("bands", 3))
      .new_from_image({60.0, 60.0, 60.0})
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VoidResult write_jpeg_variant(const VImage& picture, const std::string& target,
                              std::uint8_t quality) {
  fs::Path target_path(target);
  if (target_path.has_parent_path()) {
    if (auto made = fs::create_directories(target_path.parent_path()); !made) {
      return fail(fmt::format("创建图片目录失败: {}", made.error()));
    }
  }

  VImage rgb;
  try {
    rgb = to_srgb8(picture);
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }

  fs::AtomicFileOptions options;
  options.temp_name = fs::Path(variant_temp_path(target, new_uuid_v4())).filename();
  auto file = fs::AtomicFile::create(target_path, options);
  if (!file) return fail(fmt::format("写入图片失败: {}", file.error()));

  // The resampling runs inside the encoder: libvips pipelines are lazy.
  std::unique_ptr<VipsBlob, BlobRelease> encoded;
  try {
    encoded.reset(rgb.jpegsave_buffer(VImage::option()
                                          ->set("Q", std::clamp<int>(quality, 1, 100))
                                          ->set("strip", true)
                                          ->set("interlace", false)
                                          ->set("optimize_coding", false)));
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }

  std::size_t size = 0;
  const auto* data = static_cast<const char*>(vips_blob_get(encoded.get(), &size));
  if (auto written = file->write({data, size}); !written) return written;
  encoded.reset();
  // Unsynced, like the upload of the original it is made from.
  if (auto closed = file->close(fs::Sync::kNo); !closed) return closed;
  if (auto replaced = file->replace_target(fs::Sync::kNo); !replaced) {
    return fail(fmt::format("替换图片失败: {}", replaced.error()));
  }
  return {};
}

}  // namespace ruk
