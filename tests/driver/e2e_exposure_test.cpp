// Exposure control end to end: the deferred start held back by the camera's
// hold flag, the delays at the end of an exposure in the bench's virtual
// time, and the offset measurement, which must not spoil an exposure.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {
namespace {

using test::BenchSession;
using test::ModeWord;
using test::UsePattern;

// Shares the time argument of the start command with the time itself: kDeferBit | 20 asks for 20
// hundredths of a second, deferred.
constexpr std::uint32_t kDeferBit = 0x80000000u;

// `average` is overwritten on failure too, so callers check the returned code before they use it.
std::int16_t ReadOffset(std::uint16_t ccd, std::uint16_t& average) {
  ReadOffsetParams params{ccd};
  ReadOffsetResult result{0};
  const std::int16_t code = DuzUruCommand(CmdReadOffset, &params, &result);
  average = result.offsetAverage;
  return code;
}

// Expects the first lines of the imaging CCD to show the last exposure.
void ExpectImage(BenchSession& session, int lines) {
  const sim::ChargeImage& truth = session.head.LastExposure(0);
  std::vector<std::uint16_t> pixels;
  // Each ReadLine delivers the next line of the frame, so `line` matches the truth only if nothing
  // was read or dumped since the exposure ended.
  for (int line = 0; line < lines; ++line) {
    ASSERT_EQ(session.ReadLine(0, ModeWord(0), 200, 30, pixels), ResOk);
    for (int k = 0; k < 30; ++k) {
      // The 100 is the pedestal the readout leaves after removing the offset. A failed assertion
      // leaves this helper only; the calling test runs on.
      ASSERT_NEAR(pixels[static_cast<std::size_t>(k)], truth.At(200 + k, line) + 100, 50)
          << "line " << line << ", pixel " << k;
    }
  }
}

TEST(DeferredStart, WaitsForTheHoldFlagThenExposes) {
  BenchSession session(KindCorvaB);
  UsePattern(session.head, 0);
  ASSERT_EQ(session.Link(), ResOk);
  session.head.SetHold(true);
  ASSERT_EQ(session.Start(0, kDeferBit | 20), ResOk);
  EXPECT_FALSE(session.head.Exposing(0));
  // The status query itself does the waiting work: while the hold flag is up, each one dumps a
  // line and answers 0x8000. The counter is read afresh each round, so the difference belongs to a
  // single query.
  for (int query = 0; query < 3; ++query) {
    const std::uint64_t rows = session.head.Counters(0).rowTransfers;
    EXPECT_EQ(session.Query(CmdStartExposure), 0x8000);
    EXPECT_EQ(session.head.Counters(0).rowTransfers, rows + 1);  // one line dumped
    EXPECT_FALSE(session.head.Exposing(0));
  }
  session.head.SetHold(false);
  // The query that finds the flag down starts the exposure and already answers 0x0002, exposing;
  // 0x0003 means complete.
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0002);
  EXPECT_TRUE(session.head.Exposing(0));

  // The count bounds the wait to just under 20 s of virtual time, so an exposure that never
  // completes cannot hang the test.
  int queries = 0;
  while (session.Query(CmdStartExposure) != 0x0003 && ++queries < 1000) {
    session.bench.Advance(sim::Milliseconds(20));
  }
  ASSERT_EQ(session.End(0), ResOk);
  // The tolerance is finer than the 20 ms polling step, so the exposure must stop on its own time
  // and not when a query notices it.
  EXPECT_NEAR(session.head.LastExposure(0).seconds, 0.2, 0.01);
  ExpectImage(session, 10);
}

struct EndCase {
  std::uint16_t ccd;
  std::uint16_t shutterCode;
  bool skipDelay;
  double milliseconds;  // at least, and less than 10 ms more
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case with it.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << "ccd " << c.ccd << " shutter code " << c.shutterCode << (c.skipDelay ? " bit 15" : "");
}

class EndDelay : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndDelay, FollowsTheShutterCodeAndBit15) {
  BenchSession session(KindCorvaA);
  ASSERT_EQ(session.Link(), ResOk);
  const EndCase& c = GetParam();
  ASSERT_EQ(session.Start(c.ccd, 1, c.shutterCode), ResOk);
  // The 10 ms exposure is long over by then, so the time measured below is the end command's
  // alone.
  session.bench.Advance(sim::Milliseconds(50));
  const std::uint64_t before = session.bench.Nanoseconds();
  // Bit 15 travels in the same word as the CCD number: CCD 1 with the delay skipped is 0x8001.
  ASSERT_EQ(session.End(static_cast<std::uint16_t>(c.ccd | (c.skipDelay ? 0x8000 : 0))), ResOk);
  const double elapsed = static_cast<double>(session.bench.Nanoseconds() - before) / 1e6;
  EXPECT_GE(elapsed, c.milliseconds);
  EXPECT_LT(elapsed, c.milliseconds + 10);
}

// On either CCD, shutter code 1 saves 123.5 ms (433.5 against 310, 423.5 against 300). The imaging
// CCD takes 10 ms more than the tracking CCD, and bit 15 does not remove that part.
INSTANTIATE_TEST_SUITE_P(Ends, EndDelay,
                         ::testing::Values(EndCase{0, 1, false, 310}, EndCase{0, 0, false, 433.5},
                                           EndCase{0, 0, true, 10}, EndCase{1, 1, false, 300},
                                           EndCase{1, 2, false, 423.5}, EndCase{1, 0, true, 0}));

struct OffsetCase {
  int kind;
  std::uint16_t ccd;
};

void PrintTo(const OffsetCase& c, std::ostream* os) {
  *os << "kind " << c.kind << " ccd " << c.ccd;
}

class MeasuredOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(MeasuredOffset, IsTheConvertersBias) {
  BenchSession session(GetParam().kind);
  ASSERT_EQ(session.Link(), ResOk);
  std::uint16_t average = 0;
  ASSERT_EQ(ReadOffset(GetParam().ccd, average), ResOk);
  // The command reports the converter's raw level, with no pedestal taken off.
  EXPECT_NEAR(average, session.head.Bias(GetParam().ccd), 2);
}

INSTANTIATE_TEST_SUITE_P(Ccds, MeasuredOffset,
                         ::testing::Values(OffsetCase{KindCorvaA, 0}, OffsetCase{KindCorvaB, 1},
                                           OffsetCase{KindLumio, 0}, OffsetCase{KindCorvaP, 0}));

TEST(MeasuredOffset, RecalibratesTheImagingOffset) {
  BenchSession session(KindCorvaA);
  ASSERT_EQ(session.Link(), ResOk);
  std::uint16_t average = 0;
  ASSERT_EQ(ReadOffset(0, average), ResOk);
  // The stored offset is the bias less the pedestal: a bias of 1100 would store about 1000, and an
  // empty pixel then reads 100.
  EXPECT_NEAR(driverState.readout.offsetImaging, session.head.Bias(0) - 100, 3);
}

TEST(MeasuredOffset, IsRefusedWhileTheCcdHoldsAnExposure) {
  BenchSession session(KindCorvaA);
  UsePattern(session.head, 0);
  ASSERT_EQ(session.Link(), ResOk);
  ASSERT_EQ(session.Start(0, 20), ResOk);
  std::uint16_t average = 0;
  EXPECT_EQ(ReadOffset(0, average), ResExposing);
  EXPECT_TRUE(session.head.Exposing(0));
  // 250 ms outlasts the 200 ms exposure, yet the CCD still counts as occupied until the end
  // command.
  session.bench.Advance(sim::Milliseconds(250));
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0003);
  EXPECT_EQ(ReadOffset(0, average), ResExposing);  // complete but not yet ended
  ASSERT_EQ(session.End(0), ResOk);
  // Had a refused measurement clocked the CCD, the lines would be shifted or their charge lost.
  ExpectImage(session, 5);
}

}  // namespace
}  // namespace corva
