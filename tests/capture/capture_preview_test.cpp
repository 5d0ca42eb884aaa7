// The PNG preview: the image's size, a dark sky and stars that show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "capture_files.h"
#include "png_preview.h"

namespace corva::capture {
namespace {

using test::Png;
using test::ReadPng;

// A sky of 300 ADU with read noise of 8 and a few faint and bright stars.
Image StarField(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(300.0, 8.0);
  std::vector<double> sky(static_cast<std::size_t>(width * height));
  for (double& v : sky) v = noise(random);
  const struct {
    int x, y;
    double peak;
  } stars[] = {{20, 15, 200}, {70, 40, 3000}, {110, 70, 40000}, {40, 60, 600}};
  for (const auto& s : stars) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        double r2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
        sky[static_cast<std::size_t>(y * width + x)] += s.peak * std::exp(-r2 / (2 * 1.5 * 1.5));
      }
    }
  }
  for (double v : sky) {
    image.pixels.push_back(static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L)));
  }
  return image;
}

class PreviewTest : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = test::TempPath("capture_preview_test", ".png");
};

TEST_F(PreviewTest, IsAGreyImageOfTheSameSizeWithTheStarsShowing) {
  ASSERT_EQ(WritePreview(path_, StarField(128, 96)), "");
  Png png = ReadPng(path_);
  ASSERT_EQ(png.width, 128u);
  ASSERT_EQ(png.height, 96u);
  EXPECT_TRUE(png.grey);
  EXPECT_TRUE(png.eightBit);
  ASSERT_EQ(png.pixels.size(), 128u * 96u);

  auto at = [&png](int x, int y) { return png.pixels[static_cast<std::size_t>(y * 128 + x)]; };
  std::size_t bright = 0;
  std::size_t dark = 0;
  for (std::uint8_t v : png.pixels) {
    bright += v >= 200;
    dark += v < 64;
  }
  EXPECT_GT(bright, 4u);
  EXPECT_LT(bright, png.pixels.size() / 50);
  EXPECT_GT(dark, png.pixels.size() * 3 / 4) << "the sky stays dark";
  // The faintest star, 25 times the sky's noise at its peak, stands well
  // out of the sky; the brightest keeps a white core.
  EXPECT_GE(at(20, 15), 64);
  EXPECT_LT(at(5, 5), 64);
  EXPECT_EQ(at(110, 70), 255);
}

TEST_F(PreviewTest, AFlatImageGivesAnEvenPreview) {
  Image image;
  image.width = 3;
  image.height = 2;
  image.pixels.assign(6, 500);
  ASSERT_EQ(WritePreview(path_, image), "");
  Png png = ReadPng(path_);
  ASSERT_EQ(png.pixels.size(), 6u);
  for (std::uint8_t v : png.pixels) EXPECT_EQ(v, png.pixels.front());
}

TEST_F(PreviewTest, ReportsAFileThatCannotBeWritten) {
  EXPECT_NE(WritePreview("/nonexistent-directory/p.png", StarField(4, 4)), "");
}

}  // namespace
}  // namespace corva::capture
