// The CCD-information command: firmware version, kind and name, and per CCD
// the readout modes with their sizes, gains and pixel sizes; the EEPROM's
// extra fields on the dual-CCD heads; two status codes on the single-CCD ones.
#include <cstddef>
#include <cstring>

#include "camera_kinds.h"
#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"

namespace corva {

namespace {

// Each value is also a bit number in the camera kind's ccdInfoRequests mask, and 0 and 1 index the
// per-CCD tables as well, so renumbering a request changes which kinds accept it and which CCD it
// describes.
enum Request : std::int16_t { kImaging = 0, kTracking = 1, kEepromExtras = 2, kStatusCodes = 3 };

// A size of four decimal digits times k, at most 99.99.
std::uint32_t ScaleDecimal(std::uint32_t value, int k) {
  // The value holds one decimal digit per nibble, two of them after the point: 0x0900 is 9.00,
  // read here as 900. Times k = 2 that gives 1800, written back as 0x1800.
  int number = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    number = number * 10 + static_cast<int>((value >> shift) & 0xF);
  }
  number *= k;
  // The write-back below keeps only four digits, so without the cap 0x2700 times 4, 10800, would
  // come out as 0x0800.
  if (number > 9999) {
    number = 9999;
  }
  std::uint32_t digits = 0;
  for (int shift = 0; shift <= 12; shift += 4) {
    digits |= static_cast<std::uint32_t>(number % 10) << shift;
    number /= 10;
  }
  return digits;
}

ReadoutModeRow Row(int mode, int width, int height, std::int16_t gain, std::uint32_t pixelWidth,
                   std::uint32_t pixelHeight) {
  ReadoutModeRow row;
  row.mode = static_cast<std::uint16_t>(mode);
  row.width = static_cast<std::int16_t>(width);
  row.height = static_cast<std::int16_t>(height);
  row.gain = static_cast<std::uint16_t>(gain);
  row.pixelWidth = pixelWidth;
  row.pixelHeight = pixelHeight;
  return row;
}

// Row 0 unbinned, then rows 1 to n - 1 binned k = 2 to n each way.
void ModeRows(CcdInfo& info, const CcdGeometry& ccd, int n, std::uint32_t pixelWidth,
              std::uint32_t pixelHeight) {
  // Row 0 is written whatever n is, so n must be at least 1; CcdModes calls this only for a
  // positive row count.
  info.modes[0] = Row(0, ccd.width, ccd.height, ccd.gain, pixelWidth, pixelHeight);
  info.modeCount = static_cast<std::uint16_t>(n);
  for (int k = 2; k <= n; ++k) {
    // The division drops a partial last column or line: a width of 765 binned by 2 gives 382.
    info.modes[k - 1] = Row(k - 1, ccd.width / k, ccd.height / k, ccd.gain,
                            ScaleDecimal(pixelWidth, k), ScaleDecimal(pixelHeight, k));
  }
}

// Modes 3 to 5 bin across only and leave the rows per line to the caller;
// modes 6 to 8 sum lines and deliver the sizes of modes 0 to 2.
void DualImagingExtraRows(CcdInfo& info, const CcdGeometry& ccd) {
  const int w = ccd.width;
  const int h = ccd.height;
  const std::int16_t g = ccd.gain;
  info.modes[3] = Row(3, w, 0, g, 0x0900, 0x0900);
  info.modes[4] = Row(4, w / 2, 0, g, 0x1800, 0x0900);
  info.modes[5] = Row(5, w / 3, 0, g, 0x2700, 0x0900);
  info.modes[6] = Row(6, w, h, g, 0x0900, 0x0900);
  info.modes[7] = Row(7, w / 2, h / 2, g, 0x1800, 0x1800);
  info.modes[8] = Row(8, w / 3, h / 3, g, 0x2700, 0x2700);
  // Replaces the count ModeRows stored, so this has to run after it; rows 0 to 2 are left as
  // ModeRows filled them.
  info.modeCount = 9;
}

std::int16_t CcdModes(std::int16_t request, void* results) {
  CcdInfo info;
  std::memset(&info, 0, sizeof info);
  // The caller's record is cleared before the exchange, so a failed one leaves zeros rather than
  // stale data.
  std::memcpy(results, &info, sizeof info);
  VersionReply version{};
  const std::int16_t exchanged =
      CameraTransaction(PktGetVersion, driverState.camera.cameraKind, nullptr, &version);
  if (exchanged != ResOk) {
    return exchanged;
  }
  info.firmwareVersion = version.firmwareVersion;
  // The kind reported is the one held in the driver state; the kind decoded from the version reply
  // is not used.
  info.cameraKind = static_cast<std::uint16_t>(driverState.camera.cameraKind);
  const CameraKind& kind = KindOf(driverState.camera.cameraKind);
  const CcdKind& ccd = kind.ccds[request];
  const CcdGeometry& geometry = driverState.camera.ccdGeometry[request];
  if (ccd.modeRows > 0) {
    ModeRows(info, geometry, ccd.modeRows, ccd.pixelWidth, ccd.pixelHeight);
  }
  if (ccd.rowBinnedModes) {
    DualImagingExtraRows(info, geometry);
  }
  const char* name = kind.name;
  // The copy includes the terminator, so a kind's name must fit info.name with one byte to spare.
  std::memcpy(info.name, name, std::strlen(name) + 1);
  std::memcpy(results, &info, sizeof info);
  return ResOk;
}

// Low byte first: 0x30 followed by 0x01 reads as 0x0130.
unsigned Word(const std::uint8_t* record, int offset) {
  return record[offset] + record[offset + 1] * 256u;
}

std::int16_t EepromExtras(void* results) {
  // A buffer of its own: the image the link read stays as it was.
  std::uint8_t record[kEepromSize] = {};
  std::int16_t read = ReadEeprom(driverState.camera.cameraKind, record);
  // After these two results the record is still usable: ReadEeprom has put in the defaults, or has
  // kept a later format's bytes as version 1. They therefore count as success here.
  if (read == ResChecksum || read == ResEepromInvalid) {
    read = ResOk;
  }
  auto* out = static_cast<std::uint8_t*>(results);
  EepromInfo info;
  if (read == ResOk) {
    info.eepromByte5 = record[eeprom::kByte5];
    for (int i = 0; i < 4; ++i) {
      info.eepromWords[i] = static_cast<std::uint16_t>(Word(record, eeprom::kWords + 2 * i));
    }
    info.eepromByte4 = record[eeprom::kByte4];
  } else {
    // After a failed exchange the defaults ReadEeprom wrote are passed over. The caller gets
    // zeros, a 1 in eepromByte4 where the defaults have 0, and the text "-", along with the error
    // code.
    info.eepromByte5 = 0;
    for (std::uint16_t& word : info.eepromWords) {
      word = 0;
    }
    info.eepromByte4 = 1;
  }
  // Only the fields ahead of the text are copied; the text goes straight into the caller's buffer,
  // and bytes past its terminator are not touched.
  std::memcpy(out, &info, offsetof(EepromInfo, serialText));
  char* text = reinterpret_cast<char*>(out + offsetof(EepromInfo, serialText));
  int length = 0;
  if (read == ResOk) {
    // A text that fills the whole EEPROM field has no zero of its own. The terminator then lands
    // at index kSerialTextSize, so the caller's buffer needs that extra byte.
    while (length < eeprom::kSerialTextSize && record[eeprom::kSerialText + length] != 0) {
      text[length] = static_cast<char>(record[eeprom::kSerialText + length]);
      ++length;
    }
  } else {
    text[length++] = '-';
  }
  text[length] = 0;
  return read;
}

std::int16_t StatusCodesRequest(void* results) {
  StatusCodes codes{0, 0};
  std::memcpy(results, &codes, sizeof codes);
  StatusReply status{};
  const std::int16_t exchanged =
      CameraTransaction(PktStatus, driverState.camera.cameraKind, nullptr, &status);
  if (exchanged != ResOk) {
    return exchanged;
  }
  codes.sensorCode = static_cast<std::uint16_t>(status.sensorCode);
  // For a single-CCD head DecodeStatus yields 0 when bit 6 of the first status byte is clear,
  // otherwise 3 or 2 as bit 5 is set or clear.
  codes.modeCode = static_cast<std::uint16_t>(status.modeCode);
  std::memcpy(results, &codes, sizeof codes);
  return ResOk;
}

}  // namespace

std::int16_t CcdInfoCommand(void* parameters, void* results) {
  CcdInfoParams params;
  std::memcpy(&params, parameters, sizeof params);
  const std::int16_t request = params.request;
  const unsigned requests = KindOf(driverState.camera.cameraKind).ccdInfoRequests;
  // The range test comes first because shifting by a negative request would be undefined. A mask
  // of 0b0111, for example, accepts requests 0 to 2 and refuses 3, leaving results unwritten.
  const bool accepted =
      request >= kImaging && request <= kStatusCodes && ((requests >> request) & 1u) != 0;
  if (!accepted) {
    return ResBadParameter;
  }
  switch (request) {
    case kImaging:
    case kTracking:
      return CcdModes(request, results);
    case kEepromExtras:
      return EepromExtras(results);
    // Only kStatusCodes can arrive here, since the check above has refused everything outside the
    // enum.
    default:
      return StatusCodesRequest(results);
  }
}

}  // namespace corva
