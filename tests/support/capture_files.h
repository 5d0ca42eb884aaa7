// Files the corva-capture tests write and read back: a temporary path of the
// test process's own, and a PNG preview decoded as libpng reads it. Header
// only: it needs libpng, which only the corva-capture tests link.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corva::test {

// `stem`_<pid>`ending` in the test's temporary directory, so that test
// programs running side by side do not share files.
inline std::string TempPath(const std::string& stem, const std::string& ending) {
  return ::testing::TempDir() + stem + "_" + std::to_string(getpid()) + ending;
}

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool grey = false;
  bool eightBit = false;
  std::vector<std::uint8_t> pixels;  // 8-bit grey, row by row; empty when unreadable
};

inline Png ReadPng(const std::string& path) {
  Png png;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return png;
  png.width = image.width;
  png.height = image.height;
  png.grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
  png.eightBit = (image.format & PNG_FORMAT_FLAG_LINEAR) == 0;
  image.format = PNG_FORMAT_GRAY;
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr) == 0) {
    png.pixels.clear();
  }
  return png;
}

}  // namespace corva::test
