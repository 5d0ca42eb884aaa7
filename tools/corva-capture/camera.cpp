#include "camera.h"

#include <cmath>
#include <vector>

#include "fits_image.h"

namespace corva::capture {

sim::BenchCameraOptions SimulatedCamera::OptionsFor(int kind, bool wallClock) {
  sim::BenchCameraOptions o = sim::BenchCameraOptions::Of(kind);
  o.wallClock = wallClock;
  return o;
}

SimulatedCamera::SimulatedCamera(int kind, bool wallClock) : sim_(OptionsFor(kind, wallClock)) {}

PortCamera::PortCamera(std::unique_ptr<PortMachine> machine, std::shared_ptr<CameraClock> clock)
    : machine_(std::move(machine)),
      clock_(std::move(clock)),
      previous_(UseMachine(machine_.get())) {}

PortCamera::~PortCamera() {
  camera_.reset();
  UseMachine(previous_);
}

std::error_code PortCamera::Link() {
  Result<Camera> linked = Camera::Link(CameraPort::Base(machine_->Base(0)), clock_);
  if (!linked) return linked.error();
  camera_.emplace(std::move(*linked));
  return {};
}

std::unique_ptr<CameraConnection> OpenPortCamera(const std::string& port, PortAccess access,
                                                 std::shared_ptr<CameraClock> clock,
                                                 std::string& error, std::string& report,
                                                 const DirectPortSetup* direct,
                                                 const ParallelPortSetup* ppdev) {
  std::unique_ptr<PortMachine> machine =
      OpenPortMachine({port}, access, error, report, direct, ppdev);
  if (!machine) return nullptr;
  return std::make_unique<PortCamera>(std::move(machine), std::move(clock));
}

std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error,
                                             std::string& report) {
  if (options.port) {
    return OpenPortCamera(*options.port, options.portAccess, WallClock(), error, report);
  }
  auto camera = std::make_unique<SimulatedCamera>(options.kind, options.wallClock);
  if (options.scene) {
    int width = 0;
    int height = 0;
    std::vector<double> values;
    if (options.ccd >= camera->head().CcdCount()) {
      error = "--scene: this camera has no tracking CCD";
      return nullptr;
    }
    const sim::CcdLayout& layout = camera->head().Layout(options.ccd);
    const FitsLimit limit{layout.width, layout.height, "the CCD"};
    if (FitsResult r = ReadFitsValues(*options.scene, limit, width, height, values); !r.ok()) {
      error = "--scene: " + r.error;
      return nullptr;
    }
    // Values are ADU collected per second; nothing negative reaches the CCD.
    std::vector<float> rate(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      rate[i] = std::isfinite(values[i]) && values[i] > 0 ? static_cast<float>(values[i]) : 0.0f;
    }
    camera->head().SetImage(options.ccd, width, height, std::move(rate));
  }
  return camera;
}

}  // namespace corva::capture
