/*
 * Picks a media type from a path's text alone; the file is never opened, so it need not exist and
 * its content has no say. content_type_for_path cuts the path down to its last extension, lowers
 * its case and looks it up in a fixed table. Whatever fails on the way ends in the same generic
 * binary type, so callers have no error to handle. The returned view points at a string literal
 * and stays valid for the whole run.
 */
#include "photos/content_type.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/text/utf8.hpp"

namespace ruk {

namespace {

// Extensions a studio's files carry, and the usual web and office types.
const std::unordered_map<std::string, std::string_view>& table() {
  // Built once, on the first call, and constant from then on, so threads can share it without a
  // lock. Keys must be lower case and without the dot, because the lookup uses exactly that form:
  // a key such as "JPG" would never be found. List each extension once, as the map keeps a single
  // entry per key.
  static const std::unordered_map<std::string, std::string_view> t = {
      // Pictures.
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"jfif", "image/jpeg"},
      {"png", "image/png"}, {"gif", "image/gif"}, {"bmp", "image/bmp"}, {"webp", "image/webp"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"heic", "image/heic"}, {"heif", "image/heif"},
      {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
      {"svgz", "image/svg+xml"}, {"psd", "image/vnd.adobe.photoshop"}, {"exr", "image/x-exr"},
      {"jp2", "image/jp2"}, {"jxl", "image/jxl"}, {"tga", "image/x-tga"}, {"pcx", "image/x-pcx"},
      {"ppm", "image/x-portable-pixmap"}, {"pgm", "image/x-portable-graymap"},
      {"pbm", "image/x-portable-bitmap"}, {"xcf", "image/x-xcf"},
      // Camera raw files.
      {"cr2", "image/x-canon-cr2"}, {"cr3", "image/x-canon-cr3"}, {"crw", "image/x-canon-crw"},
      {"nef", "image/x-nikon-nef"}, {"nrw", "image/x-nikon-nrw"}, {"arw", "image/x-sony-arw"},
      {"srf", "image/x-sony-srf"}, {"sr2", "image/x-sony-sr2"}, {"dng", "image/x-adobe-dng"},
      {"raf", "image/x-fuji-raf"}, {"orf", "image/x-olympus-orf"}, {"rw2", "image/x-panasonic-rw2"},
      {"pef", "image/x-pentax-pef"}, {"srw", "image/x-samsung-srw"}, {"x3f", "image/x-sigma-x3f"},
      {"3fr", "image/x-hasselblad-3fr"}, {"fff", "image/x-hasselblad-fff"},
      {"iiq", "image/x-phaseone-iiq"}, {"mos", "image/x-leaf-mos"}, {"mrw", "image/x-minolta-mrw"},
      {"kdc", "image/x-kodak-kdc"}, {"dcr", "image/x-kodak-dcr"}, {"erf", "image/x-epson-erf"},
      {"rwl", "image/x-leica-rwl"},
      // Video and sound.
      {"mp4", "video/mp4"}, {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"}, {"webm", "video/webm"},
      {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"wmv", "video/x-ms-wmv"},
      {"flv", "video/x-flv"}, {"3gp", "video/3gpp"}, {"mts", "video/mp2t"}, {"ts", "video/mp2t"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"aac", "audio/aac"}, {"m4a", "audio/mp4"},
      {"flac", "audio/flac"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"opus", "audio/opus"},
      {"wma", "audio/x-ms-wma"}, {"mid", "audio/midi"}, {"midi", "audio/midi"},
      // Documents and data.
      {"txt", "text/plain"}, {"text", "text/plain"}, {"log", "text/plain"}, {"csv", "text/csv"},
      {"htm", "text/html"}, {"html", "text/html"}, {"css", "text/css"}, {"xml", "text/xml"},
      {"md", "text/markdown"}, {"rtf", "application/rtf"}, {"js", "application/javascript"},
      {"mjs", "application/javascript"}, {"json", "application/json"},
      {"pdf", "application/pdf"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"epub", "application/epub+zip"}, {"ai", "application/postscript"},
      {"eps", "application/postscript"}, {"ps", "application/postscript"},
      // Archives and fonts.
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tgz", "application/x-gzip"},
      {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"}, {"bz2", "application/x-bzip2"}, {"xz", "application/x-xz"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"bin", "application/octet-stream"},
  };
  return t;
}

}  // namespace

// Only the last extension counts. "/a/IMG_1.CR2" becomes the name "IMG_1.CR2", its last dot is at
// 5, "CR2" is lowered to "cr2", and the answer is "image/x-canon-cr2". In the same way
// "backup.tar.gz" is looked up as "gz".
std::string_view content_type_for_path(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // Folders are cut off first, so a dot in one is not taken for an extension: "set.jpg/readme" has
  // none. A path that ends in a slash leaves an empty name and gets the default.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at 1, so the test for a leading dot below would not catch it.
  if (name == "..") return kDefault;
  auto dot = name.rfind('.');
  // A dot at 0 starts a hidden file's name rather than an extension, so ".jpg" alone gets the
  // default.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string_view ext = name.substr(dot + 1);
  // The table's keys are plain ASCII, so an extension with broken bytes could not name one of
  // them.
  if (!text::is_valid_utf8(ext)) return kDefault;
  // The lookup needs an owned string: the map's key is std::string, and the caller's text must not
  // be changed.
  std::string lower(ext);
  // std::tolower is undefined for negative values other than EOF, and bytes of non-ASCII
  // characters are negative where char is signed; taking them as unsigned char avoids that.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A name ending in a dot, such as "photo.", arrives here with an empty extension, which is no
  // key and so gives the default.
  auto it = table().find(lower);
  return it == table().end() ? kDefault : it->second;
}

}  // namespace ruk
