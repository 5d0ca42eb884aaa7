#include "imaging_readout.h"

#include <algorithm>

#include "camera_port.h"
#include "clock_sequences.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "pixel_values.h"

namespace corva {

namespace {

// Modes 7 and 8 sum up to 65535 before they mark a pixel.
constexpr PixelScale kSumScale{65535, 0xFFFF};

struct LineClocking {
  std::int16_t skipPixels;
  std::int16_t pixelLength;
  std::int16_t trailingPixels;
  std::int16_t hBin;
  std::int16_t rowsPerLine;
  std::int16_t pixelsPerLine;
};

// Clocks one line and hands every raw sample, in order, to `take`.
template <typename Take>
std::int16_t ClockLine(const LineClocking& line, Take take) {
  std::int16_t result = ClockImagingPixels(line.pixelsPerLine, 0);  // empties the register
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kControl, 0);
  CameraLatchWrite(latch::kVertical, 8);
  for (int row = 0; row < line.rowsPerLine; ++row) {
    ImagingRowShift();
  }
  CameraLatchWrite(latch::kVertical, 0);
  result = ClockImagingPixels(line.skipPixels, 0);
  if (result != ResOk) {
    return result;
  }
  // Two pulses at the line's binning ahead of the first digitised pixel:
  // the converter delivers each word two pulses late.
  const auto binCode = static_cast<std::int16_t>(line.hBin - 1);
  result = ClockImagingPixels(2, binCode);
  if (result != ResOk) {
    return result;
  }
  CameraLatchWrite(latch::kClock, line.hBin == 2 ? 4 : line.hBin == 3 ? 12 : 0);
  for (int j = 0; j < line.pixelLength; ++j) {
    result = WaitBusyClear();
    if (result != ResOk) {
      return result;
    }
    PixelPulse();
    take(j, ReadAdWord());
  }
  result = WaitBusyClear();
  if (result != ResOk) {
    return result;
  }
  // The rest of the line in bursts only.
  return ClockImagingPixels(static_cast<std::int16_t>((line.trailingPixels + 9) / 10 * 10), 0);
}

}  // namespace

std::int16_t ReadImagingLine(std::int16_t skipPixels, std::int16_t pixelLength,
                             std::int16_t trailingPixels, std::int16_t hBin,
                             std::int16_t rowsPerLine, std::int16_t linesSummed, void* buffer,
                             bool subtract, std::int16_t pixelsPerLine) {
  const LineClocking line{skipPixels,     std::min<std::int16_t>(pixelLength, kImagingLineLimit),
                          trailingPixels, hBin,
                          rowsPerLine,    pixelsPerLine};
  const std::uint16_t offset = driverState.readout.offsetImaging;
  LineBuffer pixels(buffer);

  if (linesSummed <= 1) {
    return ClockLine(line, [&](int j, std::uint16_t raw) {
      const std::uint16_t v = Corrected(raw, offset, kScale16);
      pixels.Set(j, Subtracted(v, SubtrahendOf(pixels, j, subtract), kScale16));
    });
  }

  std::uint16_t* sum = driverState.readout.lineSum;
  std::fill_n(sum, std::max<int>(line.pixelLength, 0), std::uint16_t{0});
  for (int pass = 0; pass < linesSummed; ++pass) {
    const std::int16_t result = ClockLine(line, [&](int j, std::uint16_t raw) {
      // A sample below the offset adds nothing; the lines before it stay summed.
      if (raw < offset) {
        return;
      }
      const unsigned h = raw - offset;
      const unsigned total = sum[j] + h;
      sum[j] = h > kScale16.limit || total > 0xFFFF ? std::uint16_t{0xFFFF}
                                                    : static_cast<std::uint16_t>(total);
    });
    if (result != ResOk) {
      return result;  // the caller's line stays as it was
    }
  }
  for (int j = 0; j < line.pixelLength; ++j) {
    pixels.Set(j, Subtracted(sum[j], SubtrahendOf(pixels, j, subtract), kSumScale));
  }
  return ResOk;
}

}  // namespace corva
