// One line of the imaging CCD of the dual-CCD cameras: rows into the serial
// register, skip to the window, digitise, take the offset off and optionally
// subtract the caller's line; modes 7 and 8 sum two or three lines in lineSum.
#pragma once

#include <cstdint>

namespace corva {

// The widest imaging line; longer requests fill this many entries.
constexpr int kImagingLineLimit = 1530;

[[nodiscard]] std::int16_t ReadImagingLine(std::int16_t skipPixels, std::int16_t pixelLength,
                                           std::int16_t trailingPixels, std::int16_t hBin,
                                           std::int16_t rowsPerLine, std::int16_t linesSummed,
                                           void* buffer, bool subtract, std::int16_t pixelsPerLine);

}  // namespace corva
