#include "clears_offsets.h"

#include "camera_port.h"
#include "clock_sequences.h"
#include "driver_state.h"

namespace corva {

namespace {

constexpr std::int16_t kPhasePause = 10;
constexpr int kCalibrationSamples = 25;
constexpr int kMeasurementSamples = 128;

// One row into the serial register, framed as the clears frame it: phase 8
// before the transfer, 0 after it, each with its settling pause.
void ClearRowShift() {
  CameraLatchWrite(latch::kVertical, 8);
  CameraPortPause(kPhasePause);
  ImagingRowShift();
  CameraLatchWrite(latch::kVertical, 0);
  CameraPortPause(kPhasePause);
}

// `count` samples: wait, pulse, read, each word ANDed with `mask`, summed.
std::int16_t SumSamples(void (*pulse)(), int count, std::uint16_t mask, std::uint32_t& sum) {
  sum = 0;
  for (int i = 0; i < count; ++i) {
    const std::int16_t result = WaitBusyClear();
    if (result != ResOk) {
      return result;
    }
    pulse();
    sum += ReadAdWord() & mask;
  }
  return ResOk;
}

// The 25-sample bias, rounded to the nearest integer, less the pedestal.
std::uint16_t CalibratedOffset(std::uint32_t sum) {
  const std::uint32_t average = (sum + kCalibrationSamples / 2) / kCalibrationSamples;
  return static_cast<std::uint16_t>(average >= kPedestal ? average - kPedestal : 0);
}

// Steps 4 to 6 of every measurement: 128 samples, the rounded average (halves
// up) into the result, a last busy wait.
std::int16_t Measure(void (*pulse)(), std::uint16_t mask, ReadOffsetResult* result) {
  std::uint32_t sum = 0;
  const std::int16_t sampled = SumSamples(pulse, kMeasurementSamples, mask, sum);
  if (sampled != ResOk) {
    return sampled;
  }
  result->offsetAverage = static_cast<std::uint16_t>((sum + kMeasurementSamples / 2) >> 7);
  return WaitBusyClear();
}

}  // namespace

std::int16_t ClearImagingCcd(std::int16_t lines, std::int16_t pixelsPerLine, std::int16_t passes,
                             std::int16_t leadingPixels) {
  CameraLatchWrite(latch::kControl, 0);
  CameraLatchWrite(latch::kClock, 8);  // every pulse a burst of ten
  const auto rows = static_cast<std::int16_t>(passes * lines);
  for (int row = 0; row < rows; ++row) {
    ClearRowShift();
    PixelPulse();
    const std::int16_t result = WaitBusyClear();
    if (result != ResOk) {
      return result;
    }
  }
  const std::int16_t result = CalibrateOffsetImaging(pixelsPerLine, leadingPixels);
  // The vertical phases rest at 4 while the CCD integrates; the end of the
  // exposure lowers them to 0.
  CameraLatchWrite(latch::kVertical, 4);
  return result;
}

std::int16_t ClearTrackingCcd(std::int16_t lines, std::int16_t passes, std::int16_t leadingPixels) {
  CameraLatchWrite(latch::kControl, 4);
  const auto rows = static_cast<std::int16_t>(passes * lines);
  for (int row = 0; row < rows; ++row) {
    // Entering phase 3 opens the serial register's dump gate; 15, 14 moves a
    // row; 8 puts the clock group back in burst mode for the flush.
    constexpr std::uint8_t kPhases[] = {11, 15, 14, 8};
    for (const std::uint8_t phase : kPhases) {
      CameraLatchWrite(latch::kClock, phase);
    }
    TrackingPixelPulse();
    const std::int16_t result = WaitBusyClear();
    if (result != ResOk) {
      return result;
    }
  }
  return CalibrateOffsetTracking(leadingPixels);
}

std::int16_t CalibrateOffsetImaging(std::int16_t pixelsPerLine, std::int16_t leadingPixels) {
  std::int16_t result = ClockImagingPixels(pixelsPerLine, 0);
  if (result != ResOk) {
    return result;
  }
  // A row of the freshly cleared CCD: its first image pixels are the samples.
  CameraLatchWrite(latch::kControl, 0);
  ClearRowShift();
  result = ClockImagingPixels(leadingPixels, 0);
  if (result == ResOk) {
    result = ClockImagingPixels(2, 0);
  }
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kClock, 0);
  std::uint32_t sum = 0;
  result = SumSamples(PixelPulse, kCalibrationSamples, 0xFFFF, sum);
  if (result != ResOk) {
    return result;
  }
  driverState.readout.offsetImaging = CalibratedOffset(sum);
  return WaitBusyClear();
}

std::int16_t CalibrateOffsetKind8(std::int16_t pixelsPerLine) {
  CameraLatchWrite(latch::kClock, 4);
  // The serial register emptied twice over, then two pulses ahead of the samples.
  std::int16_t result = ClockSinglePixels(static_cast<std::int16_t>(2 * pixelsPerLine));
  if (result == ResOk) {
    result = PulseSinglePixels(2);
  }
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kClock, 0);
  std::uint32_t sum = 0;
  result = SumSamples(PixelPulse, kCalibrationSamples, 0x0FFF, sum);  // a 12-bit converter
  if (result != ResOk) {
    return result;
  }
  driverState.readout.offsetKind8 = CalibratedOffset(sum);
  return WaitBusyClear();
}

std::int16_t CalibrateOffsetTracking(std::int16_t) { return ResOk; }

std::int16_t CalibrateOffsetKind6(std::int16_t) { return ResOk; }

std::int16_t MeasureOffsetImaging(std::int16_t lines, std::int16_t pixelsPerLine,
                                  ReadOffsetResult* result, std::int16_t leadingPixels) {
  std::int16_t r = ClearImagingCcd(lines, pixelsPerLine, 1, leadingPixels);
  if (r != ResOk) {
    return r;
  }
  CameraLatchWrite(latch::kVertical, 0);
  // No row follows: the samples come from the emptied serial register.
  r = ClockImagingPixels(pixelsPerLine, 0);
  if (r == ResOk) {
    r = ClockImagingPixels(2, 0);
  }
  if (r != ResOk) {
    return r;
  }
  CameraLatchWrite(latch::kClock, 0);
  CameraLatchWrite(latch::kControl, 0);
  return Measure(PixelPulse, 0xFFFF, result);
}

std::int16_t MeasureOffsetTracking(std::int16_t lines, std::int16_t pixelsPerLine,
                                   ReadOffsetResult* result, std::int16_t leadingPixels) {
  std::int16_t r = ClearTrackingCcd(lines, 1, leadingPixels);
  if (r == ResOk) {
    r = ClockTrackingPixels(pixelsPerLine);
  }
  if (r == ResOk) {
    r = PulseTrackingPixels(2);
  }
  if (r != ResOk) {
    return r;
  }
  CameraLatchWrite(latch::kClock, 0);
  CameraLatchWrite(latch::kControl, 4);
  return Measure(TrackingPixelPulse, 0xFFFF, result);
}

std::int16_t MeasureOffsetSingle(std::int16_t pixelsPerLine, ReadOffsetResult* result,
                                 std::uint16_t mask) {
  std::int16_t r = ClockSinglePixels(static_cast<std::int16_t>(2 * pixelsPerLine));
  if (r == ResOk) {
    r = PulseSinglePixels(2);
  }
  if (r != ResOk) {
    return r;
  }
  CameraLatchWrite(latch::kClock, 0);
  return Measure(PixelPulse, mask, result);
}

}  // namespace corva
