#include "camera.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "fits_image.h"

namespace corva::capture {
namespace {

// The simulated head sits where the link command's selector 2 looks.
constexpr std::uint16_t kSimulatedPort = 0x378;
constexpr std::uint16_t kSelector0x378 = 2;

// A version reply kind code that names no kind the driver supports.
constexpr std::uint8_t kUnknownKindCode = 2;

bool SupportedKind(int kind) {
  return kind == sim::kKindCorvaA || kind == sim::kKindCorvaB || kind == sim::kKindLumio ||
         kind == sim::kKindCorvaP;
}

}  // namespace

SimulatedCamera::SimulatedCamera(int kind, bool wallClock)
    : head_(&bench_.AddCamera(kSimulatedPort, kind)), wallClock_(wallClock) {
  if (!SupportedKind(kind)) head_->SetVersionKindCode(kUnknownKindCode);
  bench_.FollowWallClock(wallClock);
  previous_ = UseMachine(&bench_);
}

SimulatedCamera::~SimulatedCamera() { UseMachine(previous_); }

LinkParams SimulatedCamera::LinkRequest() const { return LinkParams{kSelector0x378, 0}; }

double SimulatedCamera::Seconds() {
  // A read of the millisecond counter brings a clock that follows the wall
  // clock up to date.
  if (wallClock_) (void)bench_.Milliseconds();
  return static_cast<double>(bench_.Nanoseconds()) / 1e9;
}

void SimulatedCamera::Pause(double seconds) {
  if (wallClock_) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else {
    bench_.Advance(static_cast<std::uint64_t>(std::llround(seconds * 1e9)));
  }
}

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
