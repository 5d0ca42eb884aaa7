// corva-alpaca's settings: where it listens, which camera it serves and how
// (the simulated kind or a real camera's parallel port, the temperature
// calibration, the relays' directions, the shutter codes), kept in a file of
// "name = value" lines that the command line and the setup pages share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corva/camera.h"

namespace corva::alpaca {

struct Settings {
  std::string listen = "127.0.0.1:11111";  // [ADDRESS:]PORT
  std::optional<std::string> kind;         // the simulated camera's kind, as corva-capture takes it
  std::optional<std::string> port;         // else a real camera on this parallel port
  // "linear OFFSET SLOPE" (°C = OFFSET + SLOPE * reading) or "thermistor R25
  // BETA SERIES [FULLSCALE]"; empty: the cooling in the camera's units only.
  std::string calibration;
  RelayMap relays;
  ShutterRule shutter;

  bool operator==(const Settings&) const = default;
};

// $XDG_CONFIG_HOME/corva-alpaca/config, else ~/.config/corva-alpaca/config
// (on Windows %APPDATA%\corva-alpaca\config);
// empty where neither is known.
std::string DefaultSettingsPath();

// Reads `path` over `settings`; a file that is not there is no failure
// unless `mustExist`. The failure in words, with the line.
std::string ReadSettings(const std::string& path, bool mustExist, Settings& settings);
// Writes the whole file anew (its folder made if need be); the failure in words.
std::string WriteSettings(const std::string& path, const Settings& settings);
std::string SettingsText(const Settings& settings);

// The calibration the text names, or null with the reason in `error` (an
// empty text is no calibration and no error).
std::shared_ptr<const TemperatureCalibration> ParseCalibration(const std::string& text,
                                                               std::string& error);
// Where to listen, from "[ADDRESS:]PORT" (the address 127.0.0.1 when none
// is given; port 0 is any free one); nullopt for a text that names no IP
// address and port.
struct ListenAt {
  std::string address;
  std::uint16_t port = 0;
};
std::optional<ListenAt> ParseListen(const std::string& text);

// The simulated camera's kind: the one `settings` names, else the default
// kind; nullopt for a name that is no kind's.
std::optional<int> SimulatedKind(const Settings& settings);

// Whether `text` names a parallel port as a setting may: a ppdev device
// (/dev/parportN) or a base address (0x378). The reason otherwise.
std::string CheckPortName(const std::string& text);

}  // namespace corva::alpaca
