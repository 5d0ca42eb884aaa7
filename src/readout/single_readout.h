// Line readouts of the CCDs whose horizontal binning is done by the driver,
// by combining consecutive samples: the tracking CCD of the dual-CCD cameras,
// the Lumio's CCD and the Corva-P's CCD (12-bit converter). The single-CCD
// readouts keep the subtrahends of the line before and repair pixels whose
// subtrahend is high with the mean of their neighbours.
#pragma once

#include <cstdint>

namespace corva {

// The widest single-CCD line the subtrahend memory holds; longer requests
// fill this many entries.
constexpr int kSingleLineLimit = 660;

// Fills the caller's line from its last entry backwards: the tracking CCD's
// serial register delivers the image columns in reverse.
[[nodiscard]] std::int16_t ReadTrackingLine(std::int16_t skipPixels, std::int16_t pixelLength,
                                            std::int16_t mode, void* buffer, bool subtract);
[[nodiscard]] std::int16_t ReadKind6Line(std::int16_t skipPixels, std::int16_t pixelLength,
                                         std::int16_t mode, void* buffer, bool subtract);
[[nodiscard]] std::int16_t ReadKind8Line(std::int16_t skipPixels, std::int16_t pixelLength,
                                         std::int16_t mode, void* buffer, bool subtract);

}  // namespace corva
