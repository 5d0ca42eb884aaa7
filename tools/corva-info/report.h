// What corva-info prints: the records of the CCD-information command as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvaa32.h"

namespace corva::info {

// Four decimal digits, one per nibble, two after the point: 0x0230 is
// "2.30", 0x1375 "13.75". A word with a nibble above 9 is shown in hex.
std::string DecimalDigits(std::uint16_t word);

// "KindCorvaB" for 5; "kind 7" for kinds the driver does not name.
std::string KindName(int kind);

// The camera: name, kind, firmware version and port.
std::string CameraSection(const CcdInfo& info, std::uint16_t port);
// One CCD's readout modes as a table.
std::string ModeTable(std::string_view title, const CcdInfo& info);
// The EEPROM extras of the dual-CCD cameras, and the status codes of the
// single-CCD cameras.
std::string EepromSection(const EepromInfo& eeprom);
std::string StatusSection(const StatusCodes& codes);

}  // namespace corva::info
