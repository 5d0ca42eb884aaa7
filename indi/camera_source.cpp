#include "camera_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "corva/parallel_port_machine.h"
#include "corva/sim/bench_camera.h"

namespace corva::indi {
namespace {

// The bench's time as the camera's clock, running at the wall clock's rate:
// each reading moves the bench on by the real time that passed since the
// last one, less what its port traffic already added. Traffic that ran ahead
// of real time between two readings (a status query takes a millisecond of
// port time in microseconds) is taken back from the next stretches, up to
// kMostCarried, so that polling does not make the camera's clock run fast and
// a guide pulse lasts its length in real time. A full-frame readout costs the
// bench some 30 s of port time but far less real time: after it the camera's
// clock stays that far ahead and runs on at the real rate, so the next
// exposure still takes its own length.
class PacedClock final : public CameraClock {
 public:
  explicit PacedClock(sim::Bench& bench)
      : bench_(bench), lastReal_(std::chrono::steady_clock::now()) {
    DriverLock lock;
    lastVirtual_ = bench_.Nanoseconds();
  }

  double Seconds() override {
    DriverLock lock;
    const auto now = std::chrono::steady_clock::now();
    const auto real = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReal_).count());
    const std::uint64_t moved = bench_.Nanoseconds() - lastVirtual_;
    if (moved >= real) {
      carried_ = std::min(carried_ + (moved - real), kMostCarried);
    } else {
      const std::uint64_t behind = real - moved;
      const std::uint64_t repaid = std::min(carried_, behind);
      carried_ -= repaid;
      bench_.Advance(behind - repaid);
    }
    lastReal_ = now;
    lastVirtual_ = bench_.Nanoseconds();
    return static_cast<double>(lastVirtual_) / 1e9;
  }

  void Pause(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    (void)Seconds();
  }

 private:
  static constexpr std::uint64_t kMostCarried = 5'000'000;  // ns

  sim::Bench& bench_;
  std::chrono::steady_clock::time_point lastReal_;
  std::uint64_t lastVirtual_ = 0;
  std::uint64_t carried_ = 0;  // port time ahead of real time, still to be taken back
};

class SimulatedSource final : public CameraSource {
 public:
  explicit SimulatedSource(int kind) : bench_(sim::BenchCameraOptions::Of(kind)) {
    clock_ = std::make_shared<PacedClock>(bench_.bench());
  }
  ~SimulatedSource() override {
    DriverLock lock;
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

// A camera on a PC's parallel port, through the kernel's ppdev devices or
// directly; it runs on the wall clock.
class PortSource final : public CameraSource {
 public:
  PortSource(std::unique_ptr<PortMachine> machine, std::string port)
      : machine_(std::move(machine)), port_(std::move(port)) {
    DriverLock lock;
    previous_ = UseMachine(machine_.get());
  }
  ~PortSource() override {
    DriverLock lock;
    camera_.reset();
    UseMachine(previous_);
  }

  std::string Link() {
    Result<Camera> camera = Camera::Link(CameraPort::Base(machine_->Base(0)), WallClock());
    if (!camera) {
      std::string diagnostics = machine_->Diagnostics();
      return camera.error().message() + (diagnostics.empty() ? "" : " (" + diagnostics + ")");
    }
    camera_.emplace(std::move(*camera));
    return {};
  }

  Camera& camera() override { return *camera_; }
  std::string Describe() const override {
    char base[8];
    std::snprintf(base, sizeof base, "0x%X", machine_->Base(0));
    return "the camera on " + port_ + " (" + base + ", " + PortAccessName(machine_->Access()) + ")";
  }

 private:
  std::unique_ptr<PortMachine> machine_;
  std::string port_;
  std::optional<Camera> camera_;
  Machine* previous_ = nullptr;
};

}  // namespace

OpenedSource OpenSimulatedCamera(int kind) {
  auto source = std::make_unique<SimulatedSource>(kind);
  if (std::string error = source->Link(); !error.empty()) return {nullptr, error, {}};
  return {std::move(source), {}, {}};
}

OpenedSource OpenPortCamera(const std::string& port, PortAccess access) {
  std::string error;
  std::string report;
  std::unique_ptr<PortMachine> machine = OpenPortMachine({port}, access, error, report);
  if (!machine) return {nullptr, error, {}};
  auto source = std::make_unique<PortSource>(std::move(machine), port);
  if (std::string e = source->Link(); !e.empty()) return {nullptr, e, report};
  return {std::move(source), {}, report};
}

}  // namespace corva::indi
