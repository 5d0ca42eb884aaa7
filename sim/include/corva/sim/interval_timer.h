// Channel 2 of the PC's interval timer (8253/8254 family) as the bench's
// ports 0x42 and 0x43 present it, gated by bit 0 of the system control port.
#pragma once

#include <cstdint>

#include "corva/sim/device.h"

namespace corva::sim {

// The timer's input clock: 1.193182 MHz.
inline constexpr std::uint64_t kTimerClockHz = 1'193'182;

// The counter runs on the bench's virtual clock: every read sees the value it
// has at that moment, so a read sequence that takes a few microseconds sees
// the counter move between its bytes, as on the real chip. Only channel 2 is
// modelled; control words for channels 0 and 1 are ignored.
//
// Modes 2 and 3 reload periodically (mode 3 steps down by 2 per input clock
// and reloads twice per output period, so the counter runs through its range
// once per half period); the other modes count down by 1 and wrap without
// reloading. While the gate is low the counter stands still; the gate's rising
// edge restarts it from the reload value (modes 2 and 3).
class IntervalTimer {
 public:
  explicit IntervalTimer(const VirtualClock& clock);

  void WriteControlWord(std::uint8_t value);  // port 0x43
  void WriteCounter(std::uint8_t value);      // port 0x42
  std::uint8_t ReadCounter();                 // port 0x42
  void SetGate(bool on);

  // The counter's register at the present virtual time (0 stands for 65536
  // in the reload value, as on the chip). Reading it here does not disturb
  // the byte order of port reads.
  std::uint16_t Value() const;
  std::uint16_t ReloadValue() const { return reload_; }
  std::uint8_t Mode() const { return mode_; }
  bool Gate() const { return gate_; }
  // The output frequency of the programmed reload value, in hertz.
  double OutputHz() const;

 private:
  std::uint16_t RunningValue(std::uint64_t now) const;
  // The counter-latch command, and the read-back command's latch of the count.
  void LatchCount();

  const VirtualClock& clock_;
  std::uint8_t mode_ = 3;
  std::uint8_t access_ = 3;  // 1 low byte, 2 high byte, 3 low then high
  std::uint16_t reload_ = 0x0533;
  bool loaded_ = true;
  bool gate_ = false;
  std::uint64_t loadTime_ = 0;
  std::uint16_t frozen_ = 0x0533;  // the count while the gate is low
  bool writeHigh_ = false;         // the next counter write is the high byte
  std::uint8_t pendingLow_ = 0;
  bool readHigh_ = false;  // the next counter read gives the high byte
  bool latched_ = false;
  std::uint16_t latch_ = 0;
  std::uint8_t latchBytesLeft_ = 0;
};

}  // namespace corva::sim
