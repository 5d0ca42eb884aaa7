// What the driver knows of each camera kind, in one constant record per
// kind: its name, its packets and replies (the camera link's part of the
// record, camera_link.h), its CCDs with their geometry, pixel sizes and
// gains, and the routines that read, dump and measure each CCD and calibrate
// it at the start of an exposure. The link command, the CCD information, exposure
// control and the readout commands read the record of the linked kind; a
// kind outside the four has a record of its own.
#pragma once

#include <cstdint>

#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {

// The caller's readout mode word: the mode in the low byte, in modes 3 to 5
// the rows per line in the high byte.
struct ModeWord {
  int mode;
  int rowsByte;
};

constexpr ModeWord DecodeModeWord(std::uint16_t modeWord) {
  return {modeWord & 0xFF, modeWord >> 8};
}

// One line of a CCD into the caller's buffer, with the mode's checks.
using LineReadout = std::int16_t (*)(const ReadoutParams& params, const CcdGeometry& geometry,
                                     ModeWord mode, void* buffer, bool subtract);
// Whole lines discarded: pixels per line, lines, row transfers per line.
using LineDump = std::int16_t (*)(std::int16_t pixelsPerLine, std::int16_t lines,
                                  std::int16_t shiftsPerLine);
// The offset measured on CCD `ccd` into the caller's result.
using OffsetMeasurement = std::int16_t (*)(int ccd, const CcdGeometry& geometry,
                                           ReadOffsetResult* result);
// The offset calibration of a start over a line of `pixelsPerLine`.
using OffsetCalibration = std::int16_t (*)(std::int16_t pixelsPerLine);

struct CcdKind {
  // Image size and the dummy lines and pixels around it.
  std::int16_t width;
  std::int16_t height;
  std::int16_t topLines;
  std::int16_t leadingPixels;
  std::int16_t bottomLines;
  std::int16_t trailingPixels;
  // The gain: the EEPROM word at this offset, or (offset -1) the fixed gain.
  int eepromGain;
  std::int16_t fixedGain;
  // Pixel sizes, micrometres as four decimal digits, and the rows of the CCD
  // information: that many modes binned 1 to n each way (0: no modes known).
  std::uint32_t pixelWidth;
  std::uint32_t pixelHeight;
  int modeRows;
  bool rowBinnedModes;  // modes 3 to 8 of the dual-CCD imaging CCD as well
  LineReadout readLine;
  LineDump dumpLines;
  OffsetMeasurement measureOffset;
};

struct CameraKind {
  const char* name;
  bool firmwareKind;                  // the firmware's version reply can name it
  bool readsEeprom;                   // the link reads the EEPROM, which names the kind
  const KindLink* link;               // how its packets and replies differ
  std::int32_t maxCcd;                // the highest CCD index
  bool fillsTracking;                 // the link fills the tracking CCD's geometry
  std::uint8_t ccdInfoRequests;       // bit n: CCD information request n is taken
  OffsetCalibration calibrateOffset;  // at a start, when the link is not dualCcd
  CcdKind ccds[2];
};

// The record of `kind`; a kind outside the four gets the record of unknown kinds.
const CameraKind& KindOf(std::int32_t kind);

}  // namespace corva
