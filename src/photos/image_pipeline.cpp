#include "photos/image_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "photos/image_policy.hpp"

namespace ruk {

using vips::VImage;

namespace {

std::string trimmed_or(std::string text, std::string_view fallback) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? std::string(fallback) : text;
}

// libvips keeps one error buffer for the whole process: every failing call
// of every thread appends its text there, and nothing tells whose text is
// whose, so two tasks failing side by side would log each other's message.
// Steps run side by side under the shared side of this gate; a step whose
// failure text is wanted runs again alone under the exclusive side, with the
// buffer cleared before it and read and cleared after it. Only failures wait
// for each other. Waiting failures go first, so a steady stream of steps
// never keeps one waiting.
class ErrorGate {
 public:
  void lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !alone_ && waiting_ == 0; });
    ++sharing_;
  }
  void unlock_shared() {
    std::lock_guard lock(mutex_);
    if (--sharing_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !alone_ && sharing_ == 0; });
    --waiting_;
    alone_ = true;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    alone_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sharing_ = 0;
  int waiting_ = 0;
  bool alone_ = false;
};

ErrorGate& error_gate() {
  static ErrorGate gate;
  return gate;
}

// The buffer's text, read and cleared in one step under libvips' own lock.
// Some loaders report only through warnings and leave it empty, hence the
// fallback.
std::string take_vips_error(std::string_view fallback) {
  char* text = vips_error_buffer_copy();
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return trimmed_or(std::move(out), fallback);
}

// Runs a libvips step, a callable that gives a Result and throws VError when
// libvips fails; such a failure is answered with the step's own text.
template <class Step>
auto vips_step(Step&& step, std::string_view fallback) -> std::invoke_result_t<Step&> {
  {
    std::shared_lock lock(error_gate());
    try {
      return step();
    } catch (const vips::VError&) {
      // Its text may be mixed with another task's: the step runs again alone.
    }
  }
  std::unique_lock lock(error_gate());
  vips_error_clear();
  try {
    return step();
  } catch (const vips::VError&) {
    return fail(take_vips_error(fallback));
  }
}

constexpr std::string_view kUndecodable = "图片无法解码";
constexpr std::string_view kFailed = "图片处理失败";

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

// A stretch of an open file that libvips reads as a source of its own, so
// that a JPEG embedded in an original is decoded where it lies. The stretch
// keeps its own descriptor for as long as libvips keeps the source.
struct FileStretch {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t position = 0;
};

gint64 read_stretch(VipsSourceCustom*, void* buffer, gint64 length, void* user) {
  auto* s = static_cast<FileStretch*>(user);
  std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), s->length - s->position);
  while (true) {
    ssize_t n = ::pread(s->fd, buffer, want, static_cast<off_t>(s->offset + s->position));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) s->position += static_cast<std::uint64_t>(n);
    return n;
  }
}

gint64 seek_stretch(VipsSourceCustom*, gint64 offset, int whence, void* user) {
  auto* s = static_cast<FileStretch*>(user);
  gint64 base = whence == SEEK_SET ? 0
                : whence == SEEK_CUR ? static_cast<gint64>(s->position)
                : whence == SEEK_END ? static_cast<gint64>(s->length)
                                     : -1;
  if (base < 0 || base + offset < 0) return -1;
  s->position = std::min<std::uint64_t>(static_cast<std::uint64_t>(base + offset), s->length);
  return static_cast<gint64>(s->position);
}

vips::VSource stretch_source(int fd, std::uint64_t offset, std::uint64_t length) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw vips::VError(fs::os_error_text(errno));
  VipsSourceCustom* custom = vips_source_custom_new();
  auto* stretch = new FileStretch{own, offset, length};
  g_object_set_data_full(G_OBJECT(custom), "ruk-file-stretch", stretch, [](gpointer p) {
    auto* s = static_cast<FileStretch*>(p);
    ::close(s->fd);
    delete s;
  });
  g_signal_connect(custom, "read", G_CALLBACK(read_stretch), stretch);
  g_signal_connect(custom, "seek", G_CALLBACK(seek_stretch), stretch);
  return vips::VSource(VIPS_SOURCE(custom));
}

VImage load_stretch(int fd, std::uint64_t offset, std::uint64_t length, int shrink) {
  VImage out;
  // The loader is named: a candidate begins with FF D8 FF, so it is a JPEG
  // or nothing, and no other loader is ever asked to guess.
  VImage::call("jpegload_source", load_options(shrink)
                                      ->set("source", stretch_source(fd, offset, length))
                                      ->set("out", &out));
  return out;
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
      return fmt::format("图片库初始化失败: {}", take_vips_error("libvips 无法启动"));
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

namespace {

// The first bytes of a file, fewer for a shorter one.
Result<std::string> head_of(int fd) {
  std::string head(kSignatureBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// The header, the size check and the pixels of a picture that `load` opens
// (shrunk by the factor it is given); JPEG shrinks on load as far as the
// preview allows.
template <class Load>
Result<DecodedPicture> decode_with(Load&& load, bool jpeg, int orientation) {
  VImage header = load(1);
  if (auto fits = check_decode_limit(header); !fits) return fail(fits.error());
  PixelSize full{header.width(), header.height()};
  int shrink = jpeg ? jpeg_shrink_for(full.width, full.height, orientation) : 1;
  if (shrink > 1) header = load(shrink);
  return DecodedPicture{header.copy_memory(), full};
}

}  // namespace

Result<DecodedPicture> decode_original(const std::string& path, int orientation) {
  // libvips words a missing file its own way; the system's text tells the
  // photographer more.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fs::os_error_text(errno));
  auto head = head_of(fd);
  ::close(fd);
  if (!head) return fail(head.error());

  const std::string name = std::filesystem::path(path).filename().string();
  std::string_view loader = loader_for_path(path);
  if (loader.empty()) return fail(fmt::format("不支持的图片格式: {}", name));
  if (!signature_matches(loader, *head)) return fail(fmt::format("图片内容与扩展名不符: {}", name));
  std::string loader_name(loader);
  if (vips_type_find("VipsOperation", loader_name.c_str()) == 0) {
    return fail(fmt::format("没有可用的图片解码器: {}", loader_name));
  }
  std::string source = path;
  if (loader == "magickload") {
    if (!image_policy_in_force()) return fail("ImageMagick 安全策略未生效，不解码 BMP 图片");
    // With the format named, ImageMagick does not guess it from the content
    // again; made absolute, the path cannot begin with "@" (a list of files).
    std::error_code ec;
    source = "BMP:" + std::filesystem::absolute(path, ec).string();
  }
  return vips_step(
      [&] {
        return decode_with([&](int shrink) { return load_file(loader_name.c_str(), source, shrink); },
                           loader == "jpegload", orientation);
      },
      kUndecodable);
}

Result<DecodedPicture> decode_embedded_jpeg(const std::string& path, int orientation) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fs::os_error_text(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  constexpr std::size_t kPiece = 1024 * 1024;
  std::string buffer(kPiece, '\0');
  // Reads [offset, offset + length) in pieces; false when a read fails.
  auto read_pieces = [&](std::uint64_t offset, std::uint64_t length, auto&& take) {
    for (std::uint64_t done = 0; done < length;) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
      ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return true;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  };

  JpegRegionSearch search(kMaxEmbeddedRegions);
  if (!read_pieces(0, std::numeric_limits<std::uint64_t>::max(), [&](std::string_view piece) {
        search.feed(piece);
        return true;
      })) {
    return fail(fs::os_error_text(errno));
  }
  std::vector<ByteSpan> regions = search.finish();
  if (regions.empty()) return fail("文件中没有内嵌的 JPEG");

  for (const ByteSpan& span : regions) {
    MarkerSearch ends("\xFF\xD9");
    std::size_t tried = 0;
    std::optional<DecodedPicture> picture;
    read_pieces(span.offset, span.length, [&](std::string_view piece) {
      return ends.feed(piece, [&](std::uint64_t end) {
        // Candidates fail by the hundred and their texts are not wanted.
        std::shared_lock lock(error_gate());
        try {
          auto decoded = decode_with(
              [&](int shrink) { return load_stretch(fd, span.offset, end + 2, shrink); }, true,
              orientation);
          if (decoded) picture = std::move(*decoded);
        } catch (const vips::VError&) {
        }
        return !picture && ++tried < kMaxCandidatesPerRegion;
      });
    });
    if (picture) return std::move(*picture);
  }
  return fail("文件中内嵌的 JPEG 都无法解码");
}

Result<VImage> apply_orientation(const VImage& picture, int orientation) {
  return vips_step(
      [&]() -> Result<VImage> {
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
      },
      kFailed);
}

Result<VImage> resize_exact(const VImage& picture, PixelSize size) {
  if (picture.width() == size.width && picture.height() == size.height) return picture;
  return vips_step(
      [&]() -> Result<VImage> {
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
      },
      kFailed);
}

VImage placeholder_picture(int side) {
  return VImage::black(side, side, VImage::option()->set("bands", 3))
      .new_from_image({60.0, 60.0, 60.0})
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VoidResult write_jpeg_variant(const VImage& picture, const std::string& target,
                              std::uint8_t quality, const VariantFolderOpener& open_folder) {
  fs::Path target_path(target);
  const fs::Path parent = target_path.has_parent_path() ? target_path.parent_path() : fs::Path(".");
  auto folder = open_folder ? open_folder(parent) : fs::Folder::open_or_create(parent);
  if (!folder) return fail(fmt::format("创建图片目录失败: {}", folder.error()));

  auto rgb = vips_step([&]() -> Result<VImage> { return to_srgb8(picture); }, kFailed);
  if (!rgb) return fail(rgb.error());

  fs::AtomicFileOptions options;
  options.temp_name = fs::Path(variant_temp_path(target, new_uuid_v4())).filename();
  auto file = fs::AtomicFile::create_in(*folder, target_path.filename().string(), options);
  if (!file) return fail(fmt::format("写入图片失败: {}", file.error()));

  // The resampling runs inside the encoder: libvips pipelines are lazy.
  using Encoded = std::unique_ptr<VipsBlob, BlobRelease>;
  auto encoded = vips_step(
      [&]() -> Result<Encoded> {
        return Encoded(rgb->jpegsave_buffer(VImage::option()
                                                ->set("Q", std::clamp<int>(quality, 1, 100))
                                                ->set("strip", true)
                                                ->set("interlace", false)
                                                ->set("optimize_coding", false)));
      },
      kFailed);
  if (!encoded) return fail(encoded.error());

  std::size_t size = 0;
  const auto* data = static_cast<const char*>(vips_blob_get(encoded->get(), &size));
  if (auto written = file->write({data, size}); !written) return written;
  encoded->reset();
  // Unsynced, like the upload of the original it is made from.
  if (auto closed = file->close(fs::Sync::kNo); !closed) return closed;
  if (auto replaced = file->replace_target(fs::Sync::kNo); !replaced) {
    return fail(fmt::format("替换图片失败: {}", replaced.error()));
  }
  return {};
}

}  // namespace ruk
