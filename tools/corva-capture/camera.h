// Where corva-capture finds its camera: on a parallel port of the PC, or on
// the simulated bench, with the same capture code above either.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "corva/camera.h"
#include "corva/direct_port_machine.h"
#include "corva/machine.h"
#include "corva/parallel_port_machine.h"
#include "corva/port_access.h"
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
  // What went wrong on the way to the hardware that no driver result code
  // says; empty when nothing did.
  virtual std::string PortDiagnostics() const { return {}; }
};

// A camera on a parallel port, through the parallel-port machine, which the
// driver uses for as long as this object lives.
class PortCamera final : public CameraConnection {
 public:
  PortCamera(std::unique_ptr<PortMachine> machine, std::shared_ptr<CameraClock> clock);
  ~PortCamera() override;
  PortCamera(const PortCamera&) = delete;
  PortCamera& operator=(const PortCamera&) = delete;

  std::error_code Link() override;
  Camera& camera() override { return *camera_; }
  std::string PortDiagnostics() const override { return machine_->Diagnostics(); }

 private:
  std::unique_ptr<PortMachine> machine_;
  std::shared_ptr<CameraClock> clock_;
  std::optional<Camera> camera_;
  Machine* previous_;
};

// Opens the parallel port that `port` names (a device or a base address)
// the way `access` says, on the system that `direct` and `ppdev` describe
// (nullptr: the real one). On failure returns null and says why, and what
// to do, in `error`; `report` says which access was taken.
std::unique_ptr<CameraConnection> OpenPortCamera(const std::string& port, PortAccess access,
                                                 std::shared_ptr<CameraClock> clock,
                                                 std::string& error, std::string& report,
                                                 const DirectPortSetup* direct = nullptr,
                                                 const ParallelPortSetup* ppdev = nullptr);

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
// the driver use it. On failure returns null and says why in `error`; for a
// camera on a port, `report` says how the port is reached.
std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error,
                                             std::string& report);

}  // namespace corva::capture
