// The simulator DLL's own machine: a simulated PC with a camera head of each
// kind and the telescope accessory on its parallel ports, so that Windows
// applications can be developed and tested without a camera.
//
//   port   link selector          device
//   0x378  2                      KindCorvaB camera head
//   0x278  3                      KindCorvaA camera head
//   0x268  0, portBase 0x268      KindLumio camera head
//   0x27C  0, portBase 0x27C      KindCorvaP camera head
//   0x3BC  telescope selector 1   the telescope accessory
//
// The bench's clock follows the wall clock, so an exposure takes the time it
// asks for: at every read of the millisecond counter, and between port
// accesses as well, since a loop on the interval timer reads no milliseconds
// and its steps (with their priority changes) cost far more real time than
// the microsecond of bench time that each access is worth. The counter of
// the interval timer is read in runs of four (low, high, low, high); time
// catches up only ahead of a run, never inside one, as the real counter
// moves only a few steps between those reads. Commands of several threads may reach the bench at
// once (a telescope command beside a camera command): one lock orders every access.
#include <windows.h>

#include <chrono>

#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corva/sim/scope_accessory.h"

namespace corva {

namespace {

class SimulatedPc final : public Machine {
 public:
  SimulatedPc() {
    bench_.AddCamera(0x378, sim::kKindCorvaB);
    bench_.AddCamera(0x278, sim::kKindCorvaA);
    bench_.AddCamera(0x268, sim::kKindLumio);
    bench_.AddCamera(0x27C, sim::kKindCorvaP);
    bench_.Attach(0x3BC, scope_);
    // Reading the millisecond counter costs no bench time: a wait on it then
    // lasts as long in real time as it asks for. Port accesses keep their
    // microsecond each, the pace of the real port.
    bench_.SetMillisecondReadTime(0);
    bench_.FollowWallClock(true);
    virtualStart_ = bench_.Nanoseconds();
    wallStart_ = std::chrono::steady_clock::now();
  }
  SimulatedPc(const SimulatedPc&) = delete;
  SimulatedPc& operator=(const SimulatedPc&) = delete;

  void Out(std::uint16_t port, std::uint8_t value) override {
    AcquireSRWLockExclusive(&lock_);
    if (port == kTimerMode) {
      counterReads_ = 0;  // a control byte starts the byte order afresh
    }
    if (port != kTimerCounter && ++accesses_ % kAccessesPerLook == 0) {
      KeepUpWithWallClock();
    }
    bench_.Out(port, value);
    ReleaseSRWLockExclusive(&lock_);
  }

  std::uint8_t In(std::uint16_t port) override {
    AcquireSRWLockExclusive(&lock_);
    if (port == kTimerCounter ? counterReads_++ % 4 == 0 : ++accesses_ % kAccessesPerLook == 0) {
      KeepUpWithWallClock();
    }
    const std::uint8_t value = bench_.In(port);
    ReleaseSRWLockExclusive(&lock_);
    return value;
  }

  std::uint32_t Milliseconds() override {
    AcquireSRWLockExclusive(&lock_);
    const std::uint32_t milliseconds = bench_.Milliseconds();
    ReleaseSRWLockExclusive(&lock_);
    return milliseconds;
  }

 private:
  static constexpr std::uint16_t kTimerCounter = 0x42;
  static constexpr std::uint16_t kTimerMode = 0x43;
  static constexpr unsigned kAccessesPerLook = 8;

  void KeepUpWithWallClock() {
    const auto elapsed = std::chrono::steady_clock::now() - wallStart_;
    const std::uint64_t real =
        virtualStart_ + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (bench_.Nanoseconds() < real) {
      bench_.Clock().Set(real);
    }
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  unsigned accesses_ = 0;
  unsigned counterReads_ = 0;
  std::uint64_t virtualStart_ = 0;
  std::chrono::steady_clock::time_point wallStart_;
  sim::Bench bench_;
  sim::ScopeAccessory scope_{bench_.Clock()};
};

}  // namespace

// The driver's machine seam stands this machine behind the ports until a
// program installs another.
Machine& OwnMachine();

Machine& OwnMachine() {
  static SimulatedPc machine;
  return machine;
}

}  // namespace corva
