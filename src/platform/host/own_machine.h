// The host build's own machine, until a hardware backend exists: no device
// answers on any port, the millisecond counter is the monotonic clock, and
// the interval timer's channel 2 (ports 0x42 and 0x43) with the system
// control port (0x61) behave as the PC's do, driven by that clock, so that
// the fine delays and the beep keep their length.
#pragma once

#include <cstdint>
#include <mutex>

#include "corva/machine.h"

namespace corva::host {

// The PC's own ports that the host models rather than reaches: channel 2 of
// the interval timer (0x42, 0x43) and the system control port (0x61). The
// own machine answers them for every machine of the host build that has no
// timer of its own.
constexpr bool IsTimerPort(std::uint16_t port) {
  return port == 0x42 || port == 0x43 || port == 0x61;
}

// Channel 2 of an 8254 interval timer and the system control port, on a
// clock of nanoseconds. Channel 2 takes the control byte 0xB6 (low byte then
// high byte, mode 3, binary), counts its 1.193182 MHz input down by 2 while
// its gate (port 0x61 bit 0) is set, reloads twice per output period and, in
// the access mode of 0xB6, delivers its low and high byte on alternate reads.
// The counter latch command (0x80) freezes one reading for the next two
// reads. Control bytes for channels 0 and 1 and the read-back command are
// accepted and ignored.
class ChannelTwoTimer {
 public:
  static constexpr std::uint64_t kInputHertz = 1193182;

  // Port accesses at the given moment, in nanoseconds of some steady clock.
  void WriteControl(std::uint8_t value, std::uint64_t now);
  void WriteCounter(std::uint8_t value, std::uint64_t now);
  std::uint8_t ReadCounter(std::uint64_t now);
  void WriteSystemControl(std::uint8_t value, std::uint64_t now);
  // Bits 0 to 3 as written, bit 4 the refresh toggle, bit 5 the output of
  // channel 2.
  std::uint8_t ReadSystemControl(std::uint64_t now);

 private:
  struct State {
    std::uint32_t count;  // the counting register
    bool output;
  };
  State At(std::uint64_t now) const;
  void Start(std::uint64_t now);

  std::uint32_t reload_ = 0x10000;  // a reload value of 0 counts 65536
  bool loaded_ = false;             // a reload value has been written since the control byte
  bool writeHigh_ = false;          // the next counter write is the high byte
  bool readHigh_ = false;           // the next counter read is the high byte
  bool latched_ = false;
  std::uint16_t latch_ = 0;
  std::uint8_t lowByte_ = 0;
  std::uint8_t systemControl_ = 0;
  bool running_ = false;
  std::uint64_t startedAt_ = 0;  // when counting began from the reload value
  State frozen_{0, true};        // the register while not counting
};

// The own machine: ports 0x42, 0x43 and 0x61 reach the timer, every other
// port reads 0xFF and ignores writes.
class OwnHostMachine final : public Machine {
 public:
  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
  std::uint32_t Milliseconds() override;

 private:
  std::mutex timerLock_;  // commands of several threads may reach the timer
  ChannelTwoTimer timer_;
};

}  // namespace corva::host
