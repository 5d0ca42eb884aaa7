#include "corva/sim/bench_camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "corva/sim/bench.h"
#include "corva/sim/camera_head.h"

namespace corva::sim {
namespace {

using Lock = DriverLock;

// A version reply kind code that names no kind the driver supports.
constexpr std::uint8_t kUnknownKindCode = 2;

bool SupportedKind(int kind) {
  return corva::FindKind(static_cast<corva::CameraKind>(kind)) != nullptr;
}

class Clock final : public CameraClock {
 public:
  Clock(Bench& bench, bool realTime) : bench_(bench), realTime_(realTime) {}

  Seconds Now() override {
    Lock lock;
    bench_.CatchUp();  // a bench that follows or paces to the wall clock
    return Seconds(static_cast<double>(bench_.Nanoseconds()) / 1e9);
  }

  void Pause(Seconds span) override {
    const double seconds = span.count();
    if (!(seconds > 0)) return;
    if (realTime_) {
      std::this_thread::sleep_for(span);
      return;
    }
    // A pause shorter than half a nanosecond still moves the clock on: a
    // caller that waits for a moment a hair ahead of now would otherwise
    // wait forever.
    const auto nanoseconds =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(seconds * 1e9)), 1);
    // Threads that wait at once share the time that passes, as on the
    // camera's real clock. A pause moves the clock on only while every
    // other thread that pauses on it is pausing too or idle, and then to the
    // earliest moment any of them waits for; while another is at work on
    // the camera (taking the driver's turns: its port traffic moves the
    // clock by itself) a pause waits for the clock to get there. One thread
    // alone moves the clock on by its pause, at once.
    std::unique_lock<std::mutex> hold(waiting_);
    Participant& me = participants_[std::this_thread::get_id()];
    {
      Lock lock;
      me.deadline = bench_.Nanoseconds() + nanoseconds;
    }
    me.pausing = true;
    std::uint64_t turns = DriverTurnsOfOthers();
    auto lastTurn = std::chrono::steady_clock::now();  // when another thread last took one
    for (;;) {
      // The clock is read in a turn of the driver's, so a thread that
      // waits for others at work reads it between two of their lines.
      std::uint64_t now = 0;
      hold.unlock();
      {
        Lock lock;
        now = bench_.Nanoseconds();
      }
      hold.lock();
      if (now >= me.deadline) break;
      bool othersAwake = false;
      std::uint64_t earliest = me.deadline;
      for (const auto& [id, p] : participants_) {
        if (&p == &me) continue;
        if (p.pausing) {
          earliest = std::min(earliest, p.deadline);
        } else {
          othersAwake = true;
        }
      }
      const auto wall = std::chrono::steady_clock::now();
      if (const std::uint64_t seen = DriverTurnsOfOthers(); seen != turns) {
        turns = seen;
        lastTurn = wall;
      }
      const bool atWork = othersAwake && wall - lastTurn < kIdle;
      if (!atWork && earliest == me.deadline) {
        Lock lock;
        const std::uint64_t at = bench_.Nanoseconds();
        if (me.deadline > at) bench_.Advance(me.deadline - at);
        break;
      }
      if (atWork) {
        // The next reading waits for their next turn.
        hold.unlock();
        std::this_thread::yield();
        hold.lock();
      } else {
        changed_.wait_for(hold, std::chrono::microseconds(500));  // for an earlier pause
      }
    }
    me.pausing = false;
    changed_.notify_all();
  }

 private:
  Bench& bench_;
  bool realTime_;  // the bench's time follows real time: a pause sleeps
  // The threads that pause on this clock.
  struct Participant {
    bool pausing = false;
    std::uint64_t deadline = 0;  // while pausing
  };
  // A thread that pauses on this clock and has taken no turn of the driver
  // for this long is idle, not at work.
  static constexpr std::chrono::milliseconds kIdle{2};
  std::mutex waiting_;
  std::condition_variable changed_;
  std::map<std::thread::id, Participant> participants_;
};

}  // namespace

std::shared_ptr<CameraClock> BenchClock(Bench& bench, bool wallClock) {
  return std::make_shared<Clock>(bench, wallClock);
}

BenchCamera::BenchCamera(const BenchCameraOptions& options)
    : bench_(std::make_unique<Bench>()),
      head_(&bench_->AddCamera(options.port, options.kind)),
      port_(corva::CameraPort::Of(options.port)),
      clock_(BenchClock(*bench_, options.wallClock || options.paced)) {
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
  if (options.mount) head_->SetMount(*options.mount);
  if (!options.present) head_->SetPresent(false);
  head_->SetBusyStuck(options.busyStuck);
  for (const LinkFault& fault : options.faults) head_->InjectFault(fault);
  bench_->FollowWallClock(options.wallClock);
  bench_->PaceToWallClock(options.paced && !options.wallClock);
  if (options.adjust) options.adjust(*bench_, *head_);
  inUse_.emplace(*bench_);
}

BenchCamera::~BenchCamera() {
  Lock lock;
  camera_.reset();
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
