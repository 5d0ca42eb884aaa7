// The tracking CCD of the dual-CCD cameras end to end. Its serial register
// delivers the columns last first; the readout mirrors the window and fills
// the line backwards, so the application sees natural column order. The
// tracking CCD has no offset calibration: its pixels carry the converter's
// bias.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"

namespace corva {
namespace {

using test::BenchSession;
using test::BlockCharge;
using test::CaseName;
using test::ModeWord;
using test::UsePattern;
using test::WindowMatches;

using TrackingCase = test::FrameCase;

class TrackingFrame : public ::testing::TestWithParam<TrackingCase> {};

TEST_P(TrackingFrame, EqualsTheGroundTruth) {
  const TrackingCase& c = GetParam();
  BenchSession session(c.kind);
  UsePattern(session.head, 1);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Expose(1, 30), ResOk);
  const sim::ChargeImage& truth = session.head.LastExposure(1);
  const double bias = session.head.Bias(1);
  const double sigma = session.head.ReadNoise(1);

  // Mode 1: two rows per line, two columns averaged.
  const int bin = c.mode + 1;
  EXPECT_TRUE(WindowMatches(
      session, 1, ModeWord(c.mode), c.pixelStart, c.pixelLength, c.lines, 6 * sigma + 1,
      [&](int line, int k) {
        return BlockCharge(truth, (c.pixelStart + k) * bin, line * bin, bin, bin) / bin + bias;
      }));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TrackingFrame,
    ::testing::Values(TrackingCase{KindCorvaA, 0, 0, 190, 162, "FullFrame"},
                      TrackingCase{KindCorvaB, 0, 37, 50, 40, "Subframe"},
                      TrackingCase{KindCorvaA, 1, 0, 95, 81, "BinnedFullFrame"},
                      TrackingCase{KindCorvaB, 1, 20, 30, 30, "BinnedSubframe"}),
    CaseName<TrackingCase>);

// Both CCDs of one head expose and read out independently.
TEST(TrackingAndImaging, ExposeTogetherAndReadApart) {
  BenchSession session(KindCorvaA);
  UsePattern(session.head, 0);
  UsePattern(session.head, 1, 5000.0f);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Start(0, 40), ResOk);
  ASSERT_EQ(session.Start(1, 20), ResOk);
  EXPECT_EQ(session.Query(CmdStartExposure), 0x000A);
  int queries = 0;
  while ((session.Query(CmdStartExposure) & 0x3) != 3 && ++queries < 1000) {
    session.bench.Advance(sim::Milliseconds(10));
  }
  EXPECT_EQ(session.Query(CmdStartExposure), 0x000F);
  ASSERT_EQ(session.End(1), ResOk);
  ASSERT_EQ(session.End(0), ResOk);

  std::vector<std::uint16_t> pixels;
  const sim::ChargeImage& imaging = session.head.LastExposure(0);
  ASSERT_EQ(session.ReadLine(0, ModeWord(0), 100, 20, pixels), ResOk);
  for (int k = 0; k < 20; ++k) {
    EXPECT_NEAR(pixels[static_cast<std::size_t>(k)], imaging.At(100 + k, 0) + 100, 50);
  }
  const sim::ChargeImage& tracking = session.head.LastExposure(1);
  ASSERT_EQ(session.ReadLine(1, ModeWord(0), 10, 20, pixels), ResOk);
  for (int k = 0; k < 20; ++k) {
    EXPECT_NEAR(pixels[static_cast<std::size_t>(k)], tracking.At(10 + k, 0) + session.head.Bias(1),
                60);
  }
}

}  // namespace
}  // namespace corva
