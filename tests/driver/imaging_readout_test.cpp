/*
 * Calls ReadImagingLine directly against a simulated converter and checks the pixels it stores,
 * its result code and the port traffic it causes. The fixture supplies a logging machine, a
 * converter with scripted samples and a prefilled pixel buffer, while offsets go in through the
 * global driverState. The buffer serves both ways: with subtraction on, it holds the subtrahend
 * going in and the result coming out, so a test must fill both it and the offset before reading.
 */
#include "imaging_readout.h"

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

constexpr std::uint16_t kPort = 0x278;

class ImagingReadout : public test::ReadoutTest {
 protected:
  ImagingReadout() : ReadoutTest(kPort) {}

  // A line of 20 pixels, no skip, no binning, one row: four pulses ahead of
  // the first sample.
  std::int16_t Read(std::int16_t length, std::int16_t linesSummed, bool subtract) {
    return ReadImagingLine(0, length, 0, 1, 1, linesSummed, pixels.data(), subtract, 20);
  }

  // Longer than the 1530 entries a line may fill, and preset to 0xBEEF so that an entry the
  // readout did not write can be told from one it did.
  std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(1600, 0xBEEF);
};

// The window is skip 17 and length 3 in a line of 25, which leaves 25 - 17 - 3 = 5 trailing
// pixels. The two rows per line show up as two row shifts.
TEST_F(ImagingReadout, ClocksTheLineAroundTheWindow) {
  EXPECT_EQ(ReadImagingLine(17, 3, 5, 2, 2, 1, pixels.data(), false, 25), ResOk);
  Traffic expected(kPort);
  expected.ClockImaging(25, 0).Latch(0x30, 0).Latch(0x10, 8).RowShift().RowShift();
  expected.Latch(0x10, 0).ClockImaging(17, 0).ClockImaging(2, 1).Latch(0x00, 4);
  expected.Samples(3).Wait().ClockImaging(10, 0);  // 5 trailing pixels: one burst
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

// The whole sequence repeats for each summed line, leading clocks and row shift included. Here 20
// - 4 - 2 = 14 trailing pixels are clocked out as 20, in whole tens.
TEST_F(ImagingReadout, SummedModesClockTheLineOncePerSummedLine) {
  EXPECT_EQ(ReadImagingLine(4, 2, 12, 3, 1, 3, pixels.data(), false, 20), ResOk);
  Traffic line(kPort);
  line.ClockImaging(20, 0).Latch(0x30, 0).Latch(0x10, 8).RowShift().Latch(0x10, 0);
  line.ClockImaging(4, 0).ClockImaging(2, 2).Latch(0x00, 12).Samples(2).Wait().ClockImaging(20, 0);
  EXPECT_TRUE(SameTraffic(machine.log, Traffic(kPort).Then(line).Then(line).Then(line)));
}

// One pixel of a single pass: raw less offsetImaging, clamped and marked,
// then the subtrahend (100 for command 3) taken off with the pedestal put back.
struct PixelCase {
  std::uint16_t raw;
  bool subtract;
  std::uint16_t subtrahend;
  std::uint16_t value;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << "raw " << c.raw << (c.subtract ? ", subtrahend " : "") << (c.subtract ? c.subtrahend : 0);
}

class SinglePassPixel : public ImagingReadout, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(SinglePassPixel, Value) {
  const PixelCase& c = GetParam();
  driverState.readout.offsetImaging = 1000;
  converter.words = {c.raw};
  // The subtrahend is read from the entry that the result then overwrites.
  pixels[0] = c.subtrahend;
  EXPECT_EQ(Read(1, 1, c.subtract), ResOk);
  EXPECT_EQ(pixels[0], c.value);
  EXPECT_EQ(pixels[1], 0xBEEF);
}

// With offset 1000, raw 64000 gives 63000, the highest value kept, and 64001 is marked 0xFFFF.
// Subtraction adds 100 back: 300 - 250 + 100 = 150, while 50 - 300 + 100 stops at 0. The limit
// holds afterwards too, as 63000 - 99 + 100 = 63001 becomes 0xFFFF. A mark in either the sample or
// the subtrahend carries through to the result.
INSTANTIATE_TEST_SUITE_P(
    Values, SinglePassPixel,
    ::testing::Values(PixelCase{1500, false, 0, 500}, PixelCase{999, false, 0, 0},
                      PixelCase{64000, false, 0, 63000}, PixelCase{64001, false, 0, 0xFFFF},
                      PixelCase{1300, true, 0xFFFF, 0xFFFF}, PixelCase{1300, true, 250, 150},
                      PixelCase{1050, true, 300, 0}, PixelCase{64000, true, 99, 0xFFFF},
                      PixelCase{64001, true, 0, 0xFFFF}, PixelCase{1300, true, 300, 100}));

// Modes 7 and 8: the offset-corrected samples of two or three lines summed
// up to 65535, then the subtraction.
struct SumCase {
  std::vector<std::uint16_t> raws;  // one per summed line
  bool subtract;
  std::uint16_t subtrahend;
  std::uint16_t value;
};

void PrintTo(const SumCase& c, std::ostream* os) {
  test::PrintWords(os, "raws", c.raws, c.subtract, c.subtrahend);
}

class SummedPixel : public ImagingReadout, public ::testing::WithParamInterface<SumCase> {};

TEST_P(SummedPixel, Value) {
  const SumCase& c = GetParam();
  driverState.readout.offsetImaging = 1000;
  converter.words = c.raws;
  pixels[0] = c.subtrahend;
  EXPECT_EQ(Read(1, static_cast<std::int16_t>(c.raws.size()), c.subtract), ResOk);
  EXPECT_EQ(pixels[0], c.value);
}

// The 63000 limit applies to each sample but not to the sum, which saturates only past 65535:
// 29000 + 29000 + 7536 = 65536 gives 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Values, SummedPixel,
    ::testing::Values(SumCase{{30000, 30000, 8534}, false, 0, 65534},  // 29000 + 29000 + 7534
                      SumCase{{30000, 30000, 8536}, false, 0, 0xFFFF},
                      SumCase{{1100, 64001, 1100}, false, 0, 0xFFFF},  // one line saturated
                      // a sample below the offset adds nothing; the others stay summed
                      SumCase{{2000, 900, 3000}, false, 0, 3000},
                      SumCase{{3000, 500}, false, 0, 2000},
                      SumCase{{33000, 33000, 1000}, true, 100, 64000},  // above 63000 is kept
                      SumCase{{1200, 1200}, true, 500, 0},
                      SumCase{{1200, 1200}, true, 0xFFFF, 0xFFFF},
                      SumCase{{33000, 33000, 2500}, true, 0, 0xFFFF}));  // 65500 + 100

// Samples arrive line by line, so pixel 0 sums the first and fourth words: 10 + 40 = 50.
TEST_F(ImagingReadout, SummedLinesAreKeptApartByPixel) {
  driverState.readout.offsetImaging = 100;
  converter.words = {110, 220, 330, 140, 250, 360};
  EXPECT_EQ(Read(3, 2, false), ResOk);
  EXPECT_EQ((std::vector<std::uint16_t>(pixels.begin(), pixels.begin() + 4)),
            (std::vector<std::uint16_t>{50, 270, 490, 0xBEEF}));
}

TEST_F(ImagingReadout, LongRequestsFill1530Entries) {
  converter.fill = 500;
  std::fill(std::begin(driverState.readout.subtractLine),
            std::end(driverState.readout.subtractLine), 3);
  for (const int summed : {1, 3}) {
    std::fill(pixels.begin(), pixels.end(), 0xBEEF);
    EXPECT_EQ(Read(1600, static_cast<std::int16_t>(summed), false), ResOk);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 500 * summed), kImagingLineLimit);
    EXPECT_EQ(pixels[kImagingLineLimit], 0xBEEF);
  }
  EXPECT_EQ(driverState.readout.subtractLine[0], 3);  // beyond lineSum nothing changed
}

// A negative length is no error: the call succeeds without touching the converter or the buffer.
TEST_F(ImagingReadout, NegativeLengthDigitisesNothing) {
  EXPECT_EQ(Read(-5, 2, false), ResOk);
  EXPECT_EQ(converter.WordsRead(), 0);
  EXPECT_EQ(pixels[0], 0xBEEF);
}

// A single pass stores pixels as it goes, so two are in place when the third sample times out.
TEST_F(ImagingReadout, TimeoutInASinglePassKeepsThePixelsAlreadyProcessed) {
  converter.fill = 700;
  converter.stuckAfterPulses = 4 + 2;  // the samples of two pixels go out
  EXPECT_EQ(Read(3, 1, false), ResAdTimeout);
  EXPECT_EQ((std::vector<std::uint16_t>(pixels.begin(), pixels.begin() + 3)),
            (std::vector<std::uint16_t>{700, 700, 0xBEEF}));
}

TEST_F(ImagingReadout, TimeoutInASummedReadoutLeavesTheLineUntouched) {
  converter.fill = 700;
  // The first line takes 4 leading pulses and 3 samples; after its trailing clocks, the second
  // line gets its 4 leading pulses and one sample before the converter sticks. The caller's buffer
  // must still be untouched, since a partial sum would look like valid data.
  converter.stuckAfterPulses = 4 + 3 + 2 + 4 + 1;  // fails in the second line
  EXPECT_EQ(Read(3, 2, false), ResAdTimeout);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xBEEF), 1600);
}

}  // namespace
}  // namespace corva
