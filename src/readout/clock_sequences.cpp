#include "clock_sequences.h"

#include <algorithm>

#include "camera_port.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "parallel_port.h"

namespace corva {

namespace {

// Ten reads of the data register between the imaging CCD's vertical phases.
constexpr std::int16_t kPhasePause = 10;

// Horizontal clocking mode of the imaging CCD: a burst of ten per pulse, or
// one pixel binned over 1, 2 or 3 columns.
constexpr std::uint8_t kImagingBurst = 8;
constexpr std::uint8_t kImagingBinCodes[3] = {0, 4, 12};

// The tracking CCD's and the single-CCD cameras' modes.
constexpr std::uint8_t kTrackingBurst = 8;
constexpr std::uint8_t kSingleBurst = 1;
constexpr std::uint8_t kSinglePixels = 0;

constexpr std::uint8_t kTrackingHold = 4;  // control bit 2, held through tracking work

using Pulse = void (*)();

// `count` pulses, each followed by the busy wait; stops at the first wait
// that gives up.
std::int16_t PulseAndWait(Pulse pulse, int count) {
  for (int i = 0; i < count; ++i) {
    pulse();
    const std::int16_t result = WaitBusyClear();
    if (result != ResOk) {
      return result;
    }
  }
  return ResOk;
}

// Bursts first (the clock group already in burst mode), then the mode for
// the remainder, then the remainder as single pulses.
std::int16_t BurstsThenSingles(Pulse pulse, std::int16_t n, std::uint8_t singleMode) {
  std::int16_t result = PulseAndWait(pulse, n / 10);
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kClock, singleMode);
  return PulseAndWait(pulse, n % 10);
}

// Rows of a line dump: `lines` times `shiftsPerLine` transfers; a count of 0
// or less means none.
int RowsOf(std::int16_t lines, std::int16_t shiftsPerLine) {
  return lines > 0 && shiftsPerLine > 0 ? lines * shiftsPerLine : 0;
}

}  // namespace

void PixelPulse() {
  StrobeLatches(driverState.camera.cameraPort, latch::kControl | 8, latch::kControl | 0);
}

void TrackingPixelPulse() {
  StrobeLatches(driverState.camera.cameraPort, latch::kControl | 8 | kTrackingHold,
                latch::kControl | kTrackingHold);
}

std::int16_t WaitBusyClear() {
  for (int read = 0; read < kBusyReads; ++read) {
    if ((CameraStatusRead(0x00) & 0x10) == 0) {
      return ResOk;
    }
  }
  return ResAdTimeout;
}

std::uint16_t ReadAdWord() {
  // Each select presents one nibble of the word on status bits 3 to 6.
  constexpr std::uint8_t kSelects[4] = {0x00, 0x10, 0x20, 0x30};
  const std::uint16_t port = driverState.camera.cameraPort;
  std::uint8_t status[4];
  PortOutInSequence(port, kSelects, StatusRegister(port), status, 4);
  unsigned word = 0;
  for (unsigned k = 0; k < 4; ++k) {
    word |= ((status[k] >> 3) & 0x0Fu) << (4 * k);
  }
  return static_cast<std::uint16_t>(word);
}

void ImagingRowShift() {
  constexpr std::uint8_t kPhases[] = {9, 10, 9, 8};
  for (const std::uint8_t phase : kPhases) {
    CameraLatchWrite(latch::kVertical, phase);
    CameraPortPause(kPhasePause);
  }
}

std::int16_t ClockImagingPixels(std::int16_t n, std::int16_t binCode) {
  CameraLatchWrite(latch::kControl, 0);
  CameraLatchWrite(latch::kClock, kImagingBurst);
  const std::uint8_t code = kImagingBinCodes[std::clamp<int>(binCode, 0, 2)];
  return BurstsThenSingles(PixelPulse, n, code);
}

std::int16_t ClockTrackingPixels(std::int16_t n) {
  CameraLatchWrite(latch::kControl, kTrackingHold);
  CameraLatchWrite(latch::kClock, kTrackingBurst);
  return BurstsThenSingles(TrackingPixelPulse, n, 0);
}

std::int16_t ClockSinglePixels(std::int16_t n) {
  CameraLatchWrite(latch::kClock, kSingleBurst);
  return BurstsThenSingles(PixelPulse, n, kSinglePixels);
}

std::int16_t PulseTrackingPixels(std::int16_t n) {
  CameraLatchWrite(latch::kClock, 0);
  return PulseAndWait(TrackingPixelPulse, n);
}

std::int16_t PulseSinglePixels(std::int16_t n) {
  CameraLatchWrite(latch::kClock, kSinglePixels);
  return PulseAndWait(PixelPulse, n);
}

std::int16_t DumpImagingLines(std::int16_t pixelsPerLine, std::int16_t lines,
                              std::int16_t shiftsPerLine) {
  CameraLatchWrite(latch::kVertical, 0);
  CameraLatchWrite(latch::kControl, 0);
  // Flushing in bursts only: the line rounded up to whole bursts of ten.
  const auto flush = static_cast<std::int16_t>((pixelsPerLine + 9) / 10 * 10);
  for (int line = 0; line < lines; ++line) {
    CameraLatchWrite(latch::kVertical, 8);
    for (int shift = 0; shift < shiftsPerLine; ++shift) {
      ImagingRowShift();
    }
    CameraLatchWrite(latch::kVertical, 8);
    // The charge of up to five lines collects in the serial register; it is
    // flushed after every fifth line and after each of the last three.
    if (line % 5 == 4 || line >= lines - 3) {
      const std::int16_t result = ClockImagingPixels(flush, 0);
      if (result != ResOk) {
        return result;
      }
    }
  }
  return ResOk;
}

std::int16_t DumpTrackingLines(std::int16_t pixelsPerLine, std::int16_t lines,
                               std::int16_t shiftsPerLine) {
  CameraLatchWrite(latch::kControl, kTrackingHold);
  CameraLatchWrite(latch::kClock, 10);
  for (int row = RowsOf(lines, shiftsPerLine); row > 0; --row) {
    CameraLatchWrite(latch::kClock, 15);
    CameraLatchWrite(latch::kClock, 14);
    CameraLatchWrite(latch::kClock, 10);
  }
  CameraLatchWrite(latch::kClock, 0);
  return ClockTrackingPixels(pixelsPerLine);
}

std::int16_t DumpSingleLines(std::int16_t pixelsPerLine, std::int16_t lines,
                             std::int16_t shiftsPerLine) {
  CameraLatchWrite(latch::kClock, 0);
  for (int row = RowsOf(lines, shiftsPerLine); row > 0; --row) {
    constexpr std::uint8_t kPhases[] = {2, 6, 4, 0};
    for (const std::uint8_t phase : kPhases) {
      CameraLatchWrite(latch::kVertical, phase);
    }
  }
  const std::int16_t result = ClockSinglePixels(pixelsPerLine);
  // No line read after a dump is repaired on account of a subtrahend from
  // before it, wherever in the line that subtrahend was.
  std::fill_n(driverState.readout.subtractLine, kSubtractLineSize, std::uint16_t{0});
  return result;
}

}  // namespace corva
