/*
 * Builds five constant camera records and hands one out by kind code. Two builder functions fix
 * what the two-CCD heads and the single-CCD heads each have in common and take the rest as
 * arguments; the fallback record is written out in full. Nothing here drives a camera: a record
 * carries function pointers, and its holder calls the readout, dump and offset routines through
 * them. Those pointers have to suit each other, because a calibration stores the offset that the
 * line readouts subtract. The records are compile-time constants, so they can be read at any
 * moment and hold no changing state.
 */
#include "camera_kinds.h"

#include "camera_link.h"
#include "clears_offsets.h"
#include "clock_sequences.h"
#include "readout_commands.h"
#include "single_readout.h"

namespace corva {

namespace {

// Requests of the CCD information: 0 imaging, 1 tracking, 2 EEPROM extras,
// 3 status codes.
constexpr std::uint8_t kDualRequests = 0x07;
// Bits 0 and 3: requests 0 and 3 are taken, 1 and 2 are not. The dual mask 0x07 takes 0, 1 and 2
// but not 3.
constexpr std::uint8_t kSingleRequests = 0x09;

// Goes into eepromGain to select fixedGain instead of an EEPROM word. Both records that use it
// also have readsEeprom false, so their gain must come from the record.
constexpr int kFixedGain = -1;

// Pixel sizes are micrometres as four decimal digits, one per nibble; gains
// four decimal digits (0x0125 is 1.25).

// The tracking CCD of the dual-CCD heads.
constexpr CcdKind kDualTracking{.width = 190,
                                .height = 162,
                                .topLines = 0,
                                .leadingPixels = 6,
                                .bottomLines = 1,
                                .trailingPixels = 12,
                                .eepromGain = eeprom::kTrackingGain,
                                .fixedGain = 0,
                                .pixelWidth = 0x1375,
                                .pixelHeight = 0x1600,
                                .modeRows = 2,
                                .rowBinnedModes = false,
                                .readLine = ReadoutTrackingCcd,
                                .dumpLines = DumpTrackingLines,
                                .measureOffset = MeasureTrackingCcd};

constexpr CcdKind DualImaging(std::int16_t width, std::int16_t height) {
  // The initialisers have to stay in the order CcdKind declares its fields. A field left out
  // compiles and becomes zero, which for the three routines means a null pointer that is called
  // later.
  return {.width = width,
          .height = height,
          .topLines = 5,
          .leadingPixels = 15,
          .bottomLines = 6,
          .trailingPixels = 15,
          .eepromGain = eeprom::kImagingGain,
          .fixedGain = 0,
          .pixelWidth = 0x0900,
          .pixelHeight = 0x0900,
          .modeRows = 3,
          .rowBinnedModes = true,
          .readLine = ReadoutImagingCcd,
          .dumpLines = DumpImagingLines,
          .measureOffset = MeasureImagingCcd};
}

// Only the pointer to the name is stored, so the text must live as long as the record; a string
// literal does.
constexpr CameraKind DualCcdKind(const char* name, std::int16_t width, std::int16_t height) {
  // No calibration pointer is needed here: ClearImagingCcd ends by running CalibrateOffsetImaging,
  // which also takes the leading pixels and so does not fit the one-argument OffsetCalibration.
  // Code that calls through calibrateOffset must leave these kinds out. In ccds, entry 0 is the
  // imaging CCD and entry 1 the tracking CCD, matching maxCcd of 1.
  return {.name = name,
          .firmwareKind = true,
          .readsEeprom = true,
          .link = &kDualCcdLink,
          .maxCcd = 1,
          .fillsTracking = true,
          .ccdInfoRequests = kDualRequests,
          .calibrateOffset = nullptr,
          .ccds = {DualImaging(width, height), kDualTracking}};
}

constexpr CameraKind kCorvaA = DualCcdKind("Nerith Corva-A Dual CCD Camera", 765, 510);
// The image is twice the Corva-A's each way, but the dummy margins do not scale: a full line is 15
// + 1530 + 15 = 1560 pixels against 795, and there are 5 + 1020 + 6 = 1031 rows against 521.
constexpr CameraKind kCorvaB = DualCcdKind("Nerith Corva-B Dual CCD Camera", 1530, 1020);

// The single-CCD heads have no tracking CCD: the link leaves its geometry as
// an earlier camera left it. Should a command reach entry 1 all the same, it
// runs as entry 0 does.
constexpr CameraKind SingleCcdKind(const char* name, const KindLink* link,
                                   OffsetCalibration calibrate, const CcdKind& ccd) {
  // The CCD is copied into both entries so that entry 1 holds real routines and not null pointers,
  // although maxCcd is 0.
  return {.name = name,
          .firmwareKind = true,
          .readsEeprom = false,
          .link = link,
          .maxCcd = 0,
          .fillsTracking = false,
          .ccdInfoRequests = kSingleRequests,
          .calibrateOffset = calibrate,
          .ccds = {ccd, ccd}};
}

// CalibrateOffsetKind6 returns ResOk without clocking a pixel or storing an offset, so a start
// needs no special case for this head.
constexpr CameraKind kLumio =
    SingleCcdKind("Nerith/Dovrel Lumio Camera", &kLumioLink, CalibrateOffsetKind6,
                  {.width = 320,
                   .height = 240,
                   .topLines = 2,
                   .leadingPixels = 14,
                   .bottomLines = 0,
                   .trailingPixels = 1,
                   .eepromGain = kFixedGain,
                   .fixedGain = 0x0125,
                   .pixelWidth = 0x1000,
                   .pixelHeight = 0x1000,
                   .modeRows = 2,
                   .rowBinnedModes = false,
                   .readLine = ReadoutSingleCcd<1, ReadKind6Line>,
                   .dumpLines = DumpSingleLines,
                   .measureOffset = MeasureSingleCcd16});

// CalibrateOffsetKind8 keeps the low 12 bits of each sample and stores offsetKind8. With 25
// samples of 130 the sum is 3250, the rounded average (3250 + 12) / 25 = 130, and the stored
// offset 130 - 100 = 30; an average below 100 stores 0.
constexpr CameraKind kCorvaP =
    SingleCcdKind("Nerith Prototype Corva-P Camera", &kCorvaPLink, CalibrateOffsetKind8,
                  {.width = 640,
                   .height = 480,
                   .topLines = 17,
                   .leadingPixels = 27,
                   .bottomLines = 0,
                   .trailingPixels = 16,
                   .eepromGain = kFixedGain,
                   .fixedGain = 0x0370,
                   .pixelWidth = 0x0740,
                   .pixelHeight = 0x0740,
                   .modeRows = 3,
                   .rowBinnedModes = false,
                   .readLine = ReadoutSingleCcd<2, ReadKind8Line>,
                   .dumpLines = DumpSingleLines,
                   .measureOffset = MeasureSingleCcd12});

// A kind that only an EEPROM can name: two CCDs of placeholder geometry read
// and dumped as the dual-CCD heads' are, calibrated and measured as the
// Corva-P's, with no readout modes to report.
constexpr CameraKind kUnknown{.name = "Nerith Corva-? CCD Camera",
                              .firmwareKind = false,
                              .readsEeprom = false,
                              .link = &kUnknownLink,
                              .maxCcd = 1,
                              .fillsTracking = true,
                              .ccdInfoRequests = kDualRequests,
                              .calibrateOffset = CalibrateOffsetKind8,
                              .ccds = {{.width = 100,
                                        .height = 100,
                                        .topLines = 0,
                                        .leadingPixels = 0,
                                        .bottomLines = 0,
                                        .trailingPixels = 0,
                                        .eepromGain = eeprom::kImagingGain,
                                        .fixedGain = 0,
                                        .pixelWidth = 0,
                                        .pixelHeight = 0,
                                        .modeRows = 0,
                                        .rowBinnedModes = false,
                                        .readLine = ReadoutImagingCcd,
                                        .dumpLines = DumpImagingLines,
                                        .measureOffset = MeasureSingleCcd12},
                                       {.width = 192,
                                        .height = 164,
                                        .topLines = 0,
                                        .leadingPixels = 4,
                                        .bottomLines = 1,
                                        .trailingPixels = 12,
                                        .eepromGain = eeprom::kTrackingGain,
                                        .fixedGain = 0,
                                        .pixelWidth = 0,
                                        .pixelHeight = 0,
                                        .modeRows = 0,
                                        .rowBinnedModes = false,
                                        .readLine = ReadoutTrackingCcd,
                                        .dumpLines = DumpTrackingLines,
                                        .measureOffset = MeasureSingleCcd12}}};

}  // namespace

// The reference is to a record with static lifetime, so callers may keep it and need no null
// check.
const CameraKind& KindOf(std::int32_t kind) {
  switch (kind) {
    case KindCorvaA:
      return kCorvaA;
    case KindCorvaB:
      return kCorvaB;
    case KindLumio:
      return kLumio;
    case KindCorvaP:
      return kCorvaP;
    // An unlisted code raises no error. A new kind needs its own case as well as its record, or it
    // quietly runs with the 100 by 100 placeholder geometry.
    default:
      return kUnknown;
  }
}

}  // namespace corva
