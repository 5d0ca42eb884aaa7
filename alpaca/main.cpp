// corva-alpaca: the CorvaA32 cameras as ASCOM Alpaca cameras. Camera 0 is
// the imaging CCD; on the dual-CCD cameras camera 1 is the tracking CCD.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "corva/port_access.h"
#include "corva/sim/bench_options.h"
#include "kinds.h"
#include "server.h"

namespace {

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Serves the CorvaA32 cameras to ASCOM Alpaca clients (N.I.N.A., SharpCap, PHD2, "
      "...).\nWithout --port it serves the simulated camera.",
      "corva-alpaca");
  std::string listen = "127.0.0.1:11111";
  std::optional<std::string> kind;
  std::optional<std::string> port;
  app.add_option("--listen", listen,
                 "[ADDRESS:]PORT to listen on (default 127.0.0.1:11111, the loopback only;\n"
                 "0.0.0.0:11111 opens it to the network, and Alpaca has no passwords)");
  app.add_option("--kind", kind,
                 "the simulated camera's kind: corva-a, corva-b (default), lumio, corva-p");
  app.add_option("--port", port, "a real camera on this parallel port: /dev/parport0 or 0x378");
  CLI11_PARSE(app, argc, argv);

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
  auto hardware = std::make_unique<corva::alpaca::Hardware>(where);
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
  std::printf("corva-alpaca: serving on %s:%u\n", options.address.c_str(), server.port());
  std::fflush(stdout);
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}
