// corva-alpaca: the CorvaA32 cameras as ASCOM Alpaca cameras. Camera 0 is
// the imaging CCD; on the dual-CCD cameras camera 1 is the tracking CCD.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kinds.h"
#include "server.h"
#include "settings.h"

namespace {

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler. The loop in main polls it, so the joining of threads in Server::Stop happens on the
// main thread.
volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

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
#ifdef _WIN32
                 "the simulator DLL's camera of this kind: corva-a, corva-b (default), lumio, "
                 "corva-p"
#else
                 "the simulated camera's kind: corva-a, corva-b (default), lumio, corva-p"
#endif
  );
  app.add_option("--port", port,
#ifdef _WIN32
                 "a real camera on this parallel port: 0x378, 0x278 or 0x3BC"
#else
                 "a real camera on this parallel port: /dev/parport0 or 0x378"
#endif
  );
  app.add_option("--config", config,
                 "settings from FILE, and the setup pages save there (default: "
#ifdef _WIN32
                 "%APPDATA%\\corva-alpaca\\config"
#else
                 "$XDG_CONFIG_HOME/corva-alpaca/config"
#endif
                 ");\n\"listen\", \"kind\", \"port\", \"calibration\", \"relays\" and "
                 "\"shutter\" lines");
  CLI11_PARSE(app, argc, argv);

  corva::alpaca::Settings settings;
  // The second argument tells ReadSettings whether the path was asked for or is the default. A
  // failure here or in the checks below ends with status 2; a server that can't start ends with
  // status 1.
  const std::string path = config ? *config : corva::alpaca::DefaultSettingsPath();
  if (std::string e = corva::alpaca::ReadSettings(path, config.has_value(), settings); !e.empty()) {
    std::fprintf(stderr, "corva-alpaca: --config: %s\n", e.c_str());
    return 2;
  }
  // The command line over the file; a camera named there takes the place
  // of the file's either way.
  if (port && kind) {
    std::fprintf(stderr, "corva-alpaca: --kind is for the simulated camera\n");
    return 2;
  }
  if (port) {
    settings.port = *port;
    settings.kind.reset();
  }
  if (kind) {
    if (!corva::tools::KnownKind(*kind)) {
      std::fprintf(stderr, "corva-alpaca: --kind: '%s' is no camera kind\n", kind->c_str());
      return 2;
    }
    // The file's port must go: OpenCameraOf looks at the port first, so one left set would open
    // the real camera in spite of --kind.
    settings.kind = *kind;
    settings.port.reset();
  }
  if (listenOption) settings.listen = *listenOption;

  // Parsed after the merge, so an address from the file goes through the same check as one from
  // the command line.
  const std::optional<corva::alpaca::ListenAt> at = corva::alpaca::ParseListen(settings.listen);
  if (!at) {
    std::fprintf(stderr, "corva-alpaca: --listen: '%s' is no [ADDRESS:]PORT\n",
                 settings.listen.c_str());
    return 2;
  }
  corva::alpaca::ServerOptions options;
  options.address = at->address;
  options.port = at->port;

  // Declared before the devices and the server, so it is destroyed after them; the server options
  // keep a bare pointer to it.
  auto hardware = std::make_unique<corva::alpaca::Hardware>(settings);
  if (std::string e = hardware->Configure(settings); !e.empty()) {
    std::fprintf(stderr, "corva-alpaca: --config: %s\n", e.c_str());
    return 2;
  }
  options.hardware = hardware.get();
  options.settingsPath = path;
  // The order matters: Server::Handle takes the number in a request as an index into this vector,
  // so camera 0 has to be pushed first.
  std::vector<std::unique_ptr<corva::alpaca::CameraDevice>> devices;
  devices.push_back(std::make_unique<corva::alpaca::CameraDevice>(
      *hardware, 0, corva::Ccd::kImaging, "corva-alpaca-camera-imaging"));
  // A named port gives two devices without asking which model is attached. A simulated kind gives
  // the second one if HasTrackingCcd says so.
  const bool dual =
      settings.port.has_value() || corva::HasTrackingCcd(static_cast<corva::CameraKind>(
                                       corva::alpaca::SimulatedKind(settings).value_or(0)));
  if (dual) {
    devices.push_back(std::make_unique<corva::alpaca::CameraDevice>(
        *hardware, 1, corva::Ccd::kTracking, "corva-alpaca-camera-tracking"));
  }
  corva::alpaca::Server server(options, std::move(devices));
  if (std::string e = server.Start(); !e.empty()) {
    std::fprintf(stderr, "corva-alpaca: %s\n", e.c_str());
    return 1;
  }
  std::printf("corva-alpaca: serving %s on %s:%u; setup at http://%s:%u/setup\n",
              dual ? "cameras 0 and 1" : "camera 0", options.address.c_str(), server.port(),
              options.address == "0.0.0.0" ? "127.0.0.1" : options.address.c_str(), server.port());
  // Output to a pipe or file is buffered, and the line would otherwise stay unseen while the loop
  // below runs.
  std::fflush(stdout);
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Joins the server's threads while the devices and the hardware still exist. A signal is noticed
  // within about 100 ms.
  server.Stop();
  return 0;
}
