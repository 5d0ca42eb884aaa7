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

std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error) {
  auto camera = std::make_unique<SimulatedCamera>(options.kind, options.wallClock);
  if (options.scene) {
    int width = 0;
    int height = 0;
    std::vector<double> values;
    if (FitsResult r = ReadFitsValues(*options.scene, width, height, values); !r.ok()) {
      error = "--scene: " + r.error;
      return nullptr;
    }
    if (options.ccd >= camera->head().CcdCount()) {
      error = "--scene: this camera has no tracking CCD";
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
