#include "corva/sim/bench_camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace corva::sim {
namespace {

using Lock = DriverLock;

// A version reply kind code that names no kind the driver supports.
constexpr std::uint8_t kUnknownKindCode = 2;

bool SupportedKind(int kind) {
  return kind == kKindCorvaA || kind == kKindCorvaB || kind == kKindLumio || kind == kKindCorvaP;
}

class Clock final : public CameraClock {
 public:
  Clock(Bench& bench, bool wall) : bench_(bench), wall_(wall) {}

  double Seconds() override {
    Lock lock;
    // A read of the millisecond counter brings a clock that follows the
    // wall clock up to date.
    if (wall_) (void)bench_.Milliseconds();
    return static_cast<double>(bench_.Nanoseconds()) / 1e9;
  }

  void Pause(double seconds) override {
    if (!(seconds > 0)) return;
    if (wall_) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      return;
    }
    Lock lock;
    // A pause shorter than half a nanosecond still moves the clock on: a
    // caller that waits for a moment a hair ahead of now would otherwise
    // wait forever.
    const auto nanoseconds = static_cast<std::uint64_t>(std::llround(seconds * 1e9));
    bench_.Advance(std::max<std::uint64_t>(nanoseconds, 1));
  }

 private:
  Bench& bench_;
  bool wall_;
};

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
    Lock lock;
    lastVirtual_ = bench_.Nanoseconds();
  }

  double Seconds() override {
    Lock lock;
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

}  // namespace

std::shared_ptr<CameraClock> BenchClock(Bench& bench, bool wallClock) {
  return std::make_shared<Clock>(bench, wallClock);
}

std::shared_ptr<CameraClock> PacedBenchClock(Bench& bench) {
  return std::make_shared<PacedClock>(bench);
}

BenchCamera::BenchCamera(const BenchCameraOptions& options)
    : head_(&bench_.AddCamera(options.port, options.kind)),
      port_(corva::CameraPort::Of(options.port)),
      clock_(options.paced && !options.wallClock ? PacedBenchClock(bench_)
                                                 : BenchClock(bench_, options.wallClock)) {
  if (!SupportedKind(options.kind)) head_->SetVersionKindCode(kUnknownKindCode);
  if (options.scene && options.scene->ccd < head_->CcdCount()) {
    const Scene& s = *options.scene;
    std::vector<float> rate(s.aduPerSecond.size());
    for (std::size_t i = 0; i < rate.size(); ++i) {
      const float v = s.aduPerSecond[i];
      rate[i] = std::isfinite(v) && v > 0 ? v : 0.0f;
    }
    head_->SetImage(s.ccd, s.width, s.height, std::move(rate));
  }
  if (!options.present) head_->SetPresent(false);
  head_->SetBusyStuck(options.busyStuck);
  for (const LinkFault& fault : options.faults) head_->InjectFault(fault);
  bench_.FollowWallClock(options.wallClock);
  if (options.adjust) options.adjust(bench_, *head_);
  Lock lock;
  previous_ = UseMachine(&bench_);
}

BenchCamera::~BenchCamera() {
  Lock lock;
  camera_.reset();
  UseMachine(previous_);
}

std::error_code BenchCamera::Link() {
  corva::Result<corva::Camera> camera = corva::Camera::Link(port_, clock_);
  if (!camera) return camera.error();
  camera_.emplace(std::move(*camera));
  return {};
}

corva::Result<std::unique_ptr<BenchCamera>> OpenBenchCamera(const BenchCameraOptions& options) {
  auto sim = std::make_unique<BenchCamera>(options);
  if (std::error_code e = sim->Link()) return e;
  return sim;
}

}  // namespace corva::sim
