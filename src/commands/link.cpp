// The link command: choose the port, idle the interface, ask the firmware
// for its version and kind, read the EEPROM of the dual-CCD heads, and fill
// the CCD geometry every later command works from.
#include <cstring>

#include "camera_kinds.h"
#include "camera_link.h"
#include "camera_port.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"
#include "parallel_port.h"

namespace corva {

namespace {

std::int16_t EepromGain(int offset) {
  const unsigned word =
      driverState.camera.eeprom[offset] + driverState.camera.eeprom[offset + 1] * 256u;
  return static_cast<std::int16_t>(word);
}

void FillEntry(CcdGeometry& entry, const CcdKind& ccd) {
  entry.width = ccd.width;
  entry.height = ccd.height;
  entry.topLines = ccd.topLines;
  entry.leadingPixels = ccd.leadingPixels;
  entry.bottomLines = ccd.bottomLines;
  entry.trailingPixels = ccd.trailingPixels;
  entry.gain = ccd.eepromGain >= 0 ? EepromGain(ccd.eepromGain) : ccd.fixedGain;
}

void FillGeometry(std::int32_t kind) {
  const CameraKind& record = KindOf(kind);
  CcdGeometry& imaging = driverState.camera.ccdGeometry[0];
  CcdGeometry& tracking = driverState.camera.ccdGeometry[1];
  FillEntry(imaging, record.ccds[0]);
  // Without a tracking CCD the entry keeps whatever an earlier camera left;
  // with maxCcd 0 nothing reads it.
  if (record.fillsTracking) {
    FillEntry(tracking, record.ccds[1]);
  }
  for (int mode = 0; mode < 9; ++mode) {
    imaging.binning[mode] = static_cast<std::int16_t>(mode % 3 + 1);
  }
  tracking.binning[0] = 1;
  tracking.binning[1] = 2;
  for (CcdGeometry& entry : driverState.camera.ccdGeometry) {
    entry.totalPixels =
        static_cast<std::int16_t>(entry.leadingPixels + entry.trailingPixels + entry.width);
    entry.totalLines = static_cast<std::int16_t>(entry.height + entry.topLines + entry.bottomLines);
  }
}

// The version exchange and, on the dual-CCD heads, the EEPROM: the kind, or
// the first failure.
std::int16_t Identify(std::uint16_t& kind) {
  VersionReply version{};
  // The kind is not known yet; the version exchange is the same for all.
  const std::int16_t exchanged = CameraTransaction(PktGetVersion, KindCorvaA, nullptr, &version);
  if (exchanged != ResOk) {
    return exchanged;
  }
  const CameraKind& reported = KindOf(version.versionKind);
  if (!reported.firmwareKind) {
    return ResUnsupportedCamera;
  }
  driverState.camera.maxCcd = reported.maxCcd;
  if (!reported.readsEeprom) {
    kind = version.versionKind;
    return ResOk;
  }
  const std::int16_t read = ReadEeprom(version.versionKind, driverState.camera.eeprom);
  // Only the EEPROM tells a Corva-B from a Corva-A. A damaged record has
  // been replaced by one the camera runs with.
  kind = driverState.camera.eeprom[eeprom::kKind];
  return read == ResChecksum || read == ResEepromInvalid ? std::int16_t{ResOk} : read;
}

}  // namespace

std::int16_t LinkCommand(void* parameters, void* results) {
  LinkParams link;
  std::memcpy(&link, parameters, sizeof link);
  if (!SelectedPort(link.selector, link.portBase, driverState.camera.cameraPort)) {
    return ResBadParameter;
  }
  CameraLatchWrite(latch::kSelect, 1);
  CameraPortIdle();
  ClearControlRegister(driverState.camera.cameraPort);

  std::uint16_t kind = 0;
  const std::int16_t identified = Identify(kind);
  if (identified != ResOk) {
    driverState.camera.linkUp = 0;
    return identified == ResUnsupportedCamera ? identified : std::int16_t{ResNoCamera};
  }
  driverState.camera.cameraKind = kind;
  FillGeometry(driverState.camera.cameraKind);
  driverState.camera.linkUp = 1;
  if (results != nullptr) {
    const LinkResult result{kind};
    std::memcpy(results, &result, sizeof result);
  }
  return ResOk;
}

}  // namespace corva
