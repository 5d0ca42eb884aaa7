// The readout-line commands (3 and 14), the dump-lines command (4) and the
// read-offset command (16).
#include "readout_commands.h"

#include <cstring>

#include "caller_records.h"
#include "camera_kinds.h"
#include "clears_offsets.h"
#include "clock_sequences.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "imaging_readout.h"
#include "priority.h"
#include "single_readout.h"

namespace corva {

namespace {

// A CCD index the command may use: within maxCcd (and within the two CCDs the
// state keeps).
bool CcdValid(unsigned ccd) {
  return static_cast<std::int64_t>(ccd) <= driverState.camera.maxCcd && ccd < 2;
}

// Row transfers into the serial register per line: on-chip vertical binning.
int RowsPerLine(ModeWord m) {
  if (m.mode <= 2) {
    return m.mode + 1;
  }
  return m.mode <= 5 ? m.rowsByte : 1;
}

}  // namespace

std::int16_t SkipFor(const CcdGeometry& g, ModeWord m, int start) {
  return static_cast<std::int16_t>(g.binning[m.mode] * start + g.leadingPixels);
}

std::int16_t ReadoutImagingCcd(const ReadoutParams& p, const CcdGeometry& g, ModeWord m,
                               void* buffer, bool subtract) {
  const int rows = RowsPerLine(m);
  if (m.mode > 8 || rows == 0) {
    return ResBadParameter;
  }
  const int bin = g.binning[m.mode];
  const auto trailing =
      static_cast<std::int16_t>(g.totalPixels - g.leadingPixels - bin * p.pixelLength);
  const int linesSummed = m.mode >= 6 ? m.mode - 5 : 1;
  return ReadImagingLine(SkipFor(g, m, p.pixelStart), p.pixelLength, trailing,
                         static_cast<std::int16_t>(m.mode % 3 + 1), static_cast<std::int16_t>(rows),
                         static_cast<std::int16_t>(linesSummed), buffer, subtract, g.totalPixels);
}

std::int16_t ReadoutTrackingCcd(const ReadoutParams& p, const CcdGeometry& g, ModeWord m,
                                void* buffer, bool subtract) {
  if (m.mode > 1) {
    return ResBadParameter;
  }
  // The tracking CCD delivers its columns last first: the window is mirrored
  // and the line filled backwards.
  const int bin = g.binning[m.mode];
  const auto start =
      static_cast<std::int16_t>((bin != 0 ? g.width / bin : 0) - (p.pixelStart + p.pixelLength));
  return ReadTrackingLine(SkipFor(g, m, start), p.pixelLength, static_cast<std::int16_t>(m.mode),
                          buffer, subtract);
}

// Measuring clears the CCD first: an exposure's charge would be lost.
std::int16_t MeasureImagingCcd(int ccd, const CcdGeometry& g, ReadOffsetResult* result) {
  if (driverState.exposure.ccdState[ccd] != 0) {
    return ResExposing;
  }
  return MeasureOffsetImaging(g.totalLines, g.totalPixels, result, g.leadingPixels);
}

std::int16_t MeasureTrackingCcd(int ccd, const CcdGeometry& g, ReadOffsetResult* result) {
  if (driverState.exposure.ccdState[ccd] != 0) {
    return ResExposing;
  }
  return MeasureOffsetTracking(g.totalLines, g.totalPixels, result, g.leadingPixels);
}

std::int16_t MeasureSingleCcd16(int, const CcdGeometry& g, ReadOffsetResult* result) {
  return MeasureOffsetSingle(g.totalPixels, result, 0xFFFF);
}

std::int16_t MeasureSingleCcd12(int, const CcdGeometry& g, ReadOffsetResult* result) {
  return MeasureOffsetSingle(g.totalPixels, result, 0x0FFF);
}

std::int16_t ReadoutLineCommand(void* parameters, void* results, bool subtract) {
  const auto p = LoadRecord<ReadoutParams>(parameters);
  if (!CcdValid(p.ccd)) {
    return ResBadParameter;
  }
  if (driverState.exposure.ccdState[p.ccd] != 0) {
    return ResExposing;
  }
  // The line is clocked and digitised pixel by pixel: no other work of the
  // machine should stretch its timing.
  const RaisedPriority raised;
  const CcdKind& ccd = KindOf(driverState.camera.cameraKind).ccds[p.ccd];
  return ccd.readLine(p, driverState.camera.ccdGeometry[p.ccd], DecodeModeWord(p.modeWord), results,
                      subtract);
}

std::int16_t DumpLinesCommand(void* parameters) {
  const auto p = LoadRecord<DumpParams>(parameters);
  const ModeWord m = DecodeModeWord(p.modeWord);
  const auto shifts = static_cast<std::int16_t>(m.mode <= 5 ? RowsPerLine(m) : m.mode - 5);
  if (!CcdValid(p.ccd)) {
    return ResBadParameter;
  }
  if (driverState.exposure.ccdState[p.ccd] != 0) {
    return ResExposing;
  }
  if ((p.ccd == 0 && m.mode > 8) || (p.ccd == 1 && m.mode > 1)) {
    return ResBadParameter;
  }
  const std::int16_t pixels = driverState.camera.ccdGeometry[p.ccd].totalPixels;
  return KindOf(driverState.camera.cameraKind).ccds[p.ccd].dumpLines(pixels, p.lineCount, shifts);
}

std::int16_t ReadOffsetCommand(void* parameters, void* results) {
  const auto p = LoadRecord<ReadOffsetParams>(parameters);
  const CameraKind& kind = KindOf(driverState.camera.cameraKind);
  if (static_cast<std::int64_t>(p.ccd) > kind.maxCcd) {
    return ResBadParameter;
  }
  return kind.ccds[p.ccd].measureOffset(p.ccd, driverState.camera.ccdGeometry[p.ccd],
                                        static_cast<ReadOffsetResult*>(results));
}

}  // namespace corva
