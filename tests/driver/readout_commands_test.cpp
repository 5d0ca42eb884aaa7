// The readout-line, dump-lines and read-offset commands: their checks, the
// readout modes and window arithmetic, and the priority of the line readout.
#include "readout_commands.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "corvaa32.h"
#include "driver_state.h"
#include "platform.h"
#include "readout_traffic.h"

namespace corva {
namespace {

using test::CountWrites;
using test::SameTraffic;
using test::Traffic;

constexpr std::uint16_t kPort = 0x378;

// The last two totals are derived, not passed: a line is lead + trail + width and a frame is
// height + top + bottom. For the imaging CCD below that is 15 + 15 + 765 = 795 pixels and 510 + 5
// + 6 = 521 rows, numbers the traffic tests rely on.
void SetGeometry(CcdGeometry& g, std::int16_t width, std::int16_t height, std::int16_t top,
                 std::int16_t lead, std::int16_t bottom, std::int16_t trail) {
  g = CcdGeometry{width,
                  height,
                  top,
                  lead,
                  bottom,
                  trail,
                  static_cast<std::int16_t>(lead + trail + width),
                  static_cast<std::int16_t>(height + top + bottom),
                  {},
                  0};
  // Modes 0 to 8 get binning 1, 2, 3, 1, 2, 3, 1, 2, 3.
  for (int mode = 0; mode < 9; ++mode) {
    g.binning[mode] = static_cast<std::int16_t>(mode % 3 + 1);
  }
}

// A linked camera of `kind`, with the geometry the link command gives it.
void Linked(int kind) {
  driverState.camera.cameraPort = kPort;
  driverState.camera.linkUp = 1;
  driverState.camera.cameraKind = kind;
  // The highest valid CCD index, not a count: 0 refuses CCD 1, and 1 refuses CCD 2.
  driverState.camera.maxCcd = kind == KindLumio || kind == KindCorvaP ? 0 : 1;
  if (kind == KindLumio) {
    SetGeometry(driverState.camera.ccdGeometry[0], 320, 240, 2, 14, 0, 1);
  } else if (kind == KindCorvaP) {
    SetGeometry(driverState.camera.ccdGeometry[0], 640, 480, 17, 27, 0, 16);
  } else {
    SetGeometry(driverState.camera.ccdGeometry[0], 765, 510, 5, 15, 6, 15);
    SetGeometry(driverState.camera.ccdGeometry[1], 190, 162, 0, 6, 1, 12);
    // The tracking CCD keeps binning 1 and 2 for modes 0 and 1; modes 2 to 8 become 0, and the
    // tests expect mode 2 to be refused there.
    std::fill(std::begin(driverState.camera.ccdGeometry[1].binning) + 2,
              std::end(driverState.camera.ccdGeometry[1].binning), std::int16_t{0});
  }
}

// The mode sits in the low byte and the row count in the high byte, so Mode(3, 7) is 0x0703.
constexpr std::uint16_t Mode(int mode, int rows = 0) {
  return static_cast<std::uint16_t>(rows << 8 | mode);
}

class ReadoutCommands : public test::ReadoutTest {
 protected:
  // Tests start with a two-CCD camera; calling Linked again switches the kind but leaves the
  // exposure states and the port log as they are.
  ReadoutCommands() : ReadoutTest(kPort) { Linked(KindCorvaA); }
  // The priority lives outside the fixture, so it is put back here even if a test ended with it
  // raised.
  ~ReadoutCommands() override {
    platform::SetPriorityClass(platform::kNormalPriorityClass);
    platform::SetThreadPriority(platform::kThreadPriorityNormal);
  }

  // Taking the record by value lets a test pass a braced list and still gives the command an
  // address.
  std::int16_t Readout(ReadoutParams p, bool subtract = false) {
    return ReadoutLineCommand(&p, pixels.data(), subtract);
  }

  // 0xBEEF marks the words that a readout has not written.
  std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(2000, 0xBEEF);
};

TEST_F(ReadoutCommands, RefusesABadCcdOrOneThatIsNotIdleBeforeAnyPortAccess) {
  EXPECT_EQ(Readout({2, Mode(0), 0, 10}), ResBadParameter);
  driverState.exposure.ccdState[1] = 3;
  EXPECT_EQ(Readout({1, Mode(0), 0, 10}), ResExposing);
  Linked(KindLumio);
  // CCD 1 is still in state 3 here, so getting ResBadParameter and not ResExposing shows that the
  // index is checked before the state.
  EXPECT_EQ(Readout({1, Mode(0), 0, 10}), ResBadParameter);
  EXPECT_TRUE(machine.log.empty());
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
}

struct BadMode {
  int kind;
  std::uint16_t ccd;
  std::uint16_t modeWord;
};

void PrintTo(const BadMode& c, std::ostream* os) {
  *os << "kind " << c.kind << " ccd " << c.ccd << " modeWord 0x" << std::hex << c.modeWord;
}

class ReadoutBadMode : public ReadoutCommands, public ::testing::WithParamInterface<BadMode> {};

TEST_P(ReadoutBadMode, IsRefusedWithoutPortAccessAndPriorityRestored) {
  Linked(GetParam().kind);
  EXPECT_EQ(Readout({GetParam().ccd, GetParam().modeWord, 0, 10}), ResBadParameter);
  EXPECT_TRUE(machine.log.empty());
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
  EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal);
}

// Mode 9 lies past the last mode, and modes 3 and 5 need a row count in the high byte, which is 0
// here. Mode 2 of the tracking CCD has binning 0. The last two cases have a nonzero binning in the
// geometry (3 and 1), so their refusal depends on the camera kind: a Lumio reads modes up to 1, a
// CorvaP up to 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReadoutBadMode,
    ::testing::Values(BadMode{KindCorvaA, 0, Mode(9)}, BadMode{KindCorvaB, 0, Mode(3, 0)},
                      BadMode{KindCorvaA, 0, Mode(5, 0)}, BadMode{KindCorvaA, 1, Mode(2)},
                      BadMode{KindLumio, 0, Mode(2)}, BadMode{KindCorvaP, 0, Mode(3)}));

TEST_F(ReadoutCommands, LineReadoutRunsRaisedAndPutsThePriorityBack) {
  std::vector<std::uint32_t> classes;
  // The class is sampled from inside the readout, at each status read of the converter, since it
  // is normal again once the command returns.
  converter.onStatusRead = [&] { classes.push_back(platform::GetPriorityClass()); };
  EXPECT_EQ(Readout({0, Mode(0), 0, 4}), ResOk);
  // all_of is true for an empty list, so the next check would prove nothing without this one.
  ASSERT_FALSE(classes.empty());
  EXPECT_TRUE(std::all_of(classes.begin(), classes.end(),
                          [](std::uint32_t c) { return c == platform::kRealtimePriorityClass; }));
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
  EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal);

  // A converter that stops answering ends the readout early; the priority must come back on that
  // path too.
  converter.stuckAfterPulses = 0;
  EXPECT_EQ(Readout({0, Mode(0), 0, 4}), ResAdTimeout);
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
}

TEST_F(ReadoutCommands, ImagingWindowIsBinnedFromTheLeadingPixels) {
  EXPECT_EQ(Readout({0, Mode(1), 10, 5}), ResOk);
  Traffic expected(kPort);
  // The whole 795-pixel line is clocked out first, then mode 1 shifts two rows.
  expected.ClockImaging(795, 0).Latch(0x30, 0).Latch(0x10, 8).RowShift().RowShift();
  // The window start counts binned pixels, so 10 at binning 2 skips 20 pixels, and the 15 leading
  // ones make it 35.
  expected.Latch(0x10, 0).ClockImaging(2 * 10 + 15, 0).ClockImaging(2, 1).Latch(0x00, 4);
  // 795 - 15 - 2 x 5 trailing pixels, 770 in bursts.
  expected.Samples(5).Wait().ClockImaging(770, 0);
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

// Rows per line and lines summed by mode: mode 0 to 2 one to three rows,
// 3 to 5 the high byte, 6 to 8 one row and one to three lines.
struct ModeCase {
  std::uint16_t modeWord;
  int rowTransfers;  // in all
  int samples;       // per pixel
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "modeWord 0x" << std::hex << c.modeWord;
}

class ImagingModes : public ReadoutCommands, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ImagingModes, TransferRowsAndSumLines) {
  EXPECT_EQ(Readout({0, GetParam().modeWord, 0, 3}), ResOk);
  // Each row transfer writes 0x9A twice, so mode 5 with 255 rows gives 510 writes.
  EXPECT_EQ(CountWrites(machine, kPort, 0x9A), 2u * GetParam().rowTransfers);  // 0x10:10
  // Summed lines are converted one by one: mode 8 reads 3 pixels x 3 lines = 9 words.
  EXPECT_EQ(converter.WordsRead(), 3 * GetParam().samples);
}

// 255 is the largest row count the high byte holds. Mode(6, 9) still transfers one row, because
// the high byte counts only in modes 3 to 5.
INSTANTIATE_TEST_SUITE_P(Modes, ImagingModes,
                         ::testing::Values(ModeCase{Mode(0), 1, 1}, ModeCase{Mode(2), 3, 1},
                                           ModeCase{Mode(3, 7), 7, 1},
                                           ModeCase{Mode(5, 255), 255, 1},
                                           ModeCase{Mode(6, 9), 1, 1}, ModeCase{Mode(7), 2, 2},
                                           ModeCase{Mode(8), 3, 3}));

TEST_F(ReadoutCommands, TrackingWindowIsMirrored) {
  // Width 190 at binning 2 is 95 binned columns: pixels 10 to 39 start at
  // column 95 - 40 = 55, that is 110 pixels after the six leading ones.
  EXPECT_EQ(Readout({1, Mode(1), 10, 30}), ResOk);
  Traffic expected(kPort);
  // Binning 2 transfers two rows, and the 30 binned pixels take 2 samples each, 60 in all.
  expected.TrackingRowTransfer(2).ClockTracking(116).PulseTracking(2);
  expected.Latch(0x00, 0).Latch(0x30, 4).TrackingSamples(60).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, expected));
}

// Both windows follow start x binning + leading pixels: the Lumio skips 2 x 3 + 14 = 20 and takes
// 2 x 2 = 4 samples, the CorvaP skips 3 x 2 + 27 = 33 and takes 1 x 3 = 3.
TEST_F(ReadoutCommands, SingleCcdWindowsStartAfterTheLeadingPixels) {
  Linked(KindLumio);
  EXPECT_EQ(Readout({0, Mode(1), 3, 2}), ResOk);
  Traffic lumio(kPort);
  lumio.Latch(0x00, 0).Latch(0x10, 2).Latch(0x10, 6).Latch(0x10, 4).Latch(0x10, 6);
  lumio.Latch(0x10, 4).Latch(0x10, 0).ClockSingle(2 * 3 + 14).PulseSingle(2).Samples(4).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, lumio));

  // Linked does not empty the log, and the comparison below covers the whole of it.
  machine.log.clear();
  Linked(KindCorvaP);
  EXPECT_EQ(Readout({0, Mode(2), 2, 1}), ResOk);
  Traffic corvaP(kPort);
  corvaP.Latch(0x00, 0).Latch(0x10, 2);
  // One pair of latch values 6 and 4 moves one row, and mode 2 bins three.
  for (int row = 0; row < 3; ++row) {
    corvaP.Latch(0x10, 6).Latch(0x10, 4);
  }
  corvaP.Latch(0x10, 0).ClockSingle(3 * 2 + 27).PulseSingle(2).Samples(3).Wait();
  EXPECT_TRUE(SameTraffic(machine.log, corvaP));
}

// A plain readout stores 1000 - 400 = 600. With subtraction the caller's old value is taken off
// and 100 is added back: 600 - 100 + 100 = 600 and 600 - 250 + 100 = 450.
TEST_F(ReadoutCommands, ThroughTheDispatcherCommand14SubtractsTheCallersLine) {
  driverState.readout.offsetImaging = 400;
  converter.fill = 1000;
  pixels[0] = 100;
  pixels[1] = 250;
  ReadoutParams p{0, Mode(0), 0, 2};
  EXPECT_EQ(DuzUruCommand(CmdReadoutSubtract, &p, pixels.data()), ResOk);
  EXPECT_EQ(pixels[0], 600);
  EXPECT_EQ(pixels[1], 450);
  // The count is 2, so the third word keeps its mark.
  EXPECT_EQ(pixels[2], 0xBEEF);
  // The plain command ignores what the buffer held, here 450, and overwrites it.
  EXPECT_EQ(DuzUruCommand(CmdReadoutLine, &p, pixels.data()), ResOk);
  EXPECT_EQ(pixels[1], 600);
}

// ---- Dump lines ---------------------------------------------------------------

class DumpCommand : public ReadoutCommands {
 protected:
  std::int16_t Dump(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t lines) {
    DumpParams p{ccd, modeWord, lines};
    return DumpLinesCommand(&p);
  }
};

TEST_F(DumpCommand, ShiftsPerLineFollowTheMode) {
  EXPECT_EQ(Dump(0, Mode(4, 3), 2), ResOk);
  EXPECT_EQ(CountWrites(machine, kPort, 0x9A), 2u * 6);  // 2 lines x 3 rows
  machine.log.clear();
  // A dump accepts a zero row count and shifts nothing, whereas a line readout refuses the same
  // mode word.
  EXPECT_EQ(Dump(0, Mode(3, 0), 2), ResOk);
  EXPECT_EQ(CountWrites(machine, kPort, 0x9A), 0u);
  machine.log.clear();
  // Mode 8 sums three lines of one row each, so two dumped lines are again six rows.
  EXPECT_EQ(Dump(0, Mode(8), 2), ResOk);
  EXPECT_EQ(CountWrites(machine, kPort, 0x9A), 2u * 6);
  machine.log.clear();
  EXPECT_EQ(Dump(0, Mode(2), 1), ResOk);
  Traffic expected(kPort);
  expected.Latch(0x10, 0).Latch(0x30, 0).Latch(0x10, 8).RowShift().RowShift().RowShift();
  // The last two steps are appended to the expected traffic inside the call: the line is flushed
  // once, after all row shifts.
  EXPECT_TRUE(SameTraffic(machine.log, expected.Latch(0x10, 8).ClockImaging(800, 0)));
}

TEST_F(DumpCommand, TrackingAndSingleCcdDumps) {
  EXPECT_EQ(Dump(1, Mode(1), 3), ResOk);
  EXPECT_EQ(CountWrites(machine, kPort, 0x8F), 2u * 6);  // 0x00:15 per row, 3 lines x 2
  // The flushed line is 190 + 6 + 12 = 208 pixels, and it is flushed once for all three lines.
  EXPECT_EQ(converter.Pulses(), 20 + 8);                 // one flush of 208 pixels

  machine.log.clear();
  Linked(KindLumio);
  // The dump takes mode 8 here although a line readout on this camera already refuses mode 2.
  EXPECT_EQ(Dump(0, Mode(8), 2), ResOk);  // every mode to 8 on the single-CCD cameras
  EXPECT_EQ(CountWrites(machine, kPort, 0x96), 2u * 6);  // 0x10:6
}

TEST_F(DumpCommand, RefusesBadCcdsModesAndExposingCcds) {
  EXPECT_EQ(Dump(2, Mode(0), 1), ResBadParameter);
  EXPECT_EQ(Dump(0, Mode(9), 1), ResBadParameter);
  EXPECT_EQ(Dump(1, Mode(2), 1), ResBadParameter);
  driverState.exposure.ccdState[0] = 2;
  EXPECT_EQ(Dump(0, Mode(0), 1), ResExposing);
  Linked(KindCorvaP);
  // CCD 0 is still exposing, but the bad index of a single-CCD camera is what gets reported.
  EXPECT_EQ(Dump(1, Mode(0), 1), ResBadParameter);
  EXPECT_TRUE(machine.log.empty());
}

// ---- Read offset ------------------------------------------------------------------

class ReadOffset : public ReadoutCommands {
 protected:
  std::int16_t Read(std::uint16_t ccd) {
    ReadOffsetParams p{ccd};
    return ReadOffsetCommand(&p, &result);
  }
  // Starts at 0 so that a refused read can be seen to leave it alone.
  ReadOffsetResult result{0};
};

TEST_F(ReadOffset, ImagingCcdIsClearedRecalibratedAndMeasured) {
  converter.fill = 1234;
  EXPECT_EQ(Read(0), ResOk);
  EXPECT_EQ(result.offsetAverage, 1234);
  // The stored offset is the measured level less 100, while the result reports the level itself.
  EXPECT_EQ(driverState.readout.offsetImaging, 1134);
  // One pass clears 510 + 5 + 6 = 521 rows.
  EXPECT_EQ(CountWrites(machine, kPort, 0x9A), 2u * (521 + 1));  // one pass and the calibration row
}

TEST_F(ReadOffset, TrackingCcd) {
  converter.fill = 800;
  EXPECT_EQ(Read(1), ResOk);
  EXPECT_EQ(result.offsetAverage, 800);
  // The tracking frame has 162 + 0 + 1 = 163 rows.
  EXPECT_EQ(CountWrites(machine, kPort, 0x8B), 2u * 163);  // one clear pass: 0x00:11 per row
  // Measuring the tracking CCD leaves the offset of the imaging CCD untouched.
  EXPECT_EQ(driverState.readout.offsetImaging, 0);
}

TEST_F(ReadOffset, SingleCcdSamplesAreMaskedOnTheCorvaPOnly) {
  // Bits 12 and 13 lie above the value 700: the Lumio reports them as part of the level, the
  // CorvaP drops them.
  converter.fill = 0x3000 | 700;
  Linked(KindLumio);
  EXPECT_EQ(Read(0), ResOk);
  EXPECT_EQ(result.offsetAverage, 0x3000 | 700);
  Linked(KindCorvaP);
  EXPECT_EQ(Read(0), ResOk);
  EXPECT_EQ(result.offsetAverage, 700);
  EXPECT_EQ(driverState.readout.offsetKind8, 0);  // a measurement stores nothing
}

TEST_F(ReadOffset, RefusesTheTrackingCcdOfASingleCcdCamera) {
  Linked(KindLumio);
  EXPECT_EQ(Read(1), ResBadParameter);
  EXPECT_TRUE(machine.log.empty());
}

TEST_F(ReadOffset, RefusesACcdThatHoldsAnExposure) {
  for (const int ccd : {0, 1}) {
    for (const std::int32_t state : {2, 3}) {
      driverState.exposure.ccdState[ccd] = state;
      EXPECT_EQ(Read(static_cast<std::uint16_t>(ccd)), ResExposing);
    }
    // Back to idle, so that the refusals for CCD 1 come from its own state alone.
    driverState.exposure.ccdState[ccd] = 0;
  }
  EXPECT_TRUE(machine.log.empty());
  EXPECT_EQ(result.offsetAverage, 0);
}

// State 2 blocks the measurement on a two-CCD camera but not here, where no image row is moved and
// the charge being collected stays in place.
TEST_F(ReadOffset, SingleCcdMeasurementLeavesTheImageAreaAloneAndRunsWhileExposing) {
  Linked(KindCorvaP);
  driverState.exposure.ccdState[0] = 2;
  converter.fill = 500;
  EXPECT_EQ(Read(0), ResOk);
  EXPECT_EQ(result.offsetAverage, 500);
  EXPECT_EQ(CountWrites(machine, kPort, 0x96), 0u);  // no row transfer
}

}  // namespace
}  // namespace corva
