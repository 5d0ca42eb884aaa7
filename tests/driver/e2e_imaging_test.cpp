// The imaging CCD of the dual-CCD cameras end to end: link, expose, end and
// read every line through DuzUruCommand against the simulated camera head;
// each pixel must show the charge the exposure left (binned and summed as the
// readout mode asks) with the offset removed and the pedestal of 100.
#include <gtest/gtest.h>

#include <algorithm>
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

struct ImagingCase {
  int kind;
  int mode;
  int rows;         // rows per line of modes 3 to 5
  int pixelStart;   // binned
  int pixelLength;  // binned
  int lines;        // lines read
  std::string name;
  bool sky = false;  // the synthetic sky, else the pattern
};

void PrintTo(const ImagingCase& c, std::ostream* os) { *os << c.name; }

class ImagingFrame : public ::testing::TestWithParam<ImagingCase> {};

TEST_P(ImagingFrame, EqualsTheGroundTruth) {
  const ImagingCase& c = GetParam();
  BenchSession session(c.kind);
  if (!c.sky) {
    UsePattern(session.head, 0);
  }
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Expose(0, 30), ResOk);
  const sim::ChargeImage& truth = session.head.LastExposure(0);
  const double sigma = session.head.ReadNoise(0);

  const int bin = c.mode % 3 + 1;
  const int summed = c.mode >= 6 ? c.mode - 5 : 1;
  const int rows = c.mode <= 2 ? c.mode + 1 : c.mode <= 5 ? c.rows : 1;
  const int rowsPerLine = rows * summed;
  // Each summed line brings its own pedestal and read noise, and the offset
  // was calibrated on 25 noisy samples.
  const double tolerance = 6 * sigma * std::sqrt(summed) + summed * (sigma / 2 + 1);
  int compared = 0;
  EXPECT_TRUE(WindowMatches(session, 0, ModeWord(c.mode, c.rows), c.pixelStart, c.pixelLength,
                            c.lines, tolerance, [&](int line, int k) {
                              ++compared;
                              return BlockCharge(truth, (c.pixelStart + k) * bin,
                                                 line * rowsPerLine, bin, rowsPerLine) +
                                     100.0 * summed;
                            }));
  EXPECT_EQ(compared, c.lines * c.pixelLength);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ImagingFrame,
    ::testing::Values(ImagingCase{KindCorvaA, 0, 0, 0, 765, 510, "CorvaAFullFrameOfTheSky", true},
                      ImagingCase{KindCorvaB, 0, 0, 700, 60, 40, "CorvaBSubframe"},
                      ImagingCase{KindCorvaA, 1, 0, 100, 40, 30, "Binned2x2"},
                      ImagingCase{KindCorvaB, 2, 0, 200, 40, 30, "Binned3x3"},
                      ImagingCase{KindCorvaA, 3, 4, 300, 30, 20, "Rows4Bin1"},
                      ImagingCase{KindCorvaA, 4, 2, 0, 40, 20, "Rows2Bin2"},
                      ImagingCase{KindCorvaB, 5, 5, 150, 30, 20, "Rows5Bin3"},
                      ImagingCase{KindCorvaA, 6, 0, 500, 40, 20, "Summed1Bin1"},
                      ImagingCase{KindCorvaA, 7, 0, 50, 40, 20, "Summed2Bin2"},
                      ImagingCase{KindCorvaB, 8, 0, 400, 40, 20, "Summed3Bin3"}),
    CaseName<ImagingCase>);

// Command 14: a dark frame read with command 3 is subtracted from the light
// frame as it is read; the dark current and the hot pixels go, the pedestal
// stays.
TEST(ImagingDarkFrame, IsSubtractedLineByLine) {
  BenchSession session(KindCorvaA);
  UseDarkness(session.head, 0);
  const sim::CcdLayout& layout = session.head.Layout(0);
  ASSERT_EQ(session.Link(), ResOk);
  const auto width = static_cast<std::int16_t>(layout.width);
  const int lines = layout.height;

  ASSERT_EQ(session.Expose(0, 200), ResOk);
  const sim::ChargeImage dark = session.head.LastExposure(0);
  std::vector<std::vector<std::uint16_t>> darkFrame;
  ASSERT_EQ(session.ReadFrame(0, ModeWord(0), width, lines, darkFrame), ResOk);
  ASSERT_GT(*std::max_element(dark.adu.begin(), dark.adu.end()), 500.0f) << "no hot pixel";

  UsePattern(session.head, 0, 3000.0f);
  ASSERT_EQ(session.Expose(0, 200), ResOk);
  const sim::ChargeImage& light = session.head.LastExposure(0);
  const double tolerance = 6 * session.head.ReadNoise(0) * std::sqrt(2.0) + 4;
  std::vector<std::uint16_t> pixels;
  for (int line = 0; line < lines; ++line) {
    ASSERT_EQ(session.ReadLine(0, ModeWord(0), 0, width, pixels,
                               &darkFrame[static_cast<std::size_t>(line)]),
              ResOk);
    for (int x = 0; x < width; ++x) {
      const double expected = light.At(x, line) - dark.At(x, line) + 100;
      ASSERT_NEAR(pixels[static_cast<std::size_t>(x)], expected, tolerance)
          << "line " << line << ", pixel " << x;
    }
  }
}

}  // namespace
}  // namespace corva
