// The single-CCD cameras end to end: the Lumio (no offset calibration; mode 1
// adds two samples) and the Corva-P (12-bit converter, offset calibrated at
// every start, modes 1 and 2 add two or three samples), with the subtraction
// of a dark frame and the repair of pixels whose dark value is high.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {
namespace {

using test::BenchSession;
using test::BlockCharge;
using test::CaseName;
using test::ModeWord;
using test::UseDarkness;
using test::UsePattern;
using test::WindowMatches;

using SingleCase = test::FrameCase;

class SingleFrame : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleFrame, EqualsTheGroundTruth) {
  const SingleCase& c = GetParam();
  BenchSession session(c.kind);
  const bool lumio = c.kind == KindLumio;
  UsePattern(session.head, 0, lumio ? 10000.0f : 1000.0f);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Expose(0, 30), ResOk);
  const sim::ChargeImage& truth = session.head.LastExposure(0);
  const int n = c.mode + 1;  // samples per pixel, rows per line
  const double sigma = session.head.ReadNoise(0) * std::sqrt(n);
  // The Lumio shows the bias of every sample; the Corva-P the pedestal.
  const double level = lumio ? n * session.head.Bias(0) : 100.0;
  const double tolerance = 6 * sigma + (lumio ? 1 : n * (sigma / 2 + 1));

  EXPECT_TRUE(WindowMatches(session, 0, ModeWord(c.mode), c.pixelStart, c.pixelLength, c.lines,
                            tolerance, [&](int line, int k) {
                              return BlockCharge(truth, (c.pixelStart + k) * n, line * n, n, n) +
                                     level;
                            }));
}

INSTANTIATE_TEST_SUITE_P(Modes, SingleFrame,
                         ::testing::Values(SingleCase{KindLumio, 0, 0, 320, 240, "LumioFullFrame"},
                                           SingleCase{KindLumio, 1, 30, 50, 40, "LumioBinned"},
                                           SingleCase{KindCorvaP, 0, 0, 640, 480,
                                                      "CorvaPFullFrame"},
                                           SingleCase{KindCorvaP, 0, 333, 40, 30, "CorvaPSubframe"},
                                           SingleCase{KindCorvaP, 1, 100, 60, 40, "CorvaPBinned2"},
                                           SingleCase{KindCorvaP, 2, 150, 50, 40, "CorvaPBinned3"}),
                         CaseName<SingleCase>);

TEST(SingleStart, CalibratesTheCorvaPOffsetAtEveryStart) {
  BenchSession session(KindCorvaP);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Start(0, 10), ResOk);
  EXPECT_NEAR(driverState.readout.offsetKind8, session.head.Bias(0) - 100, 2);
}

// Command 14 with a dark frame on the Corva-P: dark current and hot pixels
// go; a pixel whose dark value reaches 600 is replaced by the mean of its
// neighbours in the line. Ten seconds bring the brightest hot pixels there.
TEST(SingleDarkFrame, IsSubtractedAndHotPixelsRepaired) {
  BenchSession session(KindCorvaP);
  sim::SensorModel sensor = session.head.Sensor(0);
  sensor.hotPixels = 400;
  session.head.SetSensor(0, sensor);
  UseDarkness(session.head, 0);
  const sim::CcdLayout& layout = session.head.Layout(0);
  ASSERT_EQ(session.Link(), ResOk);
  const int lines = layout.height;
  const auto width = static_cast<std::int16_t>(layout.width);

  ASSERT_EQ(session.Expose(0, 1000), ResOk);
  const sim::ChargeImage dark = session.head.LastExposure(0);
  std::vector<std::vector<std::uint16_t>> darkFrame;
  ASSERT_EQ(session.ReadFrame(0, ModeWord(0), width, lines, darkFrame), ResOk);

  UsePattern(session.head, 0, 100.0f);
  ASSERT_EQ(session.Expose(0, 1000), ResOk);
  const sim::ChargeImage& light = session.head.LastExposure(0);
  const double tolerance = 6 * session.head.ReadNoise(0) * std::sqrt(2.0) + 4;
  int repaired = 0;
  std::vector<std::uint16_t> pixels;
  for (int line = 0; line < lines; ++line) {
    const std::vector<std::uint16_t>& subtrahends = darkFrame[static_cast<std::size_t>(line)];
    ASSERT_EQ(session.ReadLine(0, ModeWord(0), 0, width, pixels, &subtrahends), ResOk);
    // What the line should hold before and after the repair pass.
    std::vector<double> expected(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
      expected[static_cast<std::size_t>(x)] = light.At(x, line) - dark.At(x, line) + 100;
    }
    for (int x = 1; x < width - 1; ++x) {
      if (subtrahends[static_cast<std::size_t>(x)] >= 600) {
        expected[static_cast<std::size_t>(x)] = std::floor(
            (pixels[static_cast<std::size_t>(x - 1)] + pixels[static_cast<std::size_t>(x + 1)]) /
            2.0);
        ++repaired;
      }
    }
    for (int x = 0; x < width; ++x) {
      ASSERT_NEAR(pixels[static_cast<std::size_t>(x)], expected[static_cast<std::size_t>(x)],
                  tolerance)
          << "line " << line << ", pixel " << x;
    }
  }
  EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace corva
