// The camera head's CCDs, clocked with the latch codes of the readout: row
// transfers, the serial register, binning, the converter's pipeline and busy
// line, and the charge that exposures leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "bench_camera.h"
#include "camera_port.h"
#include "corva/sim/bench.h"
#include "port.h"

namespace corva::sim {
namespace {

// Clocks the simulated CCDs through port writes and compares the converted words with the charge
// the head recorded. The helpers build up from strobed bytes to pulses, row shifts and runs of
// pixels, and they share the latches: a run leaves its clock code behind, and Digitise pulses with
// whatever code is set. A line is read in a fixed order: empty the register, transfer rows, skip
// to the window, give two pulses to fill the pipeline, then digitise. The exposure tests skip the
// readout, advance the bench's virtual time and look at LastExposure directly.
constexpr std::uint16_t kPort = test::BenchCamera::kPort;

// ---- The clock codes, written as the readout engine writes them ----------------------------

void Bytes(std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    PortOut(kPort, byte);
  }
}
// The first four bytes carry 8 to latch 0x30 while bit 7 rises and falls as the strobe, and the
// last four carry 0 the same way. One pulse is therefore bit 3 of that latch going up and down, in
// eight port writes.
void PixelPulse() { Bytes({0x38, 0xB8, 0xB8, 0x38, 0x30, 0xB0, 0xB0, 0x30}); }
// The same pulse with bit 2 held at 1 throughout (12, then 4), so the tracking CCD stays selected
// while it is clocked.
void TrackingPixelPulse() { Bytes({0x3C, 0xBC, 0xBC, 0x3C, 0x34, 0xB4, 0xB4, 0x34}); }
void Pause() { CameraPortPause(10); }

// Status reads until the busy line clears; -1 when it does not within 501.
int WaitBusyClear() {
  // The return value counts the reads, so 1 means the line was already clear at the first look.
  // Tests use that to tell an idle converter from one that had to be waited for.
  for (int reads = 1; reads <= 501; ++reads) {
    if ((CameraStatusRead(0x00) & 0x10) == 0) {
      return reads;
    }
  }
  return -1;
}

std::uint16_t ReadAdWord() {
  unsigned word = 0;
  for (unsigned k = 0; k < 4; ++k) {
    // The status select steps through 0x00, 0x10, 0x20 and 0x30, and the low four bits of each
    // read are one nibble, lowest first. Nibbles B, 0, 7, 0 give 0x070B, which is 1803.
    word |= unsigned{CameraStatusRead(static_cast<std::uint8_t>(k * 0x10)) & 0x0Fu} << (4 * k);
  }
  return static_cast<std::uint16_t>(word);
}

// Moves one row towards the serial register by stepping latch 0x10 through 9, 10, 9, 8. Callers
// set the latch to 8 beforehand, and since the sequence ends on 8 again, shifts can follow one
// another directly. They return the latch to 0 before clocking pixels.
void ImagingRowShift() {
  for (const std::uint8_t phase :
       {std::uint8_t{9}, std::uint8_t{10}, std::uint8_t{9}, std::uint8_t{8}}) {
    CameraLatchWrite(0x10, phase);
    Pause();
  }
}

// Only 2 and 3 have a binned code; any other count falls through to 0, which clocks one column per
// pulse.
std::uint8_t BinCode(int columns) { return columns == 3 ? 12 : columns == 2 ? 4 : 0; }

// `n` pixels clocked out: bursts of ten with the clock group at `burstCode`,
// then the rest one by one at `pixelCode`, each pulse waited out.
void ClockPixels(int n, std::uint8_t burstCode, std::uint8_t pixelCode, void (*pulse)()) {
  // For n = 47 this gives four pulses at the burst code and seven at the pixel code. Below ten
  // there are no bursts, which matters for binning: a burst moves ten columns whatever the pixel
  // code is, so binned calls keep n under ten.
  CameraLatchWrite(0x00, burstCode);
  for (int i = 0; i < n / 10; ++i) {
    pulse();
    // A fatal assertion ends only this helper. The calling test carries on with its next
    // statement, so a timeout here is usually followed by mismatched words.
    ASSERT_GT(WaitBusyClear(), 0);
  }
  // Written even when no single pixels remain, so the latch always leaves here with the pixel
  // code, and later pulses move single or binned pixels instead of bursts.
  CameraLatchWrite(0x00, pixelCode);
  for (int i = 0; i < n % 10; ++i) {
    pulse();
    ASSERT_GT(WaitBusyClear(), 0);
  }
}

// Selects the imaging CCD with 0 in latch 0x30 before clocking. `n` counts pulses of `columns`
// columns each only while it is below ten; the tests bin just the two pulses that fill the
// pipeline.
void ClockImagingPixels(int n, int columns = 1) {
  CameraLatchWrite(0x30, 0);
  ClockPixels(n, 8, BinCode(columns), PixelPulse);
}

void ClockTrackingPixels(int n) {
  CameraLatchWrite(0x30, 4);
  ClockPixels(n, 8, 0, TrackingPixelPulse);
}

// The single-CCD heads use 1 as their burst code where the others use 8. Latch 0x30 gets no value
// of its own here, only the one each pulse leaves.
void ClockSinglePixels(int n) { ClockPixels(n, 1, 0, PixelPulse); }

// `count` words, each read straight after its pulse.
std::vector<std::uint16_t> Digitise(int count, bool tracking = false) {
  std::vector<std::uint16_t> words;
  for (int j = 0; j < count; ++j) {
    // The wait comes before the pulse, so the conversion started by the previous pulse, whether
    // from this loop or from an earlier helper, is over first. It is an EXPECT because ASSERT
    // needs a function returning void; after a timeout the loop goes on.
    EXPECT_GT(WaitBusyClear(), 0);
    tracking ? TrackingPixelPulse() : PixelPulse();
    words.push_back(ReadAdWord());
  }
  return words;
}

// A charge pattern in which every pixel differs from its neighbours by at
// least `step`, far more than the read noise.
std::vector<float> Pattern(const CcdLayout& layout, float step = 1000) {
  std::vector<float> adu(static_cast<std::size_t>(layout.width) *
                         static_cast<std::size_t>(layout.height));
  for (int y = 0; y < layout.height; ++y) {
    for (int x = 0; x < layout.width; ++x) {
      // One step right changes the residue by 2 modulo 5 and one step down by 3, so neither
      // neighbour can share it, and x % 7 adds a small mark per column. With the default step the
      // values run from 300 to at most 4306, so even a 3x3 bin stays below 38,755 before the bias.
      adu[static_cast<std::size_t>(y * layout.width + x)] =
          300.0f + step * static_cast<float>((7 * x + 3 * y) % 5) + static_cast<float>(x % 7);
    }
  }
  return adu;
}

class SimCcd : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the head is put on the bench, and the reference
  // is taken from the finished onBench_. Reordering the three fields would use one before it
  // exists.
  explicit SimCcd(int kind = kKindCorvaA) : onBench_(bench_, kind), camera_(onBench_.Camera()) {}

  // The read noise bound for one conversion.
  double Tolerance(int ccd) const { return 6 * camera_.ReadNoise(ccd) + 1; }

  Bench bench_;
  test::BenchCamera onBench_;
  CameraHead& camera_;
};

// ---- The imaging CCD
// -------------------------------------------------------------------------------

struct WindowCase {
  int columns;  // horizontal binning
  int rows;     // row transfers per line
  int start;    // window start, in binned pixels
  // Also in binned pixels. The imaging CCD gives one word for each; the tracking CCD gives
  // `columns` words for each, which the test averages.
  int length;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.columns << "x" << c.rows << " from " << c.start << " for " << c.length;
}

class SimImagingLine : public SimCcd, public ::testing::WithParamInterface<WindowCase> {};

// The line readout's arithmetic: after the leading dummies and `bin` times
// the window start, two binned pulses fill the converter's pipeline, and the
// word after each further pulse is image pixel start + j.
TEST_P(SimImagingLine, WindowLandsOnTheGroundTruthPixels) {
  const WindowCase c = GetParam();
  const CcdLayout& layout = camera_.Layout(0);
  camera_.LoadCharge(0, Pattern(layout));
  // The record of the loaded charge, which reading the rows out does not change, so later lines
  // can still be compared with it.
  const ChargeImage& truth = camera_.LastExposure(0);

  // The leading dummy lines go first.
  CameraLatchWrite(0x10, 0);
  CameraLatchWrite(0x30, 0);
  CameraLatchWrite(0x10, 8);
  for (int i = 0; i < layout.topLines; ++i) {
    ImagingRowShift();
  }
  for (int line = 0; line < 3; ++line) {
    // A full register length is clocked out before each transfer. The first pass removes what the
    // leading dummy lines left; later passes remove the columns beyond the previous window, which
    // would otherwise add to the new row.
    ClockImagingPixels(layout.TotalPixels());
    CameraLatchWrite(0x30, 0);
    CameraLatchWrite(0x10, 8);
    for (int r = 0; r < c.rows; ++r) {
      ImagingRowShift();
    }
    CameraLatchWrite(0x10, 0);
    // The skip runs unbinned, so the start is multiplied back into columns: for 3x3 from 200 it
    // passes the leading pixels and 600 columns.
    ClockImagingPixels(layout.leadingPixels + c.columns * c.start);
    ClockImagingPixels(2, c.columns);
    CameraLatchWrite(0x00, BinCode(c.columns));
    const std::vector<std::uint16_t> words = Digitise(c.length);
    for (int j = 0; j < c.length; ++j) {
      const double expected =
          camera_.Bias(0) + truth.Sum(c.columns * (c.start + j), line * c.rows, c.columns, c.rows);
      ASSERT_NEAR(words[static_cast<std::size_t>(j)], expected, Tolerance(0))
          << "line " << line << " pixel " << j;
    }
  }
}

// The full line appears unbinned (765 pixels) and in threes (255 x 3 = 765), and the last case
// ends on the same column, (200 + 55) x 3 = 765. The others start inside the line or bin in one
// direction only.
INSTANTIATE_TEST_SUITE_P(Windows, SimImagingLine,
                         ::testing::Values(WindowCase{1, 1, 0, 765}, WindowCase{1, 1, 300, 40},
                                           WindowCase{2, 1, 10, 100}, WindowCase{3, 1, 0, 255},
                                           WindowCase{1, 2, 5, 50}, WindowCase{3, 3, 200, 55}));

class SimPipeline : public SimCcd {
 protected:
  SimPipeline() : SimCcd(7) {}  // an imaging CCD without dummy pixels
};

TEST_F(SimPipeline, EachWordIsTheConversionOfThePixelClockedTwoPulsesEarlier) {
  // Without read noise the words are exact, so they can be compared for equality.
  camera_.SetSensor(0, SensorModel{.bias = 500, .readNoise = 0});
  camera_.LoadCharge(0, Pattern(camera_.Layout(0)));
  CameraLatchWrite(0x30, 0);
  CameraLatchWrite(0x10, 8);
  // One shift is enough to bring in image row 0, as this head has no dummy lines to move out
  // first.
  ImagingRowShift();
  CameraLatchWrite(0x10, 0);
  CameraLatchWrite(0x00, 0);
  const std::vector<std::uint16_t> words = Digitise(6);
  // The first two words are the bare bias of 500, since no pixel has come through the pipeline
  // yet. Then follow pixels 0 to 3 of the pattern with the bias added: 300, 2301, 4302 and 1303
  // become 800, 2801, 4802 and 1803.
  EXPECT_EQ(words, (std::vector<std::uint16_t>{500, 500, 800, 2801, 4802, 1803}));
  EXPECT_EQ(camera_.AdWord(), 1803);
  EXPECT_EQ(camera_.Counters(0).rowTransfers, 1u);
  EXPECT_EQ(camera_.Counters(0).pulses, 6u);
  // All six pulses convert, although only four words belong to image pixels; pixels 4 and 5 are
  // still in the pipeline when the test ends.
  EXPECT_EQ(camera_.Counters(0).conversions, 6u);
}

TEST_F(SimCcd, RowsAndBinsAddUpToTheRegisterAndConverterLimits) {
  SensorModel sensor = camera_.Sensor(0);
  sensor.readNoise = 0;
  camera_.SetSensor(0, sensor);
  const CcdLayout& layout = camera_.Layout(0);
  camera_.LoadCharge(
      0, std::vector<float>(static_cast<std::size_t>(layout.width * layout.height), 1e6f));
  EXPECT_EQ(camera_.LastExposure(0).At(3, 3), 64000.0f);  // the full well

  CameraLatchWrite(0x30, 0);
  CameraLatchWrite(0x10, 8);
  for (int i = 0; i < layout.topLines + 3; ++i) {
    ImagingRowShift();  // three image rows: the register holds its capacity
  }
  ClockImagingPixels(layout.leadingPixels);
  ClockImagingPixels(2, 3);
  CameraLatchWrite(0x00, 12);
  // Three columns of the register's capacity: the converter saturates.
  EXPECT_EQ(Digitise(1)[0], 0xFFFF);
}

// ---- The tracking CCD
// ------------------------------------------------------------------------------

class SimTrackingLine : public SimCcd, public ::testing::WithParamInterface<WindowCase> {
 protected:
  SimTrackingLine() : SimCcd(kKindCorvaB) {}
};

// The tracking CCD's register delivers the columns last first; reading the
// mirrored window and filling the line from its end gives natural order.
TEST_P(SimTrackingLine, MirroredWindowFilledBackwardsComesOutInImageOrder) {
  const WindowCase c = GetParam();
  const CcdLayout& layout = camera_.Layout(1);
  camera_.LoadCharge(1, Pattern(layout));
  const ChargeImage& truth = camera_.LastExposure(1);
  // Counts the binned pixels that come out before the window. For start 20 and length 30 it is
  // width - 50, which passes every column above 49, so the first word is column 49 and the last is
  // column 20. With binning, the width must be a multiple of `columns` for the groups to line up.
  const int mirrored = layout.width / c.columns - (c.start + c.length);
  for (int line = 0; line < 3; ++line) {
    CameraLatchWrite(0x30, 4);
    // The sequence ends on 11, the code that empties the register in the dump test below. It takes
    // the place of the pixel flush used for the imaging CCD and must come before the row
    // transfers, whose charge it would discard.
    for (const std::uint8_t phases :
         {std::uint8_t{10}, std::uint8_t{2}, std::uint8_t{10}, std::uint8_t{11}}) {
      CameraLatchWrite(0x00, phases);
    }
    for (int r = 0; r < c.rows; ++r) {
      // Each 15, 14 pair moves one row into the register, so repeating the pair adds rows on the
      // chip.
      CameraLatchWrite(0x00, 15);
      CameraLatchWrite(0x00, 14);
    }
    CameraLatchWrite(0x00, 10);
    CameraLatchWrite(0x00, 0);
    ClockTrackingPixels(c.columns * mirrored + layout.leadingPixels);
    for (int i = 0; i < 2; ++i) {
      TrackingPixelPulse();
      ASSERT_GT(WaitBusyClear(), 0);
    }
    CameraLatchWrite(0x00, 0);
    CameraLatchWrite(0x30, 4);
    // Columns are not binned on the chip here: every column is its own word, and the loop below
    // averages them. Rows are already summed, so a 2x2 sample is the bias plus half the sum of its
    // four pixels.
    const std::vector<std::uint16_t> words = Digitise(c.length * c.columns, true);
    for (int j = 0; j < c.length; ++j) {
      double sample = 0;
      for (int k = 0; k < c.columns; ++k) {
        sample += words[static_cast<std::size_t>(j * c.columns + k)];
      }
      sample /= c.columns;
      const int x = c.start + (c.length - 1 - j);  // buffer entry length - 1 - j
      const double expected =
          camera_.Bias(1) + truth.Sum(c.columns * x, line * c.rows, c.columns, c.rows) / c.columns;
      ASSERT_NEAR(sample, expected, Tolerance(1)) << "line " << line << " pixel " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, SimTrackingLine,
                         ::testing::Values(WindowCase{1, 1, 0, 190}, WindowCase{1, 1, 20, 30},
                                           WindowCase{2, 2, 0, 95}, WindowCase{2, 2, 40, 10}));

// ---- The single-CCD heads
// ----------------------------------------------------------------------------

struct SingleCase {
  int kind;
  // Used in both directions: this many rows are added in the register, and this many neighbouring
  // words are added afterwards.
  int samples;  // samples per pixel, added
  int start;
  int length;
};

void PrintTo(const SingleCase& c, std::ostream* os) {
  *os << "kind " << c.kind << " x" << c.samples << " from " << c.start;
}

class SimSingleLine : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SimSingleLine, RowsMoveWithPhasesSixThenFourAndPixelsComeOutInOrder) {
  const SingleCase c = GetParam();
  Bench bench;
  test::BenchCamera onBench(bench, c.kind);
  CameraHead& camera = onBench.Camera();
  SensorModel sensor = camera.Sensor(0);
  // Puts a known value in the bits above a 12-bit sample. The test checks that they arrive in the
  // word and then masks them off before adding.
  sensor.upperBits = 0xA;  // on the 12-bit converter, bits 12 to 15 are not the sample's
  camera.SetSensor(0, sensor);
  const CcdLayout& layout = camera.Layout(0);
  // The step follows the sensor's full well, so the brightest pixel holds a third of it plus at
  // most 306 and is not clipped when loaded.
  camera.LoadCharge(0, Pattern(layout, static_cast<float>(sensor.fullWell / 12)));
  const ChargeImage& truth = camera.LastExposure(0);
  const unsigned mask = sensor.adcBits == 12 ? 0x0FFFu : 0xFFFFu;

  CameraLatchWrite(0x00, 0);
  for (int i = 0; i < layout.topLines; ++i) {
    for (const std::uint8_t phase :
         {std::uint8_t{2}, std::uint8_t{6}, std::uint8_t{4}, std::uint8_t{0}}) {
      CameraLatchWrite(0x10, phase);
    }
  }
  ClockSinglePixels(layout.TotalPixels());
  for (int line = 0; line < 2; ++line) {
    CameraLatchWrite(0x00, 0);
    // Code 2 empties the register, so it is given once per line, before the 6, 4 pairs that each
    // add a row. Inside the loop it would throw away the rows already collected.
    CameraLatchWrite(0x10, 2);
    for (int r = 0; r < c.samples; ++r) {
      CameraLatchWrite(0x10, 6);
      CameraLatchWrite(0x10, 4);
    }
    CameraLatchWrite(0x10, 0);
    ClockSinglePixels(c.samples * c.start + layout.leadingPixels);
    CameraLatchWrite(0x00, 0);
    for (int i = 0; i < 2; ++i) {
      PixelPulse();
      ASSERT_GT(WaitBusyClear(), 0);
    }
    const std::vector<std::uint16_t> words = Digitise(c.length * c.samples);
    for (int j = 0; j < c.length; ++j) {
      double sample = 0;
      double expected = 0;
      for (int k = 0; k < c.samples; ++k) {
        const std::uint16_t word = words[static_cast<std::size_t>(j * c.samples + k)];
        if (mask == 0x0FFF) {
          ASSERT_EQ(word >> 12, 0xA);
        }
        sample += word & mask;
        // The bias counts once per word, so it is in the sum `samples` times. For three samples
        // from 100, pixel 0 adds words 0 to 2, which are columns 300 to 302 with rows 0 to 2
        // summed in each.
        expected += camera.Bias(0) +
                    truth.Sum(c.samples * (c.start + j) + k, line * c.samples, 1, c.samples);
      }
      ASSERT_NEAR(sample, expected, c.samples * (6 * camera.ReadNoise(0) + 1))
          << "line " << line << " pixel " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimSingleLine,
                         ::testing::Values(SingleCase{kKindLumio, 1, 0, 320},
                                           SingleCase{kKindLumio, 2, 30, 40},
                                           SingleCase{kKindCorvaP, 1, 0, 640},
                                           SingleCase{kKindCorvaP, 3, 100, 50}));

TEST(SimRegister, DumpGatesEmptyTheTrackingAndSingleCcdRegisters) {
  for (int kind : {kKindCorvaA, kKindLumio}) {
    Bench bench;
    test::BenchCamera onBench(bench, kind);
    CameraHead& camera = onBench.Camera();
    const int ccd = kind == kKindCorvaA ? 1 : 0;
    SensorModel sensor = camera.Sensor(ccd);
    sensor.readNoise = 0;
    camera.SetSensor(ccd, sensor);
    const CcdLayout& layout = camera.Layout(ccd);
    camera.LoadCharge(
        ccd, std::vector<float>(static_cast<std::size_t>(layout.width * layout.height), 1000.0f));
    const bool tracking = ccd == 1;
    // Leaves out the dump code that a normal line readout starts with, so that charge stays in the
    // register from one call to the next.
    auto transfer = [&] {
      if (tracking) {
        CameraLatchWrite(0x30, 4);
        CameraLatchWrite(0x00, 15);
        CameraLatchWrite(0x00, 14);
        CameraLatchWrite(0x00, 0);
      } else {
        CameraLatchWrite(0x10, 6);
        CameraLatchWrite(0x10, 4);
        CameraLatchWrite(0x10, 0);
      }
    };
    auto skip = [&] {
      if (tracking) {
        ClockTrackingPixels(layout.leadingPixels + 4);
      } else {
        ClockSinglePixels(layout.leadingPixels + 4);
      }
    };
    for (int i = 0; i < layout.topLines + 2; ++i) {
      transfer();  // two image rows add up in the register
    }
    skip();
    // The third word is the first pixel clocked by Digitise itself, because the two before it come
    // out of the pipeline. All pixels hold 1000, so its exact column does not matter as long as
    // the skip ends inside the image.
    EXPECT_NEAR(Digitise(3, tracking)[2], camera.Bias(ccd) + 2000, 1) << kind;
    if (tracking) {
      CameraLatchWrite(0x00, 11);
      CameraLatchWrite(0x00, 0);
    } else {
      CameraLatchWrite(0x10, 2);
      CameraLatchWrite(0x10, 0);
    }
    EXPECT_GE(camera.Counters(ccd).registerDumps, 1u);
    skip();
    // Only the start of the register had been clocked out, and the rest still held two rows.
    // Reading the bare bias shows that the dump removed them.
    EXPECT_NEAR(Digitise(3, tracking)[2], camera.Bias(ccd), 1) << kind;
    transfer();
    skip();
    // One more row gives 1000 and not 3000: the dump emptied the register but left the rows in the
    // array.
    EXPECT_NEAR(Digitise(3, tracking)[2], camera.Bias(ccd) + 1000, 1) << kind;
  }
}

// ---- The converter
// ----------------------------------------------------------------------------------

struct BusyCase {
  const char* name;
  std::uint8_t clockGroup;  // 8: a burst of ten; 0, 4, 12: one pixel of 1, 2, 3 columns
  std::uint64_t busyNs;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class SimBusy : public SimCcd, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(SimBusy, BusyLineStaysSetForTheConversionAfterEveryPulse) {
  CameraLatchWrite(0x30, 0);
  CameraLatchWrite(0x00, GetParam().clockGroup);
  // Recording starts directly before the pulse, so entry 1 of the traffic is the pulse's second
  // write. Any port write in between would shift that index.
  bench_.Record(true);
  PixelPulse();
  std::uint64_t cleared = 0;
  while (cleared == 0) {
    // Status reads move the virtual clock on, so the loop ends by itself; this limit stops it when
    // the line never clears.
    ASSERT_LT(bench_.Nanoseconds(), Milliseconds(1));
    if ((CameraStatusRead(0x00) & 0x10) == 0) {
      cleared = bench_.Nanoseconds();
    }
  }
  // The strobe of 0x30:8 is the pulse's second write.
  const std::uint64_t strobe = bench_.Traffic()[1].time;
  EXPECT_GE(cleared - strobe, GetParam().busyNs);
  // The allowance of 2 microseconds covers the polling, which can notice the change only at the
  // next read.
  EXPECT_LE(cleared - strobe, GetParam().busyNs + 2'000);
}

INSTANTIATE_TEST_SUITE_P(Pulses, SimBusy,
                         ::testing::Values(BusyCase{"OnePixel", 0, 10'000},
                                           BusyCase{"ThreeColumns", 12, 12'000},
                                           BusyCase{"BurstOfTen", 8, 30'000}),
                         [](const ::testing::TestParamInfo<BusyCase>& c) {
                           return std::string(c.param.name);
                         });

TEST_F(SimCcd, AStuckBusyLineNeverClears) {
  camera_.SetBusyStuck(true);
  CameraLatchWrite(0x30, 0);
  PixelPulse();
  EXPECT_EQ(WaitBusyClear(), -1);
  camera_.SetBusyStuck(false);
  // By now 501 reads have outlasted the conversion, so releasing the line shows an idle converter
  // at once.
  EXPECT_EQ(WaitBusyClear(), 1);
}

TEST_F(SimCcd, ABusyLineCanStickAfterAGivenNumberOfWords) {
  camera_.StickBusyAfterWords(2);
  CameraLatchWrite(0x30, 0);
  for (int word = 0; word < 2; ++word) {
    PixelPulse();
    EXPECT_GT(WaitBusyClear(), 0) << "word " << word;
    ReadAdWord();
  }
  PixelPulse();
  EXPECT_EQ(WaitBusyClear(), -1);
  EXPECT_TRUE(camera_.BusyStuck());
  camera_.SetBusyStuck(false);
  EXPECT_EQ(WaitBusyClear(), 1);
}

TEST_F(SimCcd, EmptyPixelsReadTheBiasWithItsReadNoiseFromASeededTable) {
  auto sample = [&](int count) {
    CameraLatchWrite(0x30, 0);
    CameraLatchWrite(0x00, 0);
    return Digitise(count);
  };
  const std::vector<std::uint16_t> words = sample(4000);
  double sum = 0;
  double squares = 0;
  for (std::uint16_t word : words) {
    sum += word;
    squares += static_cast<double>(word) * word;
  }
  const double mean = sum / static_cast<double>(words.size());
  // The variance is the mean of the squares minus the square of the mean. With 4000 words the mean
  // is uncertain by only about a sixty-third of the noise, which makes the narrow limits workable.
  const double sigma = std::sqrt(squares / static_cast<double>(words.size()) - mean * mean);
  EXPECT_NEAR(mean, camera_.Bias(0), 0.5);
  EXPECT_NEAR(sigma, camera_.ReadNoise(0), 0.4);

  // Setting a seed restarts the noise sequence, so the same seed gives the same 50 words no matter
  // how many conversions came before.
  camera_.SetNoiseSeed(7);
  const std::vector<std::uint16_t> first = sample(50);
  camera_.SetNoiseSeed(7);
  EXPECT_EQ(sample(50), first);
  camera_.SetNoiseSeed(8);
  EXPECT_NE(sample(50), first);
}

// ---- Exposures
// ---------------------------------------------------------------------------------------

// Sends a packet with the handshake and takes its acknowledgement.
void SendPacket(const test::Nibbles& nibbles) {
  // Collects a reply of two nibbles, high one first: 0 and 6 are the byte 0x06, ASCII ACK.
  const test::Exchange exchange = test::Handshake::Run(nibbles, 2);
  ASSERT_EQ(exchange.taken, nibbles.size());
  ASSERT_EQ(exchange.reply, (test::Nibbles{0x0, 0x6}));
}

// Start packets for the imaging CCD with the time in hundredths of a second.
void StartImaging(unsigned hundredths) {
  // Type 0 with four data bytes: a 24-bit time, highest nibble first, and a last byte of 0 for the
  // imaging CCD. 200 is 0x0000C8, sent as 0, 0, 0, 0, C, 8.
  SendPacket({0xA, 0x5, 0x0, 0x4, static_cast<std::uint8_t>((hundredths >> 20) & 0xF),
              static_cast<std::uint8_t>((hundredths >> 16) & 0xF),
              static_cast<std::uint8_t>((hundredths >> 12) & 0xF),
              static_cast<std::uint8_t>((hundredths >> 8) & 0xF),
              static_cast<std::uint8_t>((hundredths >> 4) & 0xF),
              static_cast<std::uint8_t>(hundredths & 0xF), 0x0, 0x0});
}

TEST_F(SimCcd, ChargeIntegratesForTheExposureTimeOnlyAndAClearDiscardsIt) {
  const std::vector<float> rate = camera_.RateImage(0);
  const auto brightest =
      static_cast<std::size_t>(std::max_element(rate.begin(), rate.end()) - rate.begin());
  // The faintest pixel stays far from the full well, so it shows the exact proportion to time,
  // while the brightest may be clipped at 64000.
  const auto faint =
      static_cast<std::size_t>(std::min_element(rate.begin(), rate.end()) - rate.begin());

  StartImaging(200);
  bench_.Advance(Milliseconds(5000));  // the camera stops at 2 s
  const ChargeImage& truth = camera_.LastExposure(0);
  EXPECT_DOUBLE_EQ(truth.seconds, 2.0);
  EXPECT_NEAR(truth.adu[faint], rate[faint] * 2, 1e-3);
  EXPECT_NEAR(truth.adu[brightest], std::min(rate[brightest] * 2.0, 64000.0), 1.0);

  // Without a clear, the next exposure adds to what the CCD holds.
  StartImaging(100);
  bench_.Advance(Milliseconds(1000));
  EXPECT_NEAR(camera_.LastExposure(0).adu[faint], rate[faint] * 3, 1e-3);

  // Moving every row out empties the array.
  const CcdLayout& layout = camera_.Layout(0);
  CameraLatchWrite(0x30, 0);
  CameraLatchWrite(0x10, 8);
  // All lines are shifted, dummy lines included, so no image row stays behind to add to the next
  // exposure.
  for (int i = 0; i < layout.TotalLines(); ++i) {
    ImagingRowShift();
  }
  StartImaging(50);
  bench_.Advance(Milliseconds(500));
  EXPECT_NEAR(camera_.LastExposure(0).adu[faint], rate[faint] * 0.5, 1e-3);

  // A long exposure fills the brightest star's wells.
  StartImaging(10'000);
  bench_.Advance(Milliseconds(100'000));
  EXPECT_EQ(camera_.LastExposure(0).adu[brightest], 64000.0f);
}

TEST_F(SimCcd, DarkCurrentGrowsWithTheExposureTime) {
  camera_.SetImage(0, 0, 0, {});  // no light at all
  SensorModel sensor = camera_.Sensor(0);
  sensor.hotPixels = 0;
  sensor.darkRate = 2.0;
  camera_.SetSensor(0, sensor);
  StartImaging(1000);
  bench_.Advance(Milliseconds(10'000));
  const ChargeImage& truth = camera_.LastExposure(0);
  EXPECT_FLOAT_EQ(truth.At(0, 0), 20.0f);
  EXPECT_FLOAT_EQ(truth.At(700, 500), 20.0f);
  // The array was not cleared, so 30 s at 2 per second add 60 to the 20 already there.
  StartImaging(3000);
  bench_.Advance(Milliseconds(30'000));
  EXPECT_FLOAT_EQ(camera_.LastExposure(0).At(10, 10), 80.0f);
}

TEST_F(SimCcd, ASuppliedImageReplacesTheSkyPixelForPixel) {
  SensorModel sensor = camera_.Sensor(0);
  sensor.hotPixels = 0;
  sensor.darkRate = 0;
  camera_.SetSensor(0, sensor);
  std::vector<float> image(20 * 10);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<float>(i);
  }
  camera_.SetImage(0, 20, 10, image);
  StartImaging(150);
  bench_.Advance(Milliseconds(1500));
  const ChargeImage& truth = camera_.LastExposure(0);
  EXPECT_FLOAT_EQ(truth.At(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(truth.At(19, 0), 19 * 1.5f);
  // Images are row by row: x = 7, y = 9 is entry 9 x 20 + 7 = 187, exposed for 1.5 s.
  EXPECT_FLOAT_EQ(truth.At(7, 9), 187 * 1.5f);
  EXPECT_FLOAT_EQ(truth.At(20, 0), 0.0f);  // beyond the supplied image
  EXPECT_FLOAT_EQ(truth.At(0, 10), 0.0f);
}

TEST(SimSky, TheSyntheticSkyIsTheSameForTheSameSeedAndHasStarsOnABackground) {
  const VirtualClock clock;
  CameraHead a(clock, kKindCorvaB);
  CameraHead b(clock, kKindCorvaB);
  const std::vector<float>& sky = a.RateImage(0);
  EXPECT_EQ(sky, b.RateImage(0));
  std::vector<float> sorted = sky;
  std::sort(sorted.begin(), sorted.end());
  const float median = sorted[sorted.size() / 2];
  // The expected background is 64000 x 0.0004 + 0.4 = 26, so the count below takes pixels above
  // roughly 78.
  EXPECT_NEAR(median, 64000 * 4e-4 + 0.4, 4.0);
  EXPECT_GT(sorted.back(), 64000 * 0.125 * 0.5);  // the brightest star, well above the sky
  // Stars and hot pixels together stand out in a few thousand pixels.
  const auto bright =
      std::count_if(sky.begin(), sky.end(), [median](float v) { return v > median * 3; });
  EXPECT_GT(bright, 1000);
  EXPECT_LT(bright, 200'000);

  b.SetSky(0, SkyOptions{.seed = 9});
  EXPECT_NE(b.RateImage(0), sky);
  // Compares the tracking sky with a flat image made of its own first value, which proves only
  // that it is not uniform.
  EXPECT_NE(a.RateImage(1), std::vector<float>(a.RateImage(1).size(), a.RateImage(1)[0]));
}

}  // namespace
}  // namespace corva::sim
