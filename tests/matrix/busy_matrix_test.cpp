// The converter's fault matrix. A line is read, with a line subtracted,
// from every CCD of every kind in every readout mode while the busy line
// sticks: from before the command, or right after any one sample of the line
// has been read. Every cell must end in ResAdTimeout with exactly the pixels
// completed before the stuck wait in the caller's buffer (none from a summed
// readout) and no repair pass run, the single-CCD subtrahend memory taken
// over only once the skip to the window is done, the priority back where it
// was; then, with the converter recovered, the next line must read whole.
//
// The cells are generated from the readout modes. Each kind shares one bench
// and one link across its cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "platform.h"

namespace corva {
namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

bool IsDual(int kind) { return kind != KindLumio && kind != KindCorvaP; }

// One readout mode of one CCD, and the window of the line the cells read.
struct Readout {
  int kind;
  int ccd;
  int mode;
  int pixelStart;
  int pixelLength;
  int samples;    // digitised per delivered pixel
  int lines;      // lines summed into one
  bool reversed;  // the tracking CCD fills the buffer from its end
};

struct Cell {
  Readout readout;
  int stuckAfter;  // samples read before the busy line sticks; -1: stuck from the start
  std::string name;
};

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.name; }

std::vector<Readout> Readouts() {
  std::vector<Readout> readouts;
  for (const int kind : {KindCorvaA, KindCorvaB, KindLumio, KindCorvaP}) {
    for (int ccd = 0; ccd < (IsDual(kind) ? 2 : 1); ++ccd) {
      const int width = sim::CameraHead::LayoutOf(kind, ccd).width;
      const bool imaging = IsDual(kind) && ccd == 0;
      const int modes = imaging ? 9 : kind == KindCorvaP ? 3 : 2;
      for (int mode = 0; mode < modes; ++mode) {
        const int bin = imaging ? mode % 3 + 1 : mode + 1;
        Readout r{kind, ccd, mode, 0, width / bin, 1, 1, !imaging && IsDual(kind)};
        if (imaging) {
          r.lines = mode >= 6 ? mode - 5 : 1;
        } else {
          r.samples = bin;
        }
        readouts.push_back(r);
      }
    }
  }
  return readouts;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const Readout& r : Readouts()) {
    const std::string prefix = "Kind" + std::to_string(r.kind) + "_Ccd" + std::to_string(r.ccd) +
                               "_Mode" + std::to_string(r.mode) + "_";
    cells.push_back({r, -1, prefix + "StuckFromTheStart"});
    for (int q = 0; q < r.pixelLength * r.samples * r.lines; ++q) {
      cells.push_back({r, q, prefix + "StuckAfterSample" + std::to_string(q)});
    }
  }
  return cells;
}

std::uint16_t ModeWordOf(const Readout& r) {
  // Modes 3 to 5 transfer two rows per line.
  return test::ModeWord(r.mode, r.mode >= 3 && r.mode <= 5 ? 2 : 0);
}

class BusyMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  static void TearDownTestSuite() { test::DropSharedSession(); }
};

// Subtrahends far above any dark pixel: every pixel the readout completes
// comes out 0, every one it does not keeps its subtrahend, and a repair pass
// (which none may run after a time-out) would show as a mean of the two.
std::uint16_t Subtrahend(std::size_t entry) { return static_cast<std::uint16_t>(0xB000 + entry); }

TEST_P(BusyMatrix, EndsInAdTimeoutWithTheCompletedPixelsAndTheNextLineReads) {
  const Cell& cell = GetParam();
  const Readout& r = cell.readout;
  test::BenchSession& session = test::SharedSession(r.kind);
  ASSERT_EQ(driverState.camera.linkUp, 1);
  const auto length = static_cast<std::size_t>(r.pixelLength);
  const auto ccd = static_cast<std::uint16_t>(r.ccd);
  const std::vector<std::uint16_t> memory(driverState.readout.subtractLine,
                                          driverState.readout.subtractLine + kSubtractLineSize);

  if (cell.stuckAfter < 0) {
    session.head.SetBusyStuck(true);
  } else {
    session.head.StickBusyAfterWords(cell.stuckAfter + 1);
  }
  ReadoutParams params{ccd, ModeWordOf(r), static_cast<std::int16_t>(r.pixelStart),
                       static_cast<std::int16_t>(r.pixelLength)};
  std::vector<std::uint16_t> subtrahends(length);
  for (std::size_t entry = 0; entry < length; ++entry) {
    subtrahends[entry] = Subtrahend(entry);
  }
  std::vector<std::uint16_t> pixels = subtrahends;
  EXPECT_EQ(DuzUruCommand(CmdReadoutSubtract, &params, pixels.data()), ResAdTimeout);
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
  EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal);
  EXPECT_EQ(driverState.camera.busy, 0);

  // A pixel is stored once its last sample is in; a summed line not at all.
  const std::size_t stored = r.lines > 1 || cell.stuckAfter < 0
                                 ? 0
                                 : static_cast<std::size_t>((cell.stuckAfter + 1) / r.samples);
  std::size_t wrong = length;  // the first pixel, in reading order, not as it should be
  for (std::size_t k = 0; k < length && wrong == length; ++k) {
    const std::size_t entry = r.reversed ? length - 1 - k : k;
    if (pixels[entry] != (k < stored ? 0 : subtrahends[entry])) {
      wrong = k;
    }
  }
  EXPECT_EQ(wrong, length) << stored << " pixels should be stored";

  // The single-CCD readouts take the subtrahends into their memory once past
  // the skip to the window, which a busy line stuck from the start stops.
  if (!IsDual(r.kind)) {
    const std::uint16_t* line = driverState.readout.subtractLine;
    const std::uint16_t* previous = driverState.readout.prevSubtractLine;
    if (cell.stuckAfter < 0) {
      EXPECT_TRUE(std::equal(memory.begin(), memory.end(), line));
    } else {
      EXPECT_TRUE(std::equal(subtrahends.begin(), subtrahends.end(), line));
      EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(length),
                             previous));
    }
  }

  // The next line: a few pixels from the start of the window, every one read.
  session.head.SetBusyStuck(false);
  params.pixelLength = 4;
  std::vector<std::uint16_t> next(4, kUntouched);
  EXPECT_EQ(DuzUruCommand(CmdReadoutLine, &params, next.data()), ResOk);
  EXPECT_EQ(std::count(next.begin(), next.end(), kUntouched), 0);
}

INSTANTIATE_TEST_SUITE_P(Cells, BusyMatrix, ::testing::ValuesIn(Cells()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace corva
