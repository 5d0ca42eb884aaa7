// Emptying a CCD before an exposure, and the converter's offset: calibrated
// (25 samples, stored for the line readouts to subtract) or measured (128
// samples, handed to the caller).
//
// The calibrated offset is the bias the converter reads for an empty pixel,
// minus the pedestal of 100 and never below 0, so that a corrected pixel shows
// the bias at 100.
#pragma once

#include <cstdint>

#include "corvaa32.h"

namespace corva {

// The pedestal left in every offset-corrected pixel.
constexpr std::uint16_t kPedestal = 100;

// Every row of the imaging CCD `passes` times over, each flushed by one burst,
// then the calibration of offsetImaging; leaves group 0x10 at nibble 4 for the
// exposure.
[[nodiscard]] std::int16_t ClearImagingCcd(std::int16_t lines, std::int16_t pixelsPerLine,
                                           std::int16_t passes, std::int16_t leadingPixels);
[[nodiscard]] std::int16_t ClearTrackingCcd(std::int16_t lines, std::int16_t passes,
                                            std::int16_t leadingPixels);

// Calibration: stores offsetImaging or offsetKind8. The tracking CCD and the
// Lumio have none.
[[nodiscard]] std::int16_t CalibrateOffsetImaging(std::int16_t pixelsPerLine,
                                                  std::int16_t leadingPixels);
[[nodiscard]] std::int16_t CalibrateOffsetKind8(std::int16_t pixelsPerLine);
[[nodiscard]] std::int16_t CalibrateOffsetTracking(std::int16_t leadingPixels);
[[nodiscard]] std::int16_t CalibrateOffsetKind6(std::int16_t pixelsPerLine);

// Measurement: the rounded average of 128 samples of the empty serial
// register, written to the result's `offsetAverage`.
[[nodiscard]] std::int16_t MeasureOffsetImaging(std::int16_t lines, std::int16_t pixelsPerLine,
                                                ReadOffsetResult* result,
                                                std::int16_t leadingPixels);
[[nodiscard]] std::int16_t MeasureOffsetTracking(std::int16_t lines, std::int16_t pixelsPerLine,
                                                 ReadOffsetResult* result,
                                                 std::int16_t leadingPixels);
[[nodiscard]] std::int16_t MeasureOffsetSingle(std::int16_t pixelsPerLine, ReadOffsetResult* result,
                                               std::uint16_t mask);

}  // namespace corva
