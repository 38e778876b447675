#pragma once

// Test bytes: digests, reproducible payloads, multipart upload bodies and
// the small picture containers that stand in for camera raw files.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.hpp"

namespace ruk::test {

// The regular files under a folder, links and folders left out.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

inline std::string md5_of(const std::string& bytes) {
  Digest d(Digest::Kind::kMd5);
  d.update(bytes);
  return d.hex();
}

inline std::string sha256_hex(const std::string& bytes) {
  Digest d(Digest::Kind::kSha256);
  d.update(bytes);
  return d.hex();
}

// Reproducible pseudo-random bytes.
inline std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 gen(seed);
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A multipart body: the text parts in order, then (when `with_file`) the file part.
inline std::string form_body(const std::string& boundary,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::string& file, bool with_file = true) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  if (with_file) {
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            file + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

// "II*\0" and one IFD holding only Orientation (SHORT), as raw files begin.
inline std::string tiff_container(std::uint16_t orientation) {
  std::string out;
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  out += std::string("II*\0", 4);
  u32(8);
  u16(1);
  u16(0x0112);
  u16(3);
  u32(1);
  u16(orientation);
  u16(0);
  u32(0);
  return out;
}

// A 24-bit BMP of one colour, written by hand so that no ImageMagick of
// the test's own process is involved.
inline std::string bmp_of(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = static_cast<std::uint32_t>(row * height);
  std::string out;
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out += "BM";
  le(54 + pixels, 4);
  le(0, 4);
  le(54, 4);
  le(40, 4);
  le(static_cast<std::uint32_t>(width), 4);
  le(static_cast<std::uint32_t>(height), 4);
  le(1, 2);
  le(24, 2);
  le(0, 4);
  le(pixels, 4);
  le(2835, 4);
  le(2835, 4);
  le(0, 4);
  le(0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.push_back(static_cast<char>(b));
      out.push_back(static_cast<char>(g));
      out.push_back(static_cast<char>(r));
    }
    out.append(static_cast<std::size_t>(row - width * 3), '\0');
  }
  return out;
}

}  // namespace ruk::test
