#include "single_readout.h"

#include <algorithm>

#include "camera_port.h"
#include "clock_sequences.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "pixel_values.h"

namespace corva {

namespace {

// The Lumio's mode 0 marks saturation with 0x7FFF.
constexpr PixelScale kKind6Scales[2] = {{32760, 0x7FFF}, {63000, 0xFFFF}};
constexpr std::uint16_t kKind6RepairThreshold = 8000;

// The Corva-P sums one to three 12-bit samples per pixel.
constexpr PixelScale kKind8Scales[3] = {{4094, 0x0FFF}, {8190, 0x1FFF}, {12285, 0x2FFF}};
constexpr std::uint16_t kKind8RepairThresholds[3] = {600, 3500, 5000};

// A sample, or ResAdTimeout.
struct Sample {
  std::int16_t result;
  std::uint32_t value;
};

template <void (*pulse)()>
Sample TakeSample() {
  const std::int16_t result = WaitBusyClear();
  if (result != ResOk) {
    return {result, 0};
  }
  pulse();
  return {ResOk, ReadAdWord()};
}

// The single-CCD row transfer: phase 2 empties the serial register, 6 then 4
// moves a row, `rows` times; the phases rest at 0.
void SingleRowTransfer(int rows) {
  CameraLatchWrite(latch::kClock, 0);
  CameraLatchWrite(latch::kVertical, 2);
  for (int row = 0; row < rows; ++row) {
    CameraLatchWrite(latch::kVertical, 6);
    CameraLatchWrite(latch::kVertical, 4);
  }
  CameraLatchWrite(latch::kVertical, 0);
}

// Skips to the window: the leading pixels, then the two pulses by which the
// converter lags.
std::int16_t SkipToWindow(std::int16_t skipPixels) {
  const std::int16_t result = ClockSinglePixels(skipPixels);
  return result != ResOk ? result : PulseSinglePixels(2);
}

// The subtrahend memory moves on by one line: this line's subtrahends become
// the previous line's, and the caller's (or zeros) are this line's.
void RememberSubtrahends(const LineBuffer& pixels, int length, bool subtract) {
  for (int j = 0; j < length; ++j) {
    driverState.readout.prevSubtractLine[j] = driverState.readout.subtractLine[j];
    driverState.readout.subtractLine[j] = subtract ? pixels.Get(j) : std::uint16_t{0};
  }
}

// A pixel whose subtrahend is high (in this line, or with `previousToo` in the
// line before) takes the mean of its neighbours; the left one as already
// stored, repaired or not. The first and the last pixel stay.
void RepairLine(LineBuffer& pixels, int length, std::uint16_t threshold, bool previousToo) {
  for (int j = 1; j < length - 1; ++j) {
    if (driverState.readout.subtractLine[j] >= threshold ||
        (previousToo && driverState.readout.prevSubtractLine[j] >= threshold)) {
      const unsigned mean = (unsigned{pixels.Get(j - 1)} + pixels.Get(j + 1)) / 2;
      pixels.Set(j, static_cast<std::uint16_t>(mean));
    }
  }
}

int SingleLength(std::int16_t pixelLength) { return std::min<int>(pixelLength, kSingleLineLimit); }

}  // namespace

std::int16_t ReadTrackingLine(std::int16_t skipPixels, std::int16_t pixelLength, std::int16_t mode,
                              void* buffer, bool subtract) {
  // Row transfer: phase 3 opens the dump gate of the serial register, 7 to 6
  // moves a row, once or (mode 1) twice.
  CameraLatchWrite(latch::kControl, 4);
  CameraLatchWrite(latch::kClock, 10);
  CameraLatchWrite(latch::kControl, 4);
  constexpr std::uint8_t kPhases[] = {2, 10, 11, 15, 14};
  for (const std::uint8_t phase : kPhases) {
    CameraLatchWrite(latch::kClock, phase);
  }
  if (mode == 1) {
    CameraLatchWrite(latch::kClock, 15);
    CameraLatchWrite(latch::kClock, 14);
  }
  CameraLatchWrite(latch::kClock, 10);
  CameraLatchWrite(latch::kClock, 0);

  std::int16_t result = ClockTrackingPixels(skipPixels);
  if (result == ResOk) {
    result = PulseTrackingPixels(2);
  }
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kClock, 0);
  CameraLatchWrite(latch::kControl, 4);

  LineBuffer pixels(buffer);
  for (int j = 0; j < pixelLength; ++j) {
    Sample a = TakeSample<TrackingPixelPulse>();
    if (a.result != ResOk) {
      return a.result;
    }
    if (mode == 1) {  // two samples averaged, from their 17-bit sum
      const Sample b = TakeSample<TrackingPixelPulse>();
      if (b.result != ResOk) {
        return b.result;
      }
      a.value = (a.value + b.value) / 2;
    }
    const int entry = pixelLength - 1 - j;
    const std::uint16_t v = Corrected(a.value, 0, kScale16);
    pixels.Set(entry, Subtracted(v, SubtrahendOf(pixels, entry, subtract), kScale16));
  }
  return WaitBusyClear();
}

std::int16_t ReadKind6Line(std::int16_t skipPixels, std::int16_t pixelLength, std::int16_t mode,
                           void* buffer, bool subtract) {
  SingleRowTransfer(mode + 1);
  std::int16_t result = SkipToWindow(skipPixels);
  if (result != ResOk) {
    return result;
  }
  const int length = SingleLength(pixelLength);
  LineBuffer pixels(buffer);
  RememberSubtrahends(pixels, length, subtract);

  const PixelScale scale = kKind6Scales[mode == 1 ? 1 : 0];
  for (int j = 0; j < length; ++j) {
    Sample a = TakeSample<PixelPulse>();
    if (a.result != ResOk) {
      return a.result;
    }
    if (mode == 1) {  // two samples added
      const Sample b = TakeSample<PixelPulse>();
      if (b.result != ResOk) {
        return b.result;
      }
      a.value = std::min<std::uint32_t>(a.value + b.value, 0xFFFF);
    }
    const std::uint16_t v = Corrected(a.value, 0, scale);
    pixels.Set(j, Subtracted(v, SubtrahendOf(pixels, j, subtract), scale));
  }
  RepairLine(pixels, length, kKind6RepairThreshold, true);
  return WaitBusyClear();
}

std::int16_t ReadKind8Line(std::int16_t skipPixels, std::int16_t pixelLength, std::int16_t mode,
                           void* buffer, bool subtract) {
  const int m = std::clamp<int>(mode, 0, 2);
  const int samples = m + 1;
  // The bias of every sample summed, less the pedestal once.
  const auto offset = static_cast<std::uint16_t>(
      (driverState.readout.offsetKind8 + kPedestal) * samples - kPedestal);
  SingleRowTransfer(samples);
  std::int16_t result = SkipToWindow(skipPixels);
  if (result != ResOk) {
    return result;
  }
  const int length = SingleLength(pixelLength);
  LineBuffer pixels(buffer);
  RememberSubtrahends(pixels, length, subtract);

  const PixelScale scale = kKind8Scales[m];
  for (int j = 0; j < length; ++j) {
    std::uint32_t sum = 0;
    for (int k = 0; k < samples; ++k) {
      const Sample s = TakeSample<PixelPulse>();
      if (s.result != ResOk) {
        return s.result;
      }
      sum += s.value & 0x0FFF;
    }
    const std::uint16_t v = Corrected(sum, offset, scale);
    pixels.Set(j, Subtracted(v, SubtrahendOf(pixels, j, subtract), scale));
  }
  RepairLine(pixels, length, kKind8RepairThresholds[m], false);
  return WaitBusyClear();
}

}  // namespace corva
