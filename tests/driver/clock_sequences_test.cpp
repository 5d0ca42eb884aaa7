/*
 * Pins down the order of port accesses in the clocking primitives and in the line dumps built on
 * them. Each test sets up the simulated converter, calls the driver and compares the recorded log
 * with an expected Traffic, so an added, missing or swapped latch write fails it. Horizontal
 * clocking moves ten pixels per pulse in burst mode, latches the mode for the rest and finishes
 * with single pulses, waiting for the busy line after each pulse. The dumps combine row transfers
 * with that clocking and pass on its timeout. The single dump also zeroes
 * driverState.readout.subtractLine.
 */
#include "clock_sequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "corvaa32.h"
#include "driver_state.h"
#include "readout_traffic.h"

namespace corva {
namespace {

using test::SameTraffic;
using test::Traffic;

constexpr std::uint16_t kPort = 0x378;

class ClockSequences : public test::ReadoutTest {
 protected:
  ClockSequences() : ReadoutTest(kPort) {}

  Traffic expected{kPort};
};

TEST_F(ClockSequences, PixelPulsesStrobeTheControlLatchWithoutTouchingTheShadow) {
  driverState.camera.cameraControlShadow = 6;
  PixelPulse();
  TrackingPixelPulse();
  // Each pulse is two latch writes, one with bit 8 raised and one with it lowered again. The
  // tracking variant carries 4 in both, hence 0x3C and 0x34. The 6 in the shadow shows up in none
  // of these bytes.
  EXPECT_EQ(machine.Writes(kPort),
            (std::vector<std::uint8_t>{0x38, 0xB8, 0xB8, 0x38, 0x30, 0xB0, 0xB0, 0x30, 0x3C, 0xBC,
                                       0xBC, 0x3C, 0x34, 0xB4, 0xB4, 0x34}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 6);
}

TEST_F(ClockSequences, BusyWaitGivesUpAfter501Reads) {
  // 500 busy reads are still within the limit, because read 501 finds the line clear.
  converter.busyReads = 500;
  EXPECT_EQ(WaitBusyClear(), ResOk);
  EXPECT_TRUE(SameTraffic(machine.log, expected.Wait(501)));

  machine.log.clear();
  // One more busy read and the limit is spent. The traffic is the same as before, and only the
  // result differs.
  converter.busyReads = 501;
  EXPECT_EQ(WaitBusyClear(), ResAdTimeout);
  EXPECT_TRUE(SameTraffic(machine.log, Traffic(kPort).Wait(501)));
}

TEST_F(ClockSequences, AdWordIsReadLowNibbleFirstFromStatusBits3To6) {
  // The nibbles must arrive as 3, C, 5, A. Four different digits make a swapped order visible.
  converter.words = {0xA5C3};
  EXPECT_EQ(ReadAdWord(), 0xA5C3);
  EXPECT_TRUE(SameTraffic(machine.log, expected.AdRead()));
}

// The transfer returns to phase 9 on its way from 10 to 8, and a pause follows each of the four
// latches, the last one included.
TEST_F(ClockSequences, ImagingRowShiftWalksThePhasesWithPauses) {
  ImagingRowShift();
  EXPECT_TRUE(SameTraffic(machine.log, expected.Latch(0x10, 9)
                                           .Pause(10)
                                           .Latch(0x10, 10)
                                           .Pause(10)
                                           .Latch(0x10, 9)
                                           .Pause(10)
                                           .Latch(0x10, 8)
                                           .Pause(10)));
}

// Horizontal clocking: bursts of ten, the mode for the rest, single pulses.
struct ClockCase {
  const char* name;
  // Both members are plain function pointers, filled from lambdas that capture nothing. The table
  // can thus be built at start-up, while the driver calls themselves run inside the test, after
  // the fixture is set up.
  std::int16_t (*run)();
  Traffic (*traffic)();
};

// 25 pixels cost 2 burst pulses and 5 single ones. The latches for both phases go out even when a
// phase has no pulses, as with 0, 7 or 30 pixels, and a negative count acts like 0. The imaging
// modes 0, 1 and 2 are latched as 0, 4 and 12.
const ClockCase kClockCases[] = {
    {"Imaging0", [] { return ClockImagingPixels(0, 0); },
     [] { return Traffic(kPort).Latch(0x30, 0).Latch(0x00, 8).Latch(0x00, 0); }},
    {"ImagingNegative", [] { return ClockImagingPixels(-13, 2); },
     [] { return Traffic(kPort).Latch(0x30, 0).Latch(0x00, 8).Latch(0x00, 12); }},
    {"Imaging25Bin2", [] { return ClockImagingPixels(25, 1); },
     [] {
       return Traffic(kPort)
           .Latch(0x30, 0)
           .Latch(0x00, 8)
           .PulsesWaited(2)
           .Latch(0x00, 4)
           .PulsesWaited(5);
     }},
    {"Imaging13Bin3", [] { return ClockImagingPixels(13, 2); },
     [] {
       return Traffic(kPort)
           .Latch(0x30, 0)
           .Latch(0x00, 8)
           .PulsesWaited(1)
           .Latch(0x00, 12)
           .PulsesWaited(3);
     }},
    {"Tracking23", [] { return ClockTrackingPixels(23); },
     [] {
       return Traffic(kPort)
           .Latch(0x30, 4)
           .Latch(0x00, 8)
           .TrackingPulsesWaited(2)
           .Latch(0x00, 0)
           .TrackingPulsesWaited(3);
     }},
    {"Single7", [] { return ClockSinglePixels(7); },
     [] { return Traffic(kPort).Latch(0x00, 1).Latch(0x00, 0).PulsesWaited(7); }},
    {"Single30", [] { return ClockSinglePixels(30); },
     [] { return Traffic(kPort).Latch(0x00, 1).PulsesWaited(3).Latch(0x00, 0); }},
    {"PulseTracking3", [] { return PulseTrackingPixels(3); },
     [] { return Traffic(kPort).Latch(0x00, 0).TrackingPulsesWaited(3); }},
    {"PulseSingle12", [] { return PulseSinglePixels(12); },
     [] { return Traffic(kPort).Latch(0x00, 0).PulsesWaited(12); }},
    {"PulseSingleNegative", [] { return PulseSinglePixels(-4); },
     [] { return Traffic(kPort).Latch(0x00, 0); }},
};

class HorizontalClocking : public ClockSequences,
                           public ::testing::WithParamInterface<ClockCase> {};

TEST_P(HorizontalClocking, SendsBurstsThenTheModeThenSingles) {
  EXPECT_EQ(GetParam().run(), ResOk);
  EXPECT_TRUE(SameTraffic(machine.log, GetParam().traffic()));
}

INSTANTIATE_TEST_SUITE_P(Counts, HorizontalClocking, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST_F(ClockSequences, StuckBusyLineStopsClockingAfterTheFirstPulse) {
  converter.stuckAfterPulses = 0;
  EXPECT_EQ(ClockImagingPixels(25, 0), ResAdTimeout);
  EXPECT_TRUE(SameTraffic(machine.log, expected.Latch(0x30, 0).Latch(0x00, 8).Pulse().Wait(501)));

  // The same in the single-pulse phase: nothing follows the failed wait.
  machine.log.clear();
  EXPECT_EQ(PulseSinglePixels(4), ResAdTimeout);
  EXPECT_TRUE(SameTraffic(machine.log, Traffic(kPort).Latch(0x00, 0).Pulse().Wait(501)));
}

// Dump of the imaging CCD: the serial register is flushed after every fifth
// line and after each of the last three.
struct DumpCase {
  std::int16_t lines;
  std::vector<int> flushedAfter;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.lines << " lines"; }
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ImagingDump : public ClockSequences, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(ImagingDump, FlushesOnSchedule) {
  const DumpCase& c = GetParam();
  EXPECT_EQ(DumpImagingLines(21, c.lines, 2), ResOk);
  expected.Latch(0x10, 0).Latch(0x30, 0);
  for (int line = 0; line < c.lines; ++line) {
    // The third argument is 2, so each line takes two row shifts between its pair of latches.
    expected.Latch(0x10, 8).RowShift().RowShift().Latch(0x10, 8);
    if (std::count(c.flushedAfter.begin(), c.flushedAfter.end(), line) != 0) {
      expected.ClockImaging(30, 0);  // 21 pixels rounded up to whole bursts
    }
  }
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

INSTANTIATE_TEST_SUITE_P(Lines, ImagingDump,
                         ::testing::Values(DumpCase{0, {}}, DumpCase{1, {0}},
                                           DumpCase{7, {4, 5, 6}}, DumpCase{12, {4, 9, 10, 11}}));

// 795 pixels round up to 800, which is 80 burst pulses and no singles. A third argument of 0 means
// no row shift, so the two phase 8 latches follow each other directly.
TEST_F(ClockSequences, ImagingDumpFlushesInBurstsOnly) {
  EXPECT_EQ(DumpImagingLines(795, 1, 0), ResOk);
  EXPECT_TRUE(SameTraffic(
      machine.log,
      expected.Latch(0x10, 0).Latch(0x30, 0).Latch(0x10, 8).Latch(0x10, 8).ClockImaging(800, 0)));
  EXPECT_EQ(converter.Pulses(), 80);
}

TEST_F(ClockSequences, ImagingDumpStopsAtAFailedFlush) {
  // Row shifts are timed by pauses and do not read the busy line, so the stuck line first shows at
  // the flush after the fifth line. That flush must stop at its first pulse.
  converter.stuckAfterPulses = 0;
  EXPECT_EQ(DumpImagingLines(10, 7, 1), ResAdTimeout);
  EXPECT_EQ(converter.Pulses(), 1);
}

TEST_F(ClockSequences, TrackingDumpTransfersEveryRowThenFlushesOnce) {
  // The flush is exact here, not rounded up as in the imaging dump: 208 pixels are 20 bursts and 8
  // singles.
  EXPECT_EQ(DumpTrackingLines(208, 2, 1), ResOk);
  expected.Latch(0x30, 4).Latch(0x00, 10);
  for (int row = 0; row < 2; ++row) {
    expected.Latch(0x00, 15).Latch(0x00, 14).Latch(0x00, 10);
  }
  EXPECT_TRUE(SameTraffic(machine.log, expected.Latch(0x00, 0).ClockTracking(208)));

  machine.log.clear();
  // With no lines to discard the row phases drop out, but the setup latches and the flush remain.
  EXPECT_EQ(DumpTrackingLines(208, 0, 1), ResOk);
  EXPECT_TRUE(
      SameTraffic(machine.log,
                  Traffic(kPort).Latch(0x30, 4).Latch(0x00, 10).Latch(0x00, 0).ClockTracking(208)));
}

TEST_F(ClockSequences, SingleDumpTransfersEveryRowAndFlushes) {
  EXPECT_EQ(DumpSingleLines(335, 2, 2), ResOk);
  expected.Latch(0x00, 0);
  // Two lines with a third argument of 2 make four transfers, and the register is flushed once
  // after all of them.
  for (int row = 0; row < 4; ++row) {
    expected.Latch(0x10, 2).Latch(0x10, 6).Latch(0x10, 4).Latch(0x10, 0);
  }
  EXPECT_TRUE(SameTraffic(machine.log, expected.ClockSingle(335)));
}

// However few or many lines a dump discards, it forgets the whole line of
// subtrahends, and only that line.
TEST_F(ClockSequences, SingleDumpForgetsEverySubtrahendOfTheLine) {
  for (const std::int16_t lines : {std::int16_t{0}, std::int16_t{2}, std::int16_t{5000}}) {
    SCOPED_TRACE(lines);
    // The 7s are markers that would reveal a clear running into the other array, while the 9000s
    // must all be gone afterwards. Line counts of 0 and 5000 have to give the same result as 2.
    std::fill(std::begin(driverState.readout.prevSubtractLine),
              std::end(driverState.readout.prevSubtractLine), 7);
    std::fill(std::begin(driverState.readout.subtractLine),
              std::end(driverState.readout.subtractLine), 9000);
    EXPECT_EQ(DumpSingleLines(10, lines, 1), ResOk);
    EXPECT_TRUE(std::all_of(std::begin(driverState.readout.subtractLine),
                            std::end(driverState.readout.subtractLine),
                            [](std::uint16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(driverState.readout.prevSubtractLine),
                            std::end(driverState.readout.prevSubtractLine),
                            [](std::uint16_t v) { return v == 7; }));
  }
}

TEST_F(ClockSequences, SingleDumpForgetsSubtrahendsAlsoWhenTheFlushFails) {
  driverState.readout.subtractLine[0] = 9000;
  converter.stuckAfterPulses = 0;
  // The subtrahends go whether or not the flush succeeds, so values from before the dump cannot be
  // subtracted from a later line.
  EXPECT_EQ(DumpSingleLines(335, 1, 1), ResAdTimeout);
  EXPECT_EQ(driverState.readout.subtractLine[0], 0);
}

}  // namespace
}  // namespace corva
