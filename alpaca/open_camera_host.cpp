// The camera on the Linux host: the simulated one on the bench, or a real
// one on a parallel port, opened as every tool of the tree opens it.
#include "camera_device.h"
#include "corva/connect.h"
#include "corva/sim/bench_options.h"

namespace corva::alpaca {
namespace {

class HostCamera final : public OpenCamera {
 public:
  explicit HostCamera(std::unique_ptr<CameraConnection> connection)
      : connection_(std::move(connection)) {}
  Camera& camera() override { return connection_->camera(); }

 private:
  std::unique_ptr<CameraConnection> connection_;
};

}  // namespace

std::unique_ptr<OpenCamera> OpenCameraOf(const Settings& settings, std::string& error) {
  ConnectionOptions where;
  if (settings.port) {
    where.port = *settings.port;
  } else {
    const std::optional<int> kind = SimulatedKind(settings);
    if (!kind) {
      error = "'" + *settings.kind + "' is no camera kind";
      return nullptr;
    }
    where.simulated = sim::BenchCameraOptions::Of(*kind);
    where.simulated.paced = true;  // an exposure takes its real time
  }
  OpenedConnection opened = Connect(where);
  if (!opened.connection) {
    error = opened.error;
    return nullptr;
  }
  return std::make_unique<HostCamera>(std::move(opened.connection));
}

}  // namespace corva::alpaca
