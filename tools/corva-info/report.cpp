#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace corva::info {

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// A text field of a record, up to its terminating zero or its end.
std::string Text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// A pixel size: four decimal digits in the low 16 bits; the high 16 bits
// are 0, and shown in hex should they ever not be.
std::string PixelSize(std::uint32_t value) {
  if ((value >> 16) != 0) {
    return Format("0x%08X", value);
  }
  return DecimalDigits(static_cast<std::uint16_t>(value));
}

}  // namespace

std::string DecimalDigits(std::uint16_t word) {
  const int digits[4] = {word >> 12, (word >> 8) & 0xF, (word >> 4) & 0xF, word & 0xF};
  for (const int digit : digits) {
    if (digit > 9) {
      return Format("0x%04X", static_cast<unsigned>(word));
    }
  }
  return Format("%d.%d%d", digits[0] * 10 + digits[1], digits[2], digits[3]);
}

std::string KindName(int kind) {
  switch (kind) {
    case KindCorvaA:
      return "KindCorvaA";
    case KindCorvaB:
      return "KindCorvaB";
    case KindLumio:
      return "KindLumio";
    case KindCorvaP:
      return "KindCorvaP";
    default:
      return Format("kind %d", kind);
  }
}

std::string CameraSection(const CcdInfo& info, std::uint16_t port) {
  std::string text = Text(info.name, sizeof info.name) + "\n";
  text += Format("  camera kind       %u (%s)\n", static_cast<unsigned>(info.cameraKind),
                 KindName(info.cameraKind).c_str());
  text += Format("  firmware version  0x%03X\n", static_cast<unsigned>(info.firmwareVersion));
  text += Format("  port              0x%03X\n", static_cast<unsigned>(port));
  return text;
}

std::string ModeTable(std::string_view title, const CcdInfo& info) {
  const unsigned count = info.modeCount <= 20 ? info.modeCount : 20;
  std::string text = Format("\n%.*s: %u readout mode%s\n", static_cast<int>(title.size()),
                            title.data(), count, count == 1 ? "" : "s");
  if (count == 0) {
    return text;
  }
  text += "  mode  width  height  gain  pixel size (µm)\n";
  for (unsigned i = 0; i < count; ++i) {
    const ReadoutModeRow& row = info.modes[i];
    const std::string height = row.height == 0 ? "caller" : Format("%d", row.height);
    text += Format("  %4u  %5d  %6s  %4s  %6s x %s\n", static_cast<unsigned>(row.mode), row.width,
                   height.c_str(), DecimalDigits(row.gain).c_str(),
                   PixelSize(row.pixelWidth).c_str(), PixelSize(row.pixelHeight).c_str());
  }
  if (std::any_of(info.modes, info.modes + count,
                  [](const ReadoutModeRow& row) { return row.height == 0; })) {
    text += "  (height \"caller\": the lines per readout are chosen by the caller)\n";
  }
  return text;
}

std::string EepromSection(const EepromInfo& eeprom) {
  std::string text = "\nEEPROM\n";
  text += Format("  serial text       \"%s\"\n",
                 Text(eeprom.serialText, sizeof eeprom.serialText).c_str());
  text += Format("  byte 4            %u\n", static_cast<unsigned>(eeprom.eepromByte4));
  text += Format("  byte 5            %u\n", static_cast<unsigned>(eeprom.eepromByte5));
  text += "  words             ";
  for (const std::uint16_t word : eeprom.eepromWords) {
    text += Format("0x%04X ", static_cast<unsigned>(word));
  }
  text.back() = '\n';
  return text;
}

std::string StatusSection(const StatusCodes& codes) {
  std::string text = "\nStatus codes\n";
  text += Format("  sensor code       %u\n", static_cast<unsigned>(codes.sensorCode));
  text += Format("  mode code         %u\n", static_cast<unsigned>(codes.modeCode));
  return text;
}

}  // namespace corva::info
