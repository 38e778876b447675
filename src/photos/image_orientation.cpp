#include <exception>
#include <memory>

#include <exiv2/exiv2.hpp>

#include "photos/image_pipeline.hpp"
#include "photos/image_variants.hpp"

namespace ruk {

int orientation_of(const std::string& path) {
  if (!init_image_libraries()) return 1;
  try {
    // A plain file reader: given a name, exiv2 would also fetch "http://..."
    // and read "-" from stdin.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
    if (image.get() == nullptr) return 1;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (tag == exif.end() || tag->count() == 0) return 1;
    switch (tag->typeId()) {
      case Exiv2::unsignedByte:
      case Exiv2::unsignedShort:
      case Exiv2::unsignedLong:
        break;
      default:
        return 1;
    }
    long value = tag->toLong(0);
    return value >= 2 && value <= 8 ? static_cast<int>(value) : 1;
  } catch (const std::exception&) {
    // Exiv2::AnyError derives from std::exception; an unreadable or unknown
    // file simply has no orientation.
    return 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace ruk
