#include "single_readout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "corvaa32.h"
#include "driver_state.h"
#include "readout_traffic.h"

namespace corva {
namespace {

using test::SameTraffic;
using test::Traffic;

constexpr std::uint16_t kPort = 0x378;
constexpr std::uint16_t kUntouched = 0xBEEF;

class SingleReadout : public test::ReadoutTest {
 protected:
  SingleReadout() : ReadoutTest(kPort) {}

  std::vector<std::uint16_t> Line(std::size_t n) const {
    return std::vector<std::uint16_t>(pixels.begin(), pixels.begin() + static_cast<long>(n));
  }

  std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(800, kUntouched);
};

// ---- Tracking CCD ------------------------------------------------------------

TEST_F(SingleReadout, TrackingLineTransfersItsRowsAndDigitisesWithoutEmptying) {
  EXPECT_EQ(ReadTrackingLine(7, 2, 1, pixels.data(), false), ResOk);
  Traffic expected(kPort);
  expected.TrackingRowTransfer(2).ClockTracking(7).PulseTracking(2);
  expected.Latch(0x00, 0).Latch(0x30, 4).TrackingSamples(4).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

TEST_F(SingleReadout, TrackingLineModeZeroTransfersOneRow) {
  EXPECT_EQ(ReadTrackingLine(0, 1, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(test::CountWrites(machine, kPort, 0x8F), 2u);  // 0x00:15 strobed once
  EXPECT_EQ(converter.WordsRead(), 1);
}

TEST_F(SingleReadout, TrackingLineFillsTheBufferFromItsEnd) {
  converter.words = {1, 2, 3, 4, 5};
  EXPECT_EQ(ReadTrackingLine(0, 5, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(Line(6), (std::vector<std::uint16_t>{5, 4, 3, 2, 1, kUntouched}));
}

TEST_F(SingleReadout, TrackingLineSubtractsTheEntryItFills) {
  converter.words = {1000, 2000};
  pixels[0] = 50;   // subtrahend of the second pixel digitised
  pixels[1] = 900;  // of the first
  EXPECT_EQ(ReadTrackingLine(0, 2, 0, pixels.data(), true), ResOk);
  EXPECT_EQ(Line(2), (std::vector<std::uint16_t>{2050, 200}));
}

TEST_F(SingleReadout, TrackingModeOneAveragesTwoSamples) {
  converter.words = {101, 102, 65535, 65535, 63000, 63001};
  EXPECT_EQ(ReadTrackingLine(0, 3, 1, pixels.data(), false), ResOk);
  EXPECT_EQ(Line(3), (std::vector<std::uint16_t>{63000, 0xFFFF, 101}));
}

TEST_F(SingleReadout, TrackingLineOfNegativeLengthWritesNothing) {
  EXPECT_EQ(ReadTrackingLine(0, -3, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(converter.WordsRead(), 0);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), kUntouched), 800);
}

// ---- Lumio and Corva-P ---------------------------------------------------------

TEST_F(SingleReadout, Kind6LineTransfersOneRowPerModeStepAndSumsSamples) {
  converter.words = {100, 200, 300, 400};
  EXPECT_EQ(ReadKind6Line(5, 2, 1, pixels.data(), false), ResOk);
  Traffic expected(kPort);
  expected.Latch(0x00, 0).Latch(0x10, 2).Latch(0x10, 6).Latch(0x10, 4).Latch(0x10, 6);
  expected.Latch(0x10, 4).Latch(0x10, 0).ClockSingle(5).PulseSingle(2).Samples(4).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
  EXPECT_EQ(Line(3), (std::vector<std::uint16_t>{300, 700, kUntouched}));
}

TEST_F(SingleReadout, Kind8LineTransfersASampleWorthOfRowsPerPixel) {
  EXPECT_EQ(ReadKind8Line(3, 1, 2, pixels.data(), false), ResOk);
  Traffic expected(kPort);
  expected.Latch(0x00, 0).Latch(0x10, 2);
  for (int row = 0; row < 3; ++row) {
    expected.Latch(0x10, 6).Latch(0x10, 4);
  }
  expected.Latch(0x10, 0).ClockSingle(3).PulseSingle(2).Samples(3).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

// One pixel: samples combined, the offset off, clamped and marked, subtracted.
struct PixelCase {
  int kind;
  std::int16_t mode;
  std::vector<std::uint16_t> samples;
  std::uint16_t offsetKind8;
  bool subtract;
  std::uint16_t subtrahend;
  std::uint16_t value;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << "kind " << c.kind << " mode " << c.mode << ", ";
  test::PrintWords(os, "samples", c.samples, c.subtract, c.subtrahend);
}

class SinglePixel : public SingleReadout, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(SinglePixel, Value) {
  const PixelCase& c = GetParam();
  driverState.readout.offsetKind8 = c.offsetKind8;
  converter.words = c.samples;
  pixels[0] = c.subtrahend;
  const auto read = c.kind == KindLumio ? ReadKind6Line : ReadKind8Line;
  EXPECT_EQ(read(0, 1, c.mode, pixels.data(), c.subtract), ResOk);
  EXPECT_EQ(pixels[0], c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Lumio, SinglePixel,
    ::testing::Values(PixelCase{KindLumio, 0, {32760}, 0, false, 0, 32760},
                      PixelCase{KindLumio, 0, {32761}, 0, false, 0, 0x7FFF},
                      PixelCase{KindLumio, 0, {5000}, 0, true, 0x7FFF, 0x7FFF},
                      PixelCase{KindLumio, 0, {5000}, 0, true, 0xFFFF, 0},
                      PixelCase{KindLumio, 0, {32700}, 0, true, 40, 32760},
                      PixelCase{KindLumio, 0, {32700}, 0, true, 39, 0x7FFF},
                      PixelCase{KindLumio, 1, {30000, 30000}, 0, false, 0, 60000},
                      PixelCase{KindLumio, 1, {32000, 31001}, 0, false, 0, 0xFFFF},
                      PixelCase{KindLumio, 1, {40000, 30000}, 0, false, 0, 0xFFFF},
                      PixelCase{KindLumio, 1, {300, 400}, 0, true, 200, 600}));

INSTANTIATE_TEST_SUITE_P(
    CorvaP, SinglePixel,
    ::testing::Values(
        // Only the low 12 bits of a word count; offset 200 is 200, 500, 800 by mode.
        PixelCase{KindCorvaP, 0, {0x1000 | 300}, 200, false, 0, 100},
        PixelCase{KindCorvaP, 1, {1000, 0xF000 | 1000}, 200, false, 0, 1500},
        PixelCase{KindCorvaP, 2, {1000, 1000, 1000}, 200, false, 0, 2200},
        PixelCase{KindCorvaP, 0, {150}, 200, false, 0, 0},
        PixelCase{KindCorvaP, 0, {4094}, 0, false, 0, 4094},
        PixelCase{KindCorvaP, 0, {4095}, 0, false, 0, 0x0FFF},
        // Every further sample brings its pedestal: offset 0 is 100 and 200.
        PixelCase{KindCorvaP, 1, {4095, 4095}, 0, false, 0, 8090},
        PixelCase{KindCorvaP, 1, {4095, 4095}, 0, true, 0, 8190},
        PixelCase{KindCorvaP, 1, {4095, 4095}, 0, true, 0x1FFF, 0x1FFF},
        PixelCase{KindCorvaP, 2, {4095, 4095, 4095}, 0, false, 0, 12085},
        PixelCase{KindCorvaP, 2, {4095, 4095, 4095}, 0, true, 0x2FFF, 0x2FFF},
        PixelCase{KindCorvaP, 0, {1000}, 0, true, 0x0FFF, 0x0FFF},
        PixelCase{KindCorvaP, 0, {1000}, 0, true, 1200, 0}));

// ---- Repair pass and the subtrahend memory ------------------------------------------

class Repair : public SingleReadout {
 protected:
  // A subtracting Corva-P line of five pixels: samples 1000 to 1400, so that
  // an unrepaired entry j reads 1000 + 100 j - s + 100.
  std::int16_t Kind8Line(std::int16_t mode, const std::vector<std::uint16_t>& subtrahends) {
    std::vector<std::uint16_t> words;
    for (std::uint16_t j = 0; j < 5; ++j) {
      words.push_back(static_cast<std::uint16_t>(1000 + 100 * j));
      for (int k = 0; k < mode; ++k) {
        words.push_back(100);  // with the pedestal of every further sample
      }
    }
    converter.Restart(words);
    std::copy(subtrahends.begin(), subtrahends.end(), pixels.begin());
    return ReadKind8Line(0, 5, mode, pixels.data(), true);
  }
};

TEST_F(Repair, Kind8ReplacesPixelsWithHighSubtrahendsByTheirNeighboursMean) {
  EXPECT_EQ(Kind8Line(0, {0, 0, 600, 0, 0}), ResOk);
  EXPECT_EQ(Line(5), (std::vector<std::uint16_t>{1100, 1200, 1300, 1400, 1500}));

  EXPECT_EQ(Kind8Line(0, {0, 0, 599, 0, 0}), ResOk);
  EXPECT_EQ(pixels[2], 1200 - 599 + 100);
}

TEST_F(Repair, Kind8NeverRepairsTheFirstOrLastPixel) {
  EXPECT_EQ(Kind8Line(0, {700, 0, 0, 0, 700}), ResOk);
  EXPECT_EQ(Line(5), (std::vector<std::uint16_t>{400, 1200, 1300, 1400, 800}));
}

TEST_F(Repair, Kind8ThresholdFollowsTheMode) {
  for (const auto& [mode, threshold] :
       {std::pair<std::int16_t, std::uint16_t>{1, 3500}, {2, 5000}}) {
    EXPECT_EQ(Kind8Line(mode, {0, 0, threshold, 0, 0}), ResOk);
    EXPECT_EQ(pixels[2], (pixels[1] + pixels[3]) / 2) << "mode " << mode;
    EXPECT_EQ(Kind8Line(mode, {0, 0, static_cast<std::uint16_t>(threshold - 1), 0, 0}), ResOk);
    EXPECT_EQ(pixels[2], 0) << "mode " << mode;  // 1200 - (threshold - 1) + 100 < 0
  }
}

TEST_F(Repair, RepairedPixelIsTheLeftNeighbourOfTheNext) {
  converter.words = {1000, 5000, 9000, 2000};
  const std::vector<std::uint16_t> subtrahends{100, 8000, 8000, 100};
  std::copy(subtrahends.begin(), subtrahends.end(), pixels.begin());
  EXPECT_EQ(ReadKind6Line(0, 4, 0, pixels.data(), true), ResOk);
  // Entry 1 from 1000 and the unrepaired 1100; entry 2 from the repaired 1050 and 2000.
  EXPECT_EQ(Line(4), (std::vector<std::uint16_t>{1000, 1050, 1525, 2000}));
}

TEST_F(Repair, Kind6RepairsOnAccountOfThePreviousLine) {
  converter.fill = 1000;
  const std::vector<std::uint16_t> subtrahends{0, 8000, 7999, 0};
  std::copy(subtrahends.begin(), subtrahends.end(), pixels.begin());
  ASSERT_EQ(ReadKind6Line(0, 4, 0, pixels.data(), true), ResOk);

  converter.Restart({100, 900, 300, 400});
  ASSERT_EQ(ReadKind6Line(0, 4, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(Line(4), (std::vector<std::uint16_t>{100, 200, 300, 400}))
      << "entry 1 repaired from its neighbours, entry 2 left";
  EXPECT_EQ(driverState.readout.prevSubtractLine[1], 8000);
  EXPECT_EQ(driverState.readout.subtractLine[1], 0);

  // The line after that has forgotten it.
  converter.Restart({100, 900, 300, 400});
  ASSERT_EQ(ReadKind6Line(0, 4, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(pixels[1], 900);
}

TEST_F(Repair, Kind8IgnoresThePreviousLine) {
  converter.fill = 1000;
  const std::vector<std::uint16_t> subtrahends{0, 9000, 0};
  std::copy(subtrahends.begin(), subtrahends.end(), pixels.begin());
  ASSERT_EQ(ReadKind8Line(0, 3, 0, pixels.data(), true), ResOk);
  converter.Restart({100, 900, 300});
  ASSERT_EQ(ReadKind8Line(0, 3, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(pixels[1], 900);
}

TEST_F(SingleReadout, SubtrahendMemoryMovesOnByOneLine) {
  std::fill_n(driverState.readout.subtractLine, 4, 11);
  pixels[0] = 21;
  pixels[1] = 22;
  EXPECT_EQ(ReadKind6Line(0, 2, 0, pixels.data(), true), ResOk);
  EXPECT_EQ(driverState.readout.prevSubtractLine[0], 11);
  EXPECT_EQ(driverState.readout.subtractLine[0], 21);
  EXPECT_EQ(driverState.readout.subtractLine[1], 22);
  EXPECT_EQ(driverState.readout.subtractLine[2], 11);  // beyond the line nothing moves
  EXPECT_EQ(driverState.readout.prevSubtractLine[2], 0);

  EXPECT_EQ(ReadKind8Line(0, 2, 0, pixels.data(), false), ResOk);
  EXPECT_EQ(driverState.readout.prevSubtractLine[1], 22);
  EXPECT_EQ(driverState.readout.subtractLine[1], 0);
}

TEST_F(SingleReadout, LongRequestsFill660Entries) {
  converter.fill = 1000;
  std::fill(pixels.begin(), pixels.begin() + 700, 50);
  for (const auto read : {ReadKind6Line, ReadKind8Line}) {
    EXPECT_EQ(read(0, 700, 0, pixels.data(), true), ResOk);
  }
  EXPECT_EQ(converter.WordsRead(), 2 * kSingleLineLimit);
  EXPECT_EQ(pixels[kSingleLineLimit], 50);
  // Nothing past the subtrahend memory changed.
  EXPECT_EQ(driverState.scope.scopePort, 0);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 0);
  EXPECT_TRUE(std::all_of(std::begin(driverState.scope.scopeTx),
                          std::end(driverState.scope.scopeTx),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(SingleReadout, NegativeLengthMovesNoMemoryAndWritesNothing) {
  driverState.readout.subtractLine[0] = 9;
  EXPECT_EQ(ReadKind6Line(0, -1, 0, pixels.data(), true), ResOk);
  EXPECT_EQ(ReadKind8Line(0, -700, 0, pixels.data(), true), ResOk);
  EXPECT_EQ(driverState.readout.subtractLine[0], 9);
  EXPECT_EQ(converter.WordsRead(), 0);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), kUntouched), 800);
}

TEST_F(SingleReadout, TimeoutWhileSkippingLeavesTheSubtrahendMemory) {
  driverState.readout.subtractLine[0] = 9;
  pixels[0] = 5;
  converter.stuckAfterPulses = 1;
  EXPECT_EQ(ReadKind6Line(30, 3, 0, pixels.data(), true), ResAdTimeout);
  EXPECT_EQ(driverState.readout.subtractLine[0], 9);
  EXPECT_EQ(pixels[0], 5);
}

TEST_F(SingleReadout, TimeoutInTheWindowKeepsStoredPixelsAndSkipsTheRepair) {
  converter.words = {100, 9000, 300};
  const std::vector<std::uint16_t> subtrahends{100, 100, 8000, 100};
  std::copy(subtrahends.begin(), subtrahends.end(), pixels.begin());
  converter.stuckAfterPulses = 2 + 3;  // three pixels go out
  EXPECT_EQ(ReadKind6Line(0, 4, 0, pixels.data(), true), ResAdTimeout);
  EXPECT_EQ(Line(4), (std::vector<std::uint16_t>{100, 9000, 0, 100}));  // 300 - 8000 + 100
  EXPECT_EQ(driverState.readout.subtractLine[2], 8000);
}

}  // namespace
}  // namespace corva
