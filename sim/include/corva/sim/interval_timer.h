// Channel 2 of the PC's interval timer as the bench's ports 0x42 and 0x43
// present it, gated by bit 0 of the system control port, on the bench's
// virtual clock.
#pragma once

#include <cstdint>

#include "corva/interval_timer.h"
#include "corva/sim/device.h"

namespace corva::sim {

// The timer's input clock: 1.193182 MHz.
inline constexpr std::uint64_t kTimerClockHz = IntervalTimerChannel::kInputHertz;

// The shared channel model (corva/interval_timer.h), every access taken at
// the present virtual time: a read sequence that takes a few microseconds of
// virtual time sees the counter move between its bytes.
class IntervalTimer {
 public:
  explicit IntervalTimer(const VirtualClock& clock) : clock_(clock) {}

  void WriteControlWord(std::uint8_t value) { channel_.WriteControl(value, Now()); }  // port 0x43
  void WriteCounter(std::uint8_t value) { channel_.WriteCounter(value, Now()); }      // port 0x42
  std::uint8_t ReadCounter() { return channel_.ReadCounter(Now()); }                  // port 0x42
  void SetGate(bool on) { channel_.SetGate(on, Now()); }

  // The counter's register at the present virtual time (0 stands for 65536
  // in the reload value, as on the chip). Reading it here does not disturb
  // the byte order of port reads.
  std::uint16_t Value() const { return channel_.Value(Now()); }
  std::uint16_t ReloadValue() const { return channel_.ReloadValue(); }
  std::uint8_t Mode() const { return channel_.Mode(); }
  bool Gate() const { return channel_.Gate(); }
  // The output frequency of the programmed reload value, in hertz.
  double OutputHz() const { return channel_.OutputHz(); }

 private:
  std::uint64_t Now() const { return clock_.Nanoseconds(); }

  const VirtualClock& clock_;
  IntervalTimerChannel channel_;
};

}  // namespace corva::sim
