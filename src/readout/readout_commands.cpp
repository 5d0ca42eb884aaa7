// The readout-line commands (3 and 14), the dump-lines command (4) and the
// read-offset command (16).
#include "readout_commands.h"

#include <cstring>

#include "clears_offsets.h"
#include "clock_sequences.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "imaging_readout.h"
#include "priority.h"
#include "single_readout.h"

namespace corva {

namespace {

template <typename Record>
Record Load(const void* memory) {
  Record record;
  std::memcpy(&record, memory, sizeof record);
  return record;
}

// A CCD index the command may use: within maxCcd (and within the two CCDs the
// state keeps).
bool CcdValid(unsigned ccd) {
  return static_cast<std::int64_t>(ccd) <= driverState.camera.maxCcd && ccd < 2;
}

// What a readout mode asks of the CCD.
struct ModeWord {
  int mode;      // the low byte
  int rowsByte;  // the high byte: rows per line of modes 3 to 5
};

ModeWord Decode(std::uint16_t modeWord) { return {modeWord & 0xFF, modeWord >> 8}; }

// Row transfers into the serial register per line: on-chip vertical binning.
int RowsPerLine(ModeWord m) {
  if (m.mode <= 2) {
    return m.mode + 1;
  }
  return m.mode <= 5 ? m.rowsByte : 1;
}

std::int16_t ReadLine(const ReadoutParams& p, void* buffer, bool subtract) {
  const ModeWord m = Decode(p.modeWord);
  const int kind = driverState.camera.cameraKind;
  const CcdGeometry& g = driverState.camera.ccdGeometry[p.ccd];
  const auto mode = static_cast<std::int16_t>(m.mode);
  // Window arithmetic in 16 bits, as the camera's counts are.
  auto skipFor = [&](int start) {
    return static_cast<std::int16_t>(g.binning[m.mode] * start + g.leadingPixels);
  };

  if (kind == KindLumio) {
    if (m.mode > 1) {
      return ResBadParameter;
    }
    return ReadKind6Line(skipFor(p.pixelStart), p.pixelLength, mode, buffer, subtract);
  }
  if (kind == KindCorvaP) {
    if (m.mode > 2) {
      return ResBadParameter;
    }
    return ReadKind8Line(skipFor(p.pixelStart), p.pixelLength, mode, buffer, subtract);
  }
  if (p.ccd == 0) {
    const int rows = RowsPerLine(m);
    if (m.mode > 8 || rows == 0) {
      return ResBadParameter;
    }
    const int bin = g.binning[m.mode];
    const auto trailing =
        static_cast<std::int16_t>(g.totalPixels - g.leadingPixels - bin * p.pixelLength);
    const int linesSummed = m.mode >= 6 ? m.mode - 5 : 1;
    return ReadImagingLine(skipFor(p.pixelStart), p.pixelLength, trailing,
                           static_cast<std::int16_t>(m.mode % 3 + 1),
                           static_cast<std::int16_t>(rows), static_cast<std::int16_t>(linesSummed),
                           buffer, subtract, g.totalPixels);
  }
  if (m.mode > 1) {
    return ResBadParameter;
  }
  // The tracking CCD delivers its columns last first: the window is mirrored
  // and the line filled backwards.
  const int bin = g.binning[m.mode];
  const auto start =
      static_cast<std::int16_t>((bin != 0 ? g.width / bin : 0) - (p.pixelStart + p.pixelLength));
  return ReadTrackingLine(skipFor(start), p.pixelLength, mode, buffer, subtract);
}

}  // namespace

std::int16_t ReadoutLineCommand(void* parameters, void* results, bool subtract) {
  const auto p = Load<ReadoutParams>(parameters);
  if (!CcdValid(p.ccd)) {
    return ResBadParameter;
  }
  if (driverState.exposure.ccdState[p.ccd] != 0) {
    return ResExposing;
  }
  // The line is clocked and digitised pixel by pixel: no other work of the
  // machine should stretch its timing.
  const RaisedPriority raised;
  return ReadLine(p, results, subtract);
}

std::int16_t DumpLinesCommand(void* parameters) {
  const auto p = Load<DumpParams>(parameters);
  const ModeWord m = Decode(p.modeWord);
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
  const int kind = driverState.camera.cameraKind;
  if (kind == KindLumio || kind == KindCorvaP) {
    return DumpSingleLines(pixels, p.lineCount, shifts);
  }
  return p.ccd == 0 ? DumpImagingLines(pixels, p.lineCount, shifts)
                    : DumpTrackingLines(pixels, p.lineCount, shifts);
}

std::int16_t ReadOffsetCommand(void* parameters, void* results) {
  const auto p = Load<ReadOffsetParams>(parameters);
  const int kind = driverState.camera.cameraKind;
  const unsigned highest = kind == KindLumio || kind == KindCorvaP ? 0 : 1;
  if (p.ccd > highest) {
    return ResBadParameter;
  }
  auto* result = static_cast<ReadOffsetResult*>(results);
  const CcdGeometry& g = driverState.camera.ccdGeometry[p.ccd];
  if (kind == KindCorvaA || kind == KindCorvaB) {
    // Measuring clears the CCD first: an exposure's charge would be lost.
    if (driverState.exposure.ccdState[p.ccd] != 0) {
      return ResExposing;
    }
    return p.ccd == 0 ? MeasureOffsetImaging(g.totalLines, g.totalPixels, result, g.leadingPixels)
                      : MeasureOffsetTracking(g.totalLines, g.totalPixels, result, g.leadingPixels);
  }
  const std::uint16_t mask = kind == KindLumio ? 0xFFFF : 0x0FFF;  // the Corva-P: 12 bits
  return MeasureOffsetSingle(g.totalPixels, result, mask);
}

}  // namespace corva
