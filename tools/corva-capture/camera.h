// Where corva-capture finds its camera. Today that is the simulated bench;
// a camera on a real parallel port will be a second CameraConnection, chosen
// by a --port option, with the same capture code above it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "options.h"

namespace corva::capture {

class CameraConnection {
 public:
  virtual ~CameraConnection() = default;
  // The parameters of the link command that reach this camera.
  virtual LinkParams LinkRequest() const = 0;
  // The camera's clock, in seconds from an arbitrary start.
  virtual double Seconds() = 0;
  // Lets time pass between two status queries.
  virtual void Pause(double seconds) = 0;
  // The CCD temperature in degrees Celsius for a reading of the cooling
  // status; nothing where the camera's calibration is not known.
  virtual std::optional<double> Celsius(std::uint16_t reading) const = 0;
  virtual bool KnowsTemperature() const = 0;
};

// A camera head of the chosen kind on the simulated bench, which the driver
// uses for as long as this object lives.
class SimulatedCamera final : public CameraConnection {
 public:
  // A kind other than the four the driver supports makes a head whose
  // version reply names no kind the driver knows, as a camera of a later
  // generation would.
  SimulatedCamera(int kind, bool wallClock);
  ~SimulatedCamera() override;
  SimulatedCamera(const SimulatedCamera&) = delete;
  SimulatedCamera& operator=(const SimulatedCamera&) = delete;

  LinkParams LinkRequest() const override;
  double Seconds() override;
  void Pause(double seconds) override;
  // The head reports its temperatures in uncalibrated 12-bit units only.
  std::optional<double> Celsius(std::uint16_t) const override { return std::nullopt; }
  bool KnowsTemperature() const override { return false; }

  sim::Bench& bench() { return bench_; }
  sim::CameraHead& head() { return *head_; }

 private:
  sim::Bench bench_;
  sim::CameraHead* head_;
  bool wallClock_;
  Machine* previous_ = nullptr;
};

// Builds the camera the options ask for (with its scene, if any) and makes
// the driver use it. On failure returns null and says why in `error`.
std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error);

}  // namespace corva::capture
