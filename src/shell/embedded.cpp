/*
 * Turns a requested page path into servable bytes: an exact lookup in the embedded table, one-shot
 * Brotli decompression, then a content type chosen from the path's ending.
 */
#include "shell/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace ruk::shell {

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  auto* data = reinterpret_cast<uint8_t*>(out.data());
  // `size` goes in as the buffer's capacity and comes back as the bytes written, so output shorter
  // than recorded fails too.
  if (BrotliDecoderDecompress(file.compressed_size, file.compressed, &size, data) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    return std::nullopt;
  }
  return out;
}

std::string page_content_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"},
  };
  for (const auto& kind : kKinds) {
    // Case-sensitive; order is free, since "/a.json" does not end with ".js".
    if (path.ends_with(kind.extension)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

std::optional<PageFile> find_page_file(std::string_view path) {
  auto files = embedded_page_files();
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const EmbeddedFile& f) { return path == f.path; });
  if (it == files.end()) return std::nullopt;
  auto bytes = decompress(*it);
  // Callers cannot tell a failed decompression from an unknown path.
  if (!bytes) return std::nullopt;
  return PageFile{std::move(*bytes), page_content_type(path)};
}

}  // namespace ruk::shell
