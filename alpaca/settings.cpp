/*
 * Moves the settings between a text file and a Settings value and interprets the words they hold.
 * ReadSettings works line by line on a copy and hands it over at the end; SettingsText writes
 * lines that ReadSettings takes back, and WriteSettings puts them on disk. The listen address,
 * kind and calibration stay text in Settings until ParseListen, SimulatedKind and ParseCalibration
 * turn them into numbers or objects. ReadSettings, WriteSettings and CheckPortName report failure
 * as a sentence, an empty string meaning success.
 */
#include "settings.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "corva/sim/bench_options.h"
#include "kinds.h"

namespace corva::alpaca {
namespace {

// Carriage returns count as blanks, so a file with Windows line ends reads the same. For text of
// blanks alone both searches give npos, which must not reach substr.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  const auto last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// Four numbers 0 to 3, as "0 1 2 3".
bool ReadFour(const std::string& text, std::array<int, 4>& out) {
  std::istringstream words(text);
  // Filled aside, so that `out` keeps its old numbers when a word is missing or out of range.
  std::array<int, 4> v{};
  for (int& x : v) {
    if (!(words >> x) || x < 0 || x > 3) return false;
  }
  std::string more;
  // A fifth word spoils the line: "0 1 2 3 0" is refused, not cut short.
  if (words >> more) return false;
  out = v;
  return true;
}

std::string Four(const std::array<int, 4>& v) {
  return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + " " +
         std::to_string(v[3]);
}

}  // namespace

std::string DefaultSettingsPath() {
#ifdef _WIN32
  // A variable set to the empty string counts as unset; otherwise the path would start at the
  // root.
  if (const char* app = std::getenv("APPDATA"); app != nullptr && *app != '\0') {
    return std::string(app) + "\\corva-alpaca\\config";
  }
  return {};
#else
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/corva-alpaca/config";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/corva-alpaca/config";
  }
  return {};
#endif
}

std::string ReadSettings(const std::string& path, bool mustExist, Settings& settings) {
  std::ifstream in(path);
  if (!in) return mustExist ? path + ": cannot be read" : std::string();
  // All changes go to this copy, so a failure on a late line leaves the caller's settings as they
  // were. Names the file leaves out keep the caller's values.
  Settings s = settings;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in a message is the one an
    // editor shows.
    ++number;
    // Everything from the first '#' on is dropped, wherever it stands, so a value cannot contain
    // one.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const auto eq = line.find('=');
    // A line without '=' gets an empty name, which matches no setting and so ends in the last
    // branch. Only the first '=' splits; later ones belong to the value.
    const std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    if (name == "listen") {
      s.listen = value;
    } else if (name == "kind") {
      s.kind = value;
    } else if (name == "port") {
      s.port = value;
    } else if (name == "calibration") {
      std::string error;
      // Null alone is no failure, since an empty value also gives null; the error text tells the
      // two apart.
      if (!ParseCalibration(value, error) && !error.empty()) return where + error;
      s.calibration = value;
    } else if (name == "relays") {
      // ReadFour checks the range but lets repeats such as "0 0 1 2" through, hence the second
      // test.
      if (!ReadFour(value, s.relays.relay) || !s.relays.Valid()) {
        return where + "relays: the relays (0 to 3, each once) of north, south, east and west";
      }
    } else if (name == "shutter") {
      if (!ReadFour(value, s.shutter.code)) {
        return where + "shutter: the shutter codes (0 to 3) of light, dark, bias and flat frames";
      }
    } else {
      return where + "not a setting (listen, kind, port, calibration, relays or shutter)";
    }
  }
  if (s.kind && s.port) s.kind.reset();  // a real camera's port wins
  settings = s;
  return {};
}

std::string SettingsText(const Settings& s) {
  std::string text = "# corva-alpaca's settings, as its setup pages last saved them\n";
  text += "listen = " + s.listen + "\n";
  // Port before kind, the same precedence as in ReadSettings, so at most one of the two is
  // written.
  if (s.port) {
    text += "port = " + *s.port + "\n";
  } else if (s.kind) {
    text += "kind = " + *s.kind + "\n";
  }
  if (!s.calibration.empty()) text += "calibration = " + s.calibration + "\n";
  text += "# the relays of north, south, east and west\n";
  text += "relays = " + Four(s.relays.relay) + "\n";
  text += "# the shutter codes of light, dark, bias and flat frames\n";
  text += "shutter = " + Four(s.shutter.code) + "\n";
  return text;
}

std::string WriteSettings(const std::string& path, const Settings& settings) {
  namespace fs = std::filesystem;
  if (path.empty()) return "there is no configuration directory (no HOME)";
  std::error_code e;
  const fs::path file(path);
  // A bare file name such as "config" has no parent, and there is then no folder to make.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), e);
  if (e) return file.parent_path().string() + ": " + e.message();
  // Written beside it and then put in its place, so that a failure leaves
  // the old file whole.
  const fs::path temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << SettingsText(settings);
    // Closed before the test, so that a failure to flush the last buffered bytes is seen too, and
    // before the rename below.
    out.close();
    if (!out) return temporary.string() + ": cannot be written";
  }
  fs::rename(temporary, file, e);
  if (e) return path + ": " + e.message();
  return {};
}

std::shared_ptr<const TemperatureCalibration> ParseCalibration(const std::string& text,
                                                               std::string& error) {
  error.clear();
  // Null with `error` still empty: callers read this as "no calibration", not as a mistake.
  if (Trim(text).empty()) return nullptr;
  std::istringstream words(text);
  std::string model;
  words >> model;
  std::shared_ptr<const TemperatureCalibration> calibration;
  std::string rest;
  if (model == "linear") {
    double offset = 0;
    double slope = 0;
    // A zero slope would give one temperature for every reading, so "linear -20 0" is refused, as
    // is any word after the slope.
    if (words >> offset >> slope && slope != 0 && !(words >> rest)) {
      calibration = std::make_shared<LinearCalibration>(offset, slope);
    }
  } else if (model == "thermistor") {
    ThermistorCalibration::Parameters t;
    if (words >> t.r25Ohms >> t.beta >> t.seriesOhms && t.r25Ohms > 0 && t.beta > 0 &&
        t.seriesOhms > 0) {
      // With three numbers the full scale keeps the default in Parameters; a fourth word, already
      // taken into `rest`, is read as the full scale, and a fifth refuses the text.
      if (!(words >> rest)) {
        calibration = std::make_shared<ThermistorCalibration>(t);
      } else {
        std::istringstream last(rest);
        std::string more;
        if (last >> t.fullScale && t.fullScale > 0 && !(words >> more)) {
          calibration = std::make_shared<ThermistorCalibration>(t);
        }
      }
    }
  }
  if (!calibration) {
    error =
        "calibration: 'linear OFFSET SLOPE' or 'thermistor R25 BETA SERIES [FULLSCALE]', not '" +
        text + "'";
  }
  return calibration;
}

std::optional<int> SimulatedKind(const Settings& settings) {
  // No kind set gives the default; a kind set but unknown gives nullopt, so a misspelt name is not
  // quietly replaced.
  return settings.kind ? tools::KnownKind(*settings.kind) : std::optional<int>(sim::kDefaultKind);
}

std::optional<ListenAt> ParseListen(const std::string& text) {
  // The last colon splits, so an IPv6 address keeps its own: "::1:11111" gives "::1" and 11111.
  // Without a colon the whole text is the port.
  const std::size_t colon = text.rfind(':');
  ListenAt at;
  at.address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(number.c_str(), &end, 10);
  // The empty test matters because strtol reads "" as 0, which would pass for port 0. The range is
  // checked before the cast below, where 65536 would wrap to 0.
  if (number.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  boost::system::error_code e;
  (void)boost::asio::ip::make_address(at.address, e);
  if (e) return std::nullopt;
  at.port = static_cast<std::uint16_t>(port);
  return at;
}

std::string CheckPortName(const std::string& text) {
  // The whole text must match, with one to four hex digits: "0x378" passes, "378" and "0x12345" do
  // not.
  static const std::regex base("0[xX][0-9A-Fa-f]{1,4}");
#ifdef _WIN32
  if (std::regex_match(text, base)) return {};
  return "the port is a base address, such as 0x378";
#else
  static const std::regex device("/dev/parport[0-9]{1,2}");
  if (std::regex_match(text, device) || std::regex_match(text, base)) return {};
  return "the port is a ppdev device, such as /dev/parport0, or a base address, such as 0x378";
#endif
}

}  // namespace corva::alpaca
