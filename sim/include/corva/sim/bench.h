// The simulated bench: a PC with devices on its parallel ports, channel 2 of
// its interval timer and its speaker, behind corva::Machine.
//
//   corva::sim::Bench bench;
//   corva::sim::CameraHead& camera = bench.AddCamera(0x378, corva::sim::kKindCorvaB);
//   corva::UseMachine(&bench);  // the driver now runs against the bench
//
// Time is virtual and deterministic: every port access advances the clock by
// the access time (1 us by default, like a parallel port on the ISA bus) and
// every read of the millisecond counter by a small step (50 us by default), so
// busy-wait loops end quickly and the same run always gives the same traffic.
// For interactive use the clock can follow the wall clock as well: it then
// never runs behind real time, so a 5 s exposure really takes 5 s.
//
// Ports:
// - 0x42, 0x43: channel 2 of the interval timer (IntervalTimer).
// - 0x61: the system control port; bit 0 gates channel 2, bit 1 connects its
//   output to the speaker. Reads give the byte last written. Every stretch with
//   both bits set is recorded as a beep.
// - A device attached at base B sees writes of B (data register) and B + 2
//   (control register) and answers reads of B + 1 (status) and B (data).
//   Reads of B + 2 give the control byte last written.
// - Any other port: writes go nowhere, reads give 0xFF (nothing on the bus).
//
// Not thread-safe: install it for one thread's driver calls at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "corva/machine.h"
#include "corva/sim/camera_head.h"
#include "corva/sim/device.h"
#include "corva/sim/interval_timer.h"

namespace corva::sim {

inline constexpr std::uint64_t Microseconds(std::uint64_t n) { return n * 1'000; }
inline constexpr std::uint64_t Milliseconds(std::uint64_t n) { return n * 1'000'000; }
inline constexpr std::uint64_t Ticks(std::uint64_t n) {
  return n * 55'000'000;
}  // the driver's 55 ms ticks

// One port access as the bench saw it.
struct PortEvent {
  enum Kind : std::uint8_t { kOut, kIn };
  std::uint64_t time;  // virtual nanoseconds, after the access
  std::uint16_t port;
  std::uint8_t value;  // written, or returned by the read
  Kind kind;
};

// A stretch of virtual time with the speaker connected to a running channel 2.
struct BeepRecord {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint16_t reload = 0;  // channel 2's reload value while it sounded
  double hertz = 0;
};

class Bench final : public BatchMachine {
 public:
  Bench();
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // ---- corva::Machine ----------------------------------------------------
  void Out(std::uint16_t port, std::uint8_t value) override { Write(port, value); }
  std::uint8_t In(std::uint16_t port) override { return Read(port); }
  std::uint32_t Milliseconds() override;
  // The sequences as tight loops over the same single accesses; those to
  // the first camera head, unobserved, with the checks made once.
  void OutSequence(std::uint16_t port, const std::uint8_t* values, std::size_t count) override {
    if (FastCamera(port)) {
      CameraHead& camera = *fastCamera_;
      accesses_ += count;
      for (std::size_t i = 0; i < count; ++i) {
        clock_.Advance(accessNs_);
        camera.WriteData(values[i]);
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Write(port, values[i]);
    }
  }
  std::uint8_t OutIn(std::uint16_t outPort, std::uint8_t value, std::uint16_t inPort) override {
    if (FastCamera(outPort) && inPort == static_cast<std::uint16_t>(outPort + 1)) {
      CameraHead& camera = *fastCamera_;
      accesses_ += 2;
      clock_.Advance(accessNs_);
      camera.WriteData(value);
      clock_.Advance(accessNs_);
      return camera.ReadStatus();
    }
    Write(outPort, value);
    return Read(inPort);
  }
  void OutInSequence(std::uint16_t outPort, const std::uint8_t* values, std::uint16_t inPort,
                     std::uint8_t* reads, std::size_t count) override {
    if (FastCamera(outPort) && inPort == static_cast<std::uint16_t>(outPort + 1)) {
      CameraHead& camera = *fastCamera_;
      accesses_ += 2 * count;
      for (std::size_t i = 0; i < count; ++i) {
        clock_.Advance(accessNs_);
        camera.WriteData(values[i]);
        clock_.Advance(accessNs_);
        reads[i] = camera.ReadStatus();
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Write(outPort, values[i]);
      reads[i] = Read(inPort);
    }
  }
  void InRepeat(std::uint16_t port, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      Read(port);
    }
  }

  // ---- Time ----------------------------------------------------------------
  VirtualClock& Clock() { return clock_; }
  const VirtualClock& Clock() const { return clock_; }
  std::uint64_t Nanoseconds() const { return clock_.Nanoseconds(); }
  // Puts the clock where the millisecond counter reads `milliseconds` (for
  // instance just before its 32-bit wrap); time runs on from there. Meant for
  // the start of a run: devices keep their own deadlines (a busy line, an
  // exposure, a relay) in virtual time, and setting the clock back stretches
  // them.
  void SetMilliseconds(std::uint32_t milliseconds);
  void Advance(std::uint64_t nanoseconds) { clock_.Advance(nanoseconds); }
  // Time per port access (1 us) and per millisecond read (50 us). The busy
  // line and the handshake need time to pass between accesses: keep the
  // access time above zero.
  void SetAccessTime(std::uint64_t nanoseconds) { accessNs_ = nanoseconds; }
  void SetMillisecondReadTime(std::uint64_t nanoseconds) { millisecondReadNs_ = nanoseconds; }
  // Ties the clock to the wall clock from now on (or lets it go): every read
  // of the millisecond counter first brings virtual time up to real time.
  void FollowWallClock(bool follow);
  // Paces the clock to the wall clock's rate from now on (or lets it go):
  // every read of the millisecond counter first moves virtual time on by the
  // real time since the last catch-up, less the port time that ran ahead of
  // it meanwhile, up to 5 ms carried. Polling then does not make the clock
  // run fast, so a guide pulse lasts its length in real time, while a
  // full-frame readout (some 30 s of port time) leaves the clock that far
  // ahead and it runs on at the real rate.
  void PaceToWallClock(bool pace);
  // Brings the clock up as FollowWallClock or PaceToWallClock ask; nothing
  // while neither does. The driver's reads of the millisecond counter do it
  // by themselves.
  void CatchUp();

  // ---- Devices ---------------------------------------------------------------
  // A camera head of `kind` at `base`, owned by the bench; replaces whatever
  // was attached there.
  CameraHead& AddCamera(std::uint16_t base, int kind);
  // The camera head at `base` (or the first one, for base 0), or nullptr.
  CameraHead* Camera(std::uint16_t base = 0);
  // Any other device (the caller keeps it alive while attached). Up to eight
  // ports can hold devices.
  void Attach(std::uint16_t base, PortDevice& device);
  void Detach(std::uint16_t base);

  // ---- Timer and speaker ---------------------------------------------------------
  IntervalTimer& Timer() { return timer_; }
  std::uint8_t SystemControl() const { return systemControl_; }
  void SetSystemControl(std::uint8_t value);
  // Finished beeps, in order.
  const std::vector<BeepRecord>& Beeps() const { return beeps_; }
  // Finished beeps, and one more while the speaker sounds.
  std::size_t BeepCount() const { return beeps_.size() + (speakerOn_ ? 1u : 0u); }
  bool SpeakerOn() const { return speakerOn_; }

  // ---- Recording ---------------------------------------------------------------
  // Off by default; while off nothing is stored.
  void Record(bool on);
  bool Recording() const { return recording_; }
  const std::vector<PortEvent>& Traffic() const { return traffic_; }
  void ClearTraffic() { traffic_.clear(); }
  // The bytes written to one port / the values read from it, in order.
  std::vector<std::uint8_t> Writes(std::uint16_t port) const;
  std::vector<std::uint8_t> Reads(std::uint16_t port) const;

  // A running hash of every access (in or out, the port, the value and the
  // bench's time after it), for comparing runs far too long to record. Off
  // by default; turning it on starts it afresh.
  void HashTraffic(bool on);
  std::uint64_t TrafficHash() const { return trafficHash_; }

  // Port accesses and millisecond reads since the bench was made.
  std::uint64_t AccessCount() const { return accesses_; }
  std::uint64_t MillisecondReads() const { return millisecondReads_; }

 private:
  struct Slot {
    std::uint16_t base = 0;
    PortDevice* device = nullptr;
    CameraHead* camera = nullptr;  // the same device, when it is a camera head
    std::uint8_t control = 0;
  };

  // Whether accesses of the data register at `port` may go straight to the
  // first camera head: it sits there, and nothing records or hashes them.
  bool FastCamera(std::uint16_t port) const {
    return fastCamera_ != nullptr && port == fastBase_ && !observing_;
  }
  // One access; the common case, the camera head in the first slot, inline.
  void Write(std::uint16_t port, std::uint8_t value) {
    clock_.Advance(accessNs_);
    ++accesses_;
    if (observing_) {
      Note(PortEvent::kOut, port, value);
    }
    if (fastCamera_ != nullptr && port == fastBase_) {
      fastCamera_->WriteData(value);
      return;
    }
    OutOther(port, value);
  }
  std::uint8_t Read(std::uint16_t port) {
    clock_.Advance(accessNs_);
    ++accesses_;
    std::uint8_t value;
    if (fastCamera_ != nullptr && port == static_cast<std::uint16_t>(fastBase_ + 1)) {
      value = fastCamera_->ReadStatus();
    } else if (fastDataReads_ && port == fastBase_) {
      value = fastCamera_->ReadData();  // the pauses of the CCD clocking read it
    } else {
      value = InOther(port);
    }
    if (observing_) {
      Note(PortEvent::kIn, port, value);
    }
    return value;
  }
  void OutOther(std::uint16_t port, std::uint8_t value);
  std::uint8_t InOther(std::uint16_t port);
  void Note(PortEvent::Kind kind, std::uint16_t port, std::uint8_t value);
  void CatchUpWithWallClock();
  void Pace();
  Slot* SlotAt(std::uint16_t base);
  // After a device comes or goes: the first slot's camera takes the fast path.
  void PickFastCamera();

  VirtualClock clock_;
  std::uint64_t accessNs_ = 1'000;
  std::uint64_t millisecondReadNs_ = 50'000;
  bool followWall_ = false;
  std::chrono::steady_clock::time_point wallStart_{};
  std::uint64_t virtualAtWallStart_ = 0;
  bool paced_ = false;
  std::chrono::steady_clock::time_point lastReal_{};
  std::uint64_t lastVirtual_ = 0;
  std::uint64_t carried_ = 0;  // port time ahead of real time, still to be taken back

  // The first slot's camera is looked for first: it carries nearly all traffic.
  std::uint16_t fastBase_ = 0;
  CameraHead* fastCamera_ = nullptr;
  bool fastDataReads_ = false;  // reads of fastBase_ go to the camera's data latch
  std::array<Slot, 8> slots_{};
  std::vector<std::unique_ptr<CameraHead>> ownedCameras_;

  IntervalTimer timer_;
  std::uint8_t systemControl_ = 0;
  bool speakerOn_ = false;
  BeepRecord beep_;
  std::vector<BeepRecord> beeps_;

  bool recording_ = false;
  bool hashing_ = false;
  bool observing_ = false;  // recording or hashing
  std::vector<PortEvent> traffic_;
  std::uint64_t trafficHash_ = 0;
  std::uint64_t accesses_ = 0;
  std::uint64_t millisecondReads_ = 0;
};

}  // namespace corva::sim
