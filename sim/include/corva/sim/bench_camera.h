// A camera of the camera layer (corva/camera.h) on the simulated bench: the
// bench with one camera head, put in use by the driver, the clock the layer
// waits on, and the linked corva::Camera.
//
//   using namespace corva::sim;
//   auto sim = OpenBenchCamera(BenchCameraOptions::Of(kKindLumio));
//   if (!sim) return 1;
//   corva::Camera& camera = (*sim)->camera();
//
// The bench runs on virtual time unless `wallClock` is set: waits of the
// layer advance it at once, so a long exposure is quick. Its clock is
// advanced under corva::DriverLock, so several threads may use the camera.
// The bench and the head themselves are the tree's own (corva/sim/bench.h,
// corva/sim/camera_head.h), for its tests and tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "corva/camera.h"
#include "corva/machine.h"
#include "corva/sim/bench_options.h"

namespace corva::sim {

class BenchCamera {
 public:
  // Builds the bench and makes the driver use it; no link yet.
  explicit BenchCamera(const BenchCameraOptions& options = {});
  // Gives the driver back the machine it used before.
  ~BenchCamera();
  BenchCamera(const BenchCamera&) = delete;
  BenchCamera& operator=(const BenchCamera&) = delete;

  // Links the layer's camera to the head.
  std::error_code Link();
  bool linked() const { return camera_.has_value(); }
  // After a successful Link.
  corva::Camera& camera() { return *camera_; }

  Bench& bench() { return *bench_; }
  CameraHead& head() { return *head_; }
  corva::CameraPort port() const { return port_; }
  const std::shared_ptr<CameraClock>& clock() const { return clock_; }

 private:
  std::unique_ptr<Bench> bench_;
  CameraHead* head_;
  corva::CameraPort port_;
  std::shared_ptr<CameraClock> clock_;
  std::optional<corva::MachineInUse> inUse_;  // ends after the camera
  std::optional<corva::Camera> camera_;
};

// A clock of the bench: virtual time, which Pause advances, or (with
// `realTime`) the bench's time as it follows or paces to the wall clock
// (Bench::FollowWallClock, Bench::PaceToWallClock), and a Pause that sleeps.
std::shared_ptr<CameraClock> BenchClock(Bench& bench, bool realTime);

// The bench, the head and a linked camera; the link's error otherwise.
corva::Result<std::unique_ptr<BenchCamera>> OpenBenchCamera(const BenchCameraOptions& options = {});

}  // namespace corva::sim
