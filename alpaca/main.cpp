// corva-alpaca: the CorvaA32 cameras as ASCOM Alpaca cameras. Camera 0 is
// the imaging CCD; on the dual-CCD cameras camera 1 is the tracking CCD.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "corva/port_access.h"
#include "corva/sim/bench_options.h"
#include "kinds.h"
#include "server.h"

namespace {

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

// The configuration file: "name = value" lines ("listen", "kind", "port",
// "calibration"), "#" comments. The command line's options win over it.
std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  const auto last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

bool ReadConfig(const std::string& path, bool mustExist, std::map<std::string, std::string>& out,
                std::string& error) {
  std::ifstream in(path);
  if (!in) {
    if (mustExist) error = path + ": cannot be read";
    return !mustExist;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    if (name != "listen" && name != "kind" && name != "port" && name != "calibration") {
      error = path + ":" + std::to_string(number) +
              ": not a setting (listen, kind, port or calibration)";
      return false;
    }
    out[name] = Trim(line.substr(eq + 1));
  }
  return true;
}

// $XDG_CONFIG_HOME/corva-alpaca/config, else ~/.config/corva-alpaca/config.
std::string DefaultConfig() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/corva-alpaca/config";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/corva-alpaca/config";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Serves the CorvaA32 cameras to ASCOM Alpaca clients (N.I.N.A., SharpCap, PHD2, "
      "...).\nWithout --port it serves the simulated camera.",
      "corva-alpaca");
  std::optional<std::string> listenOption;
  std::optional<std::string> kind;
  std::optional<std::string> port;
  std::optional<std::string> config;
  app.add_option("--listen", listenOption,
                 "[ADDRESS:]PORT to listen on (default 127.0.0.1:11111, the loopback only;\n"
                 "0.0.0.0:11111 opens it to the network, and Alpaca has no passwords)");
  app.add_option("--kind", kind,
                 "the simulated camera's kind: corva-a, corva-b (default), lumio, corva-p");
  app.add_option("--port", port, "a real camera on this parallel port: /dev/parport0 or 0x378");
  app.add_option("--config", config,
                 "settings from FILE (default: $XDG_CONFIG_HOME/corva-alpaca/config, if it is "
                 "there):\n\"listen = ...\", \"kind = ...\", \"port = ...\" lines");
  CLI11_PARSE(app, argc, argv);

  std::map<std::string, std::string> file;
  std::string error;
  if (!ReadConfig(config ? *config : DefaultConfig(), config.has_value(), file, error)) {
    std::fprintf(stderr, "corva-alpaca: --config: %s\n", error.c_str());
    return 2;
  }
  // The command line first, then the file; a camera chosen on the command
  // line takes the place of the file's either way.
  if (!kind && !port) {
    if (file.count("kind") != 0) kind = file["kind"];
    if (file.count("port") != 0) port = file["port"];
  }
  const std::string listen = listenOption
                                 ? *listenOption
                                 : (file.count("listen") != 0 ? file["listen"] : "127.0.0.1:11111");

  corva::alpaca::ServerOptions options;
  const std::size_t colon = listen.rfind(':');
  if (colon != std::string::npos) options.address = listen.substr(0, colon);
  const std::string number = colon == std::string::npos ? listen : listen.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || p < 0 || p > 65535) {
    std::fprintf(stderr, "corva-alpaca: --listen: '%s' is no port\n", listen.c_str());
    return 2;
  }
  options.port = static_cast<std::uint16_t>(p);

  corva::ConnectionOptions where;
  if (port) {
    if (kind) {
      std::fprintf(stderr, "corva-alpaca: --kind is for the simulated camera\n");
      return 2;
    }
    where.port = *port;
  } else {
    int k = corva::sim::kDefaultKind;
    if (kind) {
      std::optional<int> known = corva::tools::KnownKind(*kind);
      if (!known) {
        std::fprintf(stderr, "corva-alpaca: --kind: '%s' is no camera kind\n", kind->c_str());
        return 2;
      }
      k = *known;
    }
    where.simulated = corva::sim::BenchCameraOptions::Of(k);
    where.simulated.paced = true;  // exposures take their real time
  }
  // "linear OFFSET SLOPE" (°C = OFFSET + SLOPE * reading) or "thermistor R25
  // BETA SERIES [FULLSCALE]": the camera's cooling in °C.
  std::shared_ptr<const corva::TemperatureCalibration> calibration;
  if (file.count("calibration") != 0) {
    std::istringstream words(file["calibration"]);
    std::string model;
    words >> model;
    if (model == "linear") {
      double offset = 0;
      double slope = 0;
      if (words >> offset >> slope && slope != 0) {
        calibration = std::make_shared<corva::LinearCalibration>(offset, slope);
      }
    } else if (model == "thermistor") {
      corva::ThermistorCalibration::Parameters t;
      if (words >> t.r25Ohms >> t.beta >> t.seriesOhms && t.r25Ohms > 0 && t.beta > 0 &&
          t.seriesOhms > 0) {
        words >> t.fullScale;
        calibration = std::make_shared<corva::ThermistorCalibration>(t);
      }
    }
    if (!calibration) {
      std::fprintf(stderr,
                   "corva-alpaca: --config: calibration: 'linear OFFSET SLOPE' or 'thermistor "
                   "R25 BETA SERIES [FULLSCALE]', not '%s'\n",
                   file["calibration"].c_str());
      return 2;
    }
  }
  auto hardware = std::make_unique<corva::alpaca::Hardware>(where, calibration);
  std::vector<std::unique_ptr<corva::alpaca::CameraDevice>> devices;
  devices.push_back(std::make_unique<corva::alpaca::CameraDevice>(
      *hardware, 0, corva::Ccd::kImaging, "corva-alpaca-camera-imaging"));
  const bool dual =
      port || corva::HasTrackingCcd(static_cast<corva::CameraKind>(where.simulated.kind));
  if (dual) {
    devices.push_back(std::make_unique<corva::alpaca::CameraDevice>(
        *hardware, 1, corva::Ccd::kTracking, "corva-alpaca-camera-tracking"));
  }
  corva::alpaca::Server server(options, std::move(devices));
  if (std::string e = server.Start(); !e.empty()) {
    std::fprintf(stderr, "corva-alpaca: %s\n", e.c_str());
    return 1;
  }
  std::printf("corva-alpaca: serving %s on %s:%u\n", dual ? "cameras 0 and 1" : "camera 0",
              options.address.c_str(), server.port());
  std::fflush(stdout);
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}
