// A camera of the camera layer (corva/camera.h) on the simulated bench: the
// bench with one camera head, put in use by the driver, the clock the layer
// waits on, and the linked corva::Camera.
//
//   auto sim =
//   corva::sim::OpenBenchCamera(corva::sim::BenchCameraOptions::Of(corva::sim::kKindLumio)); if
//   (!sim) return 1; corva::Camera& camera = (*sim)->camera();
//
// The bench runs on virtual time unless `wallClock` is set: waits of the
// layer advance it at once, so a long exposure is quick. Its clock is
// advanced under corva::DriverLock, so several threads may use the camera.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "corva/camera.h"
#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corva/sim/camera_head.h"

namespace corva::sim {

// The light falling on one CCD: ADU per second and unbinned pixel, rows
// first; negative and non-finite values count as none.
struct Scene {
  int ccd = 0;
  int width = 0;
  int height = 0;
  std::vector<float> aduPerSecond;
};

struct BenchCameraOptions {
  // One of the four kinds; any other number makes a head whose version
  // reply names no kind the driver supports, as a later camera would.
  int kind = kKindCorvaB;
  // The base the head hangs on; the layer links with selector 1 to 3 for
  // 0x3BC, 0x378 and 0x278, and with the base itself otherwise.
  std::uint16_t port = 0x378;
  // How the bench's time runs: virtual (waits advance it at once), following
  // the wall clock, or paced: at the wall clock's rate while the camera
  // waits, with its port traffic running ahead of it (for a program that
  // people watch, such as an INDI driver: an exposure or a guide pulse takes
  // its real time, a full-frame readout far less than the wire's 30 s).
  bool wallClock = false;
  bool paced = false;          // with wallClock false
  std::optional<Scene> scene;  // else the synthetic sky
  // Fault knobs, applied before the link.
  bool present = true;            // false: nothing answers on the port
  bool busyStuck = false;         // the converter's busy line never clears
  std::vector<LinkFault> faults;  // handshake and reply faults, in order
  // Anything else about the head or the bench, before the link.
  std::function<void(Bench&, CameraHead&)> adjust;

  static BenchCameraOptions Of(int kind) {
    BenchCameraOptions o;
    o.kind = kind;
    return o;
  }
};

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

  Bench& bench() { return bench_; }
  CameraHead& head() { return *head_; }
  corva::CameraPort port() const { return port_; }
  const std::shared_ptr<CameraClock>& clock() const { return clock_; }

 private:
  Bench bench_;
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
