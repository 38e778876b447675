#pragma once

// The files the program carries in itself, Brotli-compressed at build time
// (src/shell/embed): the settings page and the application icon.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ruk::shell {

struct EmbeddedFile {
  // "/index.html", "/assets/…": the path the web view asks for.
  const char* path;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;
};

// Every file of the built page, by path in byte order.
std::span<const EmbeddedFile> embedded_page_files();
EmbeddedFile embedded_icon();

// The decompressed bytes of a file; nothing when they do not come out whole
// (a build fault, never an input of the operator's).
std::optional<std::string> decompress(const EmbeddedFile& file);

struct PageFile {
  std::string bytes;
  std::string content_type;
};

// The file of the page at `path` ("/index.html"); nothing for a path outside
// the embedded set.
std::optional<PageFile> find_page_file(std::string_view path);

// The content type the web view is given for a file of the page.
std::string page_content_type(std::string_view path);

}  // namespace ruk::shell
