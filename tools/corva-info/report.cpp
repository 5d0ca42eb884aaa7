/*
 * Turns the identity, mode lists and codes already read from a camera into the text sections of
 * the report. Each section function takes its data and returns a finished string ending in a
 * newline; none of them prints or talks to the camera. Lines are built through one printf-style
 * helper and appended. The sections after the camera's own begin with a blank line, so a caller
 * can print them one after another.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "corvaa32.h"
#include "kinds.h"

namespace corva::info {

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Text beyond 255 characters is cut off. Strings must be passed as c_str(), since the arguments
  // go straight to snprintf.
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// Gains and pixel sizes to two places, as the camera keeps them.
std::string Decimal(double value) { return Format("%.2f", value); }

}  // namespace

std::string KindName(int kind) {
  const KindNames* names = FindKind(static_cast<CameraKind>(kind));
  // A number without an entry still prints, as "kind" and the number.
  return names ? std::string(names->constant) : Format("kind %d", kind);
}

std::string CameraSection(const Identity& identity, std::uint16_t port) {
  const int kind = static_cast<int>(identity.kind);
  std::string text = identity.name + "\n";
  text += Format("  camera kind       %d (%s)\n", kind, KindName(kind).c_str());
  text += Format("  firmware version  0x%03X\n", static_cast<unsigned>(identity.firmwareVersion));
  text += Format("  port              0x%03X\n", static_cast<unsigned>(port));
  return text;
}

std::string ModeTable(std::string_view title, const CcdDescription& ccd) {
  const std::size_t count = ccd.modes.size();
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::string text = Format("\n%.*s: %zu readout mode%s\n", static_cast<int>(title.size()),
                            title.data(), count, count == 1 ? "" : "s");
  if (count == 0) {
    return text;
  }
  text += "  mode  width  height  gain  pixel size (µm)\n";
  for (const ReadoutMode& m : ccd.modes) {
    // Height 0 means that the caller chooses the lines; making it text lets both cases share one
    // column.
    const std::string height = m.height == 0 ? "caller" : Format("%d", m.height);
    text += Format("  %4d  %5d  %6s  %4s  %6s x %s\n", m.mode, m.width, height.c_str(),
                   Decimal(m.gain).c_str(), Decimal(m.pixelWidthMicrons).c_str(),
                   Decimal(m.pixelHeightMicrons).c_str());
  }
  if (std::any_of(ccd.modes.begin(), ccd.modes.end(),
                  [](const ReadoutMode& m) { return m.height == 0; })) {
    text += "  (height \"caller\": the lines per readout are chosen by the caller)\n";
  }
  return text;
}

std::string EepromSection(const EepromExtras& eeprom) {
  std::string text = "\nEEPROM\n";
  text += Format("  serial text       \"%s\"\n", eeprom.serialText.c_str());
  text += Format("  byte 4            %d\n", eeprom.byte4);
  text += Format("  byte 5            %d\n", eeprom.byte5);
  text += "  words             ";
  for (const std::uint16_t word : eeprom.words) {
    text += Format("0x%04X ", static_cast<unsigned>(word));
  }
  // Each word leaves a space behind it; the last one becomes the line's end.
  text.back() = '\n';
  return text;
}

std::string StatusSection(const SensorCodes& codes) {
  std::string text = "\nStatus codes\n";
  text += Format("  sensor code       %d\n", codes.sensorCode);
  text += Format("  mode code         %d\n", codes.modeCode);
  return text;
}

}  // namespace corva::info
