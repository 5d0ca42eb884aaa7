// What corva-info prints: the camera as the camera layer describes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corva/camera.h"

namespace corva::info {

// "KindCorvaB" for 5; "kind 7" for kinds the driver does not name.
std::string KindName(int kind);

// The camera: name, kind, firmware version and port.
std::string CameraSection(const Identity& identity, std::uint16_t port);
// One CCD's readout modes as a table.
std::string ModeTable(std::string_view title, const CcdDescription& ccd);
// The EEPROM extras of the dual-CCD cameras, and the status codes of the
// single-CCD cameras.
std::string EepromSection(const EepromExtras& eeprom);
std::string StatusSection(const SensorCodes& codes);

}  // namespace corva::info
