/*
 * Checks the clears, offset calibrations and offset measurements by the port traffic they cause
 * and the averages they produce. A test scripts the simulated converter with a constant fill, a
 * list of words or a busy line that sticks after so many pulses, makes a driver call, then
 * compares the machine's log with traffic built in the same order. Imaging and kind 8 calibrations
 * leave their result in driverState.readout, while measurements write to the caller's
 * ReadOffsetResult. The imaging clear ends in a calibration and so replaces the stored offset too,
 * which the tracking clear does not.
 */
#include "clears_offsets.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "corvaa32.h"
#include "driver_state.h"
#include "readout_traffic.h"

namespace corva {
namespace {

using test::SameTraffic;
using test::Traffic;

constexpr std::uint16_t kPort = 0x3BC;

class ClearsOffsets : public test::ReadoutTest {
 protected:
  ClearsOffsets() : ReadoutTest(kPort) {}

  // A row into the serial register as the clears frame it.
  static Traffic& ClearRow(Traffic& t) {
    return t.Latch(0x10, 8).Pause().RowShift().Latch(0x10, 0).Pause();
  }

  // Chained calls append to this object in place, so a test can build the sequence over several
  // statements, in the order in which the driver makes its accesses.
  Traffic expected{kPort};
};

TEST_F(ClearsOffsets, ImagingClearTransfersEveryRowThenCalibratesAndRestsAtPhase4) {
  converter.fill = 1234;
  EXPECT_EQ(ClearImagingCcd(2, 23, 2, 3), ResOk);
  expected.Latch(0x30, 0).Latch(0x00, 8);
  for (int row = 0; row < 4; ++row) {  // two passes over two lines
    ClearRow(expected).Pulse().Wait();
  }
  // The calibration starts here. 23 pixels empty the serial register as two bursts and three
  // singles, one row is shifted in, and the 3 leading pixels plus two more are passed before the
  // 25 samples are taken.
  expected.ClockImaging(23, 0).Latch(0x30, 0);
  ClearRow(expected).ClockImaging(3, 0).ClockImaging(2, 0).Latch(0x00, 0).Samples(25).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected.Latch(0x10, 4)));
  // The average is 1234, and the pedestal of 100 comes off before it is stored.
  EXPECT_EQ(driverState.readout.offsetImaging, 1134);
}

TEST_F(ClearsOffsets, ImagingClearThatFailsInItsRowsLeavesTheOffset) {
  driverState.readout.offsetImaging = 77;
  // The line is stuck from the outset, so the wait after the first row's pulse uses up its 501
  // reads. The other rows, the calibration and the final latch must not follow, and the marker 77
  // must survive.
  converter.stuckAfterPulses = 0;
  EXPECT_EQ(ClearImagingCcd(2, 23, 4, 3), ResAdTimeout);
  Traffic row(kPort);
  row.Latch(0x30, 0).Latch(0x00, 8);
  EXPECT_TRUE(SameTraffic(machine.log, ClearRow(row).Pulse().Wait(501)));
  EXPECT_EQ(driverState.readout.offsetImaging, 77);
}

TEST_F(ClearsOffsets, ImagingClearWhoseCalibrationFailsStillRestsAtPhase4) {
  driverState.readout.offsetImaging = 77;
  // One burst per row, then the calibration's clocking: 3 bursts; 2 singles
  // (23 = 2 bursts + 3), the leading pixels and two more; the sampling stalls.
  converter.stuckAfterPulses = 1 + 5 + 3 + 2 + 3;
  EXPECT_EQ(ClearImagingCcd(1, 23, 1, 3), ResAdTimeout);
  const std::vector<std::uint8_t> writes = machine.Writes(kPort);
  // One latch write is four bytes: the value, the value with 0x80 set twice, and the value again.
  // The last four therefore spell Latch(0x10, 4), the resting phase, even though sampling failed.
  EXPECT_EQ(std::vector<std::uint8_t>(writes.end() - 4, writes.end()),
            (std::vector<std::uint8_t>{0x14, 0x94, 0x94, 0x14}));
  EXPECT_EQ(driverState.readout.offsetImaging, 77);
}

TEST_F(ClearsOffsets, TrackingClearFlushesEveryRowAndNeedsNoCalibration) {
  driverState.readout.offsetImaging = 77;
  EXPECT_EQ(ClearTrackingCcd(3, 1, 6), ResOk);
  expected.Latch(0x30, 4);
  for (int row = 0; row < 3; ++row) {
    expected.Latch(0x00, 11).Latch(0x00, 15).Latch(0x00, 14).Latch(0x00, 8).TrackingPulse().Wait();
  }
  EXPECT_TRUE(SameTraffic(machine.log, expected));
  EXPECT_EQ(driverState.readout.offsetImaging, 77);
}

TEST_F(ClearsOffsets, TrackingAndLumioCalibrationsTouchNothing) {
  EXPECT_EQ(CalibrateOffsetTracking(6), ResOk);
  EXPECT_EQ(CalibrateOffsetKind6(335), ResOk);
  EXPECT_TRUE(machine.log.empty());
}

TEST_F(ClearsOffsets, Kind8CalibrationEmptiesTheRegisterTwiceAndSamples12Bits) {
  converter.fill = 0xF000 | 600;  // the converter's upper bits count for nothing
  EXPECT_EQ(CalibrateOffsetKind8(15), ResOk);
  // Emptying 15 pixels twice is one run of 30, which makes three bursts and no single pulses.
  // Masked to 12 bits the sample is 600, so 500 is stored.
  expected.Latch(0x00, 4).ClockSingle(30).PulseSingle(2).Latch(0x00, 0).Samples(25).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
  EXPECT_EQ(driverState.readout.offsetKind8, 500);
}

// The 25-sample calibration: the rounded average less 100, never below 0.
struct CalibrationCase {
  std::uint16_t sample;  // 24 samples of this
  std::uint16_t last;    // and one of this
  std::uint16_t offset;
};

void PrintTo(const CalibrationCase& c, std::ostream* os) {
  *os << "24 x " << c.sample << " + " << c.last;
}

class Calibration : public ClearsOffsets, public ::testing::WithParamInterface<CalibrationCase> {
 protected:
  // The odd word goes in last so that an average which skipped the final sample would show: 24 x
  // 200 alone gives 100, but with 187 added the result must be 99.
  void Script() {
    converter.words.assign(24, GetParam().sample);
    converter.words.push_back(GetParam().last);
  }
};

// Traced by hand: 24 x 200 + 187 = 4987, and 4987 / 25 = 199.48 rounds to 199, less 100 is 99.
// Samples of 40 must give 0, because the field is unsigned and 40 - 100 would wrap.
TEST_P(Calibration, RoundsToTheNearestAndTakesThePedestalOff) {
  Script();
  EXPECT_EQ(CalibrateOffsetImaging(20, 2), ResOk);
  EXPECT_EQ(driverState.readout.offsetImaging, GetParam().offset);
}

TEST_P(Calibration, RoundsTheSameOnKind8) {
  Script();
  EXPECT_EQ(CalibrateOffsetKind8(20), ResOk);
  EXPECT_EQ(driverState.readout.offsetKind8, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(Samples, Calibration,
                         ::testing::Values(CalibrationCase{100, 100, 0},
                                           CalibrationCase{101, 101, 1}, CalibrationCase{40, 40, 0},
                                           // 4988, twelve short of 25 x 200, rounds up
                                           CalibrationCase{200, 188, 100},
                                           CalibrationCase{200, 187, 99}));

TEST_F(ClearsOffsets, CalibrationThatTimesOutInItsLastWaitHasStoredTheOffset) {
  converter.fill = 300;
  // 20 pixels are two bursts, 2 + 2 singles, then the 25 sampling pulses.
  converter.stuckAfterPulses = 2 + 4 + 25;
  // All 25 words are in by the time the last wait fails, so 300 - 100 is stored in spite of the
  // error. A caller that sees ResAdTimeout cannot assume the old offset is still there.
  EXPECT_EQ(CalibrateOffsetImaging(20, 2), ResAdTimeout);
  EXPECT_EQ(driverState.readout.offsetImaging, 200);
}

TEST_F(ClearsOffsets, ImagingMeasurementClearsOncePassesTheEmptyRegisterAndReportsRaw) {
  converter.fill = 1500;
  ReadOffsetResult result{0};
  EXPECT_EQ(MeasureOffsetImaging(1, 12, &result, 3), ResOk);
  expected.Latch(0x30, 0).Latch(0x00, 8);
  ClearRow(expected).Pulse().Wait().ClockImaging(12, 0).Latch(0x30, 0);
  ClearRow(expected).ClockImaging(3, 0).ClockImaging(2, 0).Latch(0x00, 0).Samples(25).Wait();
  // The measurement proper starts here: back to phase 0, then 12 empty pixels and two more are
  // passed. No row is shifted in, so the 128 samples see an empty register.
  expected.Latch(0x10, 4).Latch(0x10, 0).ClockImaging(12, 0).ClockImaging(2, 0);
  expected.Latch(0x00, 0).Latch(0x30, 0).Samples(128).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
  // Unlike the stored offset, the reported average keeps its pedestal.
  EXPECT_EQ(result.offsetAverage, 1500);
  EXPECT_EQ(driverState.readout.offsetImaging, 1400);  // recalibrated by the clear
}

TEST_F(ClearsOffsets, TrackingMeasurement) {
  converter.fill = 900;
  ReadOffsetResult result{0};
  EXPECT_EQ(MeasureOffsetTracking(2, 14, &result, 6), ResOk);
  expected.Latch(0x30, 4);
  for (int row = 0; row < 2; ++row) {
    expected.Latch(0x00, 11).Latch(0x00, 15).Latch(0x00, 14).Latch(0x00, 8).TrackingPulse().Wait();
  }
  expected.ClockTracking(14).PulseTracking(2).Latch(0x00, 0).Latch(0x30, 4);
  EXPECT_TRUE(SameTraffic(machine.log, expected.TrackingSamples(128).Wait()));
  EXPECT_EQ(result.offsetAverage, 900);
}

TEST_F(ClearsOffsets, SingleMeasurementMasksEverySample) {
  converter.fill = 0x7000 | 350;
  ReadOffsetResult result{0};
  EXPECT_EQ(MeasureOffsetSingle(11, &result, 0x0FFF), ResOk);
  expected.ClockSingle(22).PulseSingle(2).Latch(0x00, 0).Samples(128).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
  EXPECT_EQ(result.offsetAverage, 350);

  machine.log.clear();
  // With the full mask the upper bits count, so the average is 29022. The 128 samples then add up
  // to 3714816, which a 16-bit sum could not hold.
  EXPECT_EQ(MeasureOffsetSingle(11, &result, 0xFFFF), ResOk);
  EXPECT_EQ(result.offsetAverage, 0x7000 | 350);
}

// 128 samples: (sum + 64) / 128, halves up.
struct MeasureCase {
  std::uint16_t last;  // 127 samples of 100 and one of this
  std::uint16_t average;
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << "127 x 100 + " << c.last; }

class Measurement : public ClearsOffsets, public ::testing::WithParamInterface<MeasureCase> {};

// 12700 + 163 + 64 = 12927 is one short of 101 x 128, so it gives 100. One more in the last sample
// reaches 12928 and gives 101.
TEST_P(Measurement, RoundsHalvesUp) {
  converter.words.assign(127, 100);
  converter.words.push_back(GetParam().last);
  ReadOffsetResult result{0};
  EXPECT_EQ(MeasureOffsetSingle(10, &result, 0xFFFF), ResOk);
  EXPECT_EQ(result.offsetAverage, GetParam().average);
}

INSTANTIATE_TEST_SUITE_P(Sums, Measurement,
                         ::testing::Values(MeasureCase{163, 100},  // 128 x 100 + 63
                                           MeasureCase{164, 101}));

TEST_F(ClearsOffsets, MeasurementThatTimesOutInItsLastWaitHasWrittenTheResult) {
  converter.fill = 640;
  converter.stuckAfterPulses = 2 + 2 + 128;  // bursts of two lines, two pulses, the samples
  ReadOffsetResult result{0};
  EXPECT_EQ(MeasureOffsetSingle(10, &result, 0xFFFF), ResAdTimeout);
  EXPECT_EQ(result.offsetAverage, 640);

  // A stall at the very first pulse ends the call before any sample is read, so here the caller's
  // record keeps its marker 1.
  converter.stuckAfterPulses = 0;
  result.offsetAverage = 1;
  EXPECT_EQ(MeasureOffsetSingle(10, &result, 0xFFFF), ResAdTimeout);
  EXPECT_EQ(result.offsetAverage, 1);
}

}  // namespace
}  // namespace corva
