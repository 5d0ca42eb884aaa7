// Where corva-capture finds its camera. Today that is the simulated bench;
// a camera on a real parallel port is a second CameraConnection, with the
// same capture code above it.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "options.h"

namespace corva::capture {

class CameraConnection {
 public:
  virtual ~CameraConnection() = default;
  // Links the camera layer to the camera; the driver's error otherwise.
  virtual std::error_code Link() = 0;
  // After a successful Link.
  virtual Camera& camera() = 0;
};

// A camera head of the chosen kind on the simulated bench, which the driver
// uses for as long as this object lives.
class SimulatedCamera final : public CameraConnection {
 public:
  // A kind other than the four the driver supports makes a head whose
  // version reply names no kind the driver knows, as a camera of a later
  // generation would.
  SimulatedCamera(int kind, bool wallClock);

  std::error_code Link() override { return sim_.Link(); }
  Camera& camera() override { return sim_.camera(); }

  sim::Bench& bench() { return sim_.bench(); }
  sim::CameraHead& head() { return sim_.head(); }

 private:
  static sim::BenchCameraOptions OptionsFor(int kind, bool wallClock);
  sim::BenchCamera sim_;
};

// Builds the camera the options ask for (with its scene, if any) and makes
// the driver use it. On failure returns null and says why in `error`.
std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error);

}  // namespace corva::capture
