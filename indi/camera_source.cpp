#include "camera_source.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "corva/sim/bench_camera.h"

namespace corva::indi {
namespace {

// The bench's time as the camera's clock, never running slower than the
// wall clock: each reading moves the bench on by the real time that passed
// since the last one, less what its port traffic already added. A full-frame
// readout costs the bench some 30 s of port time but far less real time;
// after it the camera's clock stays that far ahead and runs on at the real
// rate, so the next exposure still takes its own length.
class PacedClock final : public CameraClock {
 public:
  explicit PacedClock(sim::Bench& bench)
      : bench_(bench), lastReal_(std::chrono::steady_clock::now()) {
    std::lock_guard lock(DriverMutex());
    lastVirtual_ = bench_.Nanoseconds();
  }

  double Seconds() override {
    std::lock_guard lock(DriverMutex());
    const auto now = std::chrono::steady_clock::now();
    const auto real = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReal_).count());
    const std::uint64_t moved = bench_.Nanoseconds() - lastVirtual_;
    if (moved < real) bench_.Advance(real - moved);
    lastReal_ = now;
    lastVirtual_ = bench_.Nanoseconds();
    return static_cast<double>(lastVirtual_) / 1e9;
  }

  void Pause(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    (void)Seconds();
  }

 private:
  sim::Bench& bench_;
  std::chrono::steady_clock::time_point lastReal_;
  std::uint64_t lastVirtual_ = 0;
};

sim::BenchCameraOptions OptionsFor(int kind) {
  sim::BenchCameraOptions options;
  options.kind = kind;
  return options;
}

class SimulatedSource final : public CameraSource {
 public:
  explicit SimulatedSource(int kind) : bench_(OptionsFor(kind)) {
    clock_ = std::make_shared<PacedClock>(bench_.bench());
  }
  ~SimulatedSource() override {
    std::lock_guard lock(DriverMutex());
    camera_.reset();
  }

  std::string Link() {
    Result<Camera> camera = Camera::Link(bench_.port(), clock_);
    if (!camera) return camera.error().message();
    camera_.emplace(std::move(*camera));
    return {};
  }

  Camera& camera() override { return *camera_; }
  std::string Describe() const override {
    return "a simulated " + KindName(camera_->identity().kind) + " (wall clock)";
  }

 private:
  sim::BenchCamera bench_;
  std::shared_ptr<PacedClock> clock_;
  std::optional<Camera> camera_;
};

}  // namespace

OpenedSource OpenSimulatedCamera(int kind) {
  auto source = std::make_unique<SimulatedSource>(kind);
  if (std::string error = source->Link(); !error.empty()) return {nullptr, error};
  return {std::move(source), {}};
}

OpenedSource OpenPortCamera(const std::string& port) {
  return {nullptr, "the parallel-port connection (" + port +
                       ") is not available in this build yet; choose the simulated camera"};
}

}  // namespace corva::indi
