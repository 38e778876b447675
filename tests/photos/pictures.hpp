#pragma once

// Pictures made for the tests of server-made variants.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "photos/image_pipeline.hpp"

namespace ruk::test {

// A picture of one colour encoded by libvips: `suffix` ".png" or ".jpg".
inline std::string encoded_picture(const char* suffix, int width, int height,
                                   std::vector<double> rgb) {
  EXPECT_TRUE(init_image_libraries());
  auto picture = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                     .new_from_image(rgb)
                     .cast(VIPS_FORMAT_UCHAR);
  void* data = nullptr;
  std::size_t size = 0;
  picture.write_to_buffer(suffix, &data, &size);
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

}  // namespace ruk::test
