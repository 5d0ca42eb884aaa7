// The dump-lines command end to end: the lines it discards are the lines the
// readout would have delivered, in the same mode, on every kind and CCD.
#include <gtest/gtest.h>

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

struct DumpCase {
  int kind;
  std::uint16_t ccd;
  int mode;
  std::int16_t dumped;
  std::string name;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class DumpThenRead : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpThenRead, SkipsTheDumpedLines) {
  const DumpCase& c = GetParam();
  BenchSession session(c.kind);
  const bool corvaP = c.kind == KindCorvaP;
  UsePattern(session.head, c.ccd, corvaP ? 1000.0f : 10000.0f);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Expose(c.ccd, 20), ResOk);
  ASSERT_EQ(session.DumpLines(c.ccd, ModeWord(c.mode), c.dumped), ResOk);

  const sim::ChargeImage& truth = session.head.LastExposure(c.ccd);
  const int n = c.mode + 1;  // binning and rows per line of modes 0 to 2
  // Offset-corrected CCDs show the pedestal; the others the bias (the
  // tracking CCD's average of two samples, the Lumio's sum).
  double level = 100;
  double scale = 1;
  if (c.ccd == 1) {
    level = session.head.Bias(1);
    scale = 1.0 / n;
  } else if (c.kind == KindLumio) {
    level = n * session.head.Bias(0);
  }
  const int line = c.dumped;  // the next line of the frame
  EXPECT_TRUE(WindowMatches(session, c.ccd, ModeWord(c.mode), 10, 20, 1,
                            6 * session.head.ReadNoise(c.ccd) + 3, [&](int, int k) {
                              return BlockCharge(truth, (10 + k) * n, line * n, n, n) * scale +
                                     level;
                            }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DumpThenRead,
                         ::testing::Values(DumpCase{KindCorvaA, 0, 0, 13, "Imaging"},
                                           DumpCase{KindCorvaB, 0, 1, 7, "ImagingBinned"},
                                           DumpCase{KindCorvaA, 1, 0, 11, "Tracking"},
                                           DumpCase{KindCorvaB, 1, 1, 4, "TrackingBinned"},
                                           DumpCase{KindLumio, 0, 1, 9, "Lumio"},
                                           DumpCase{KindCorvaP, 0, 2, 6, "CorvaP"}),
                         CaseName<DumpCase>);

// A Lumio repairs a pixel whose subtrahend in the line before was high. The
// end of an exposure dumps the leading lines, and with them every subtrahend
// remembered from the frame before, not only as many entries as lines.
TEST(DumpForgets, SubtrahendsOfTheFrameBeforeRepairNothing) {
  BenchSession session(KindLumio);
  UsePattern(session.head, 0);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Expose(0, 20), ResOk);
  constexpr int kLength = 120;
  constexpr int kHot = 100;
  std::vector<std::uint16_t> subtrahends(kLength, 0);
  subtrahends[kHot] = 9000;
  std::vector<std::uint16_t> pixels;
  ASSERT_EQ(session.ReadLine(0, ModeWord(0), 0, kLength, pixels, &subtrahends), ResOk);

  ASSERT_EQ(session.Expose(0, 20), ResOk);
  const sim::ChargeImage& truth = session.head.LastExposure(0);
  EXPECT_TRUE(WindowMatches(
      session, 0, ModeWord(0), 0, kLength, 1, 6 * session.head.ReadNoise(0) + 3,
      [&](int, int k) { return BlockCharge(truth, k, 0, 1, 1) + session.head.Bias(0); }));
}

}  // namespace
}  // namespace corva
