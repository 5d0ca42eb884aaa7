// The readout engine's camera commands, which the camera dispatcher calls.
// Each takes the caller's records as the dispatcher received them; the
// dispatcher has already refused null records the command needs.
#pragma once

#include <cstdint>

#include "camera_kinds.h"

namespace corva {

[[nodiscard]] std::int16_t ReadoutLineCommand(void* parameters, void* results,
                                              bool subtract);                   // 3, 14
[[nodiscard]] std::int16_t DumpLinesCommand(void* parameters);                  // 4
[[nodiscard]] std::int16_t ReadOffsetCommand(void* parameters, void* results);  // 16

// The routines of the camera kind records (camera_kinds.h): a line of each
// kind of CCD, and its offset measured.
[[nodiscard]] std::int16_t ReadoutImagingCcd(const ReadoutParams& p, const CcdGeometry& g,
                                             ModeWord m, void* buffer, bool subtract);
[[nodiscard]] std::int16_t ReadoutTrackingCcd(const ReadoutParams& p, const CcdGeometry& g,
                                              ModeWord m, void* buffer, bool subtract);

// Pixels ahead of a window that starts at `start`, in 16-bit arithmetic as
// the camera's counts are.
[[nodiscard]] std::int16_t SkipFor(const CcdGeometry& g, ModeWord m, int start);

// The single-CCD heads: modes 0 to `highestMode`, read by `read`
// (ReadKind6Line, ReadKind8Line).
template <int highestMode,
          std::int16_t (*read)(std::int16_t, std::int16_t, std::int16_t, void*, bool)>
[[nodiscard]] std::int16_t ReadoutSingleCcd(const ReadoutParams& p, const CcdGeometry& g,
                                            ModeWord m, void* buffer, bool subtract) {
  if (m.mode > highestMode) {
    return ResBadParameter;
  }
  return read(SkipFor(g, m, p.pixelStart), p.pixelLength, static_cast<std::int16_t>(m.mode), buffer,
              subtract);
}
[[nodiscard]] std::int16_t MeasureImagingCcd(int ccd, const CcdGeometry& g,
                                             ReadOffsetResult* result);
[[nodiscard]] std::int16_t MeasureTrackingCcd(int ccd, const CcdGeometry& g,
                                              ReadOffsetResult* result);
[[nodiscard]] std::int16_t MeasureSingleCcd16(int ccd, const CcdGeometry& g,
                                              ReadOffsetResult* result);
[[nodiscard]] std::int16_t MeasureSingleCcd12(int ccd, const CcdGeometry& g,
                                              ReadOffsetResult* result);

}  // namespace corva
