// The host build's own machine, until a hardware backend exists: no device
// answers on any port, the millisecond counter is the monotonic clock, and
// the interval timer's channel 2 (ports 0x42 and 0x43) with the system
// control port (0x61) behave as the PC's do, driven by that clock, so that
// the fine delays and the beep keep their length.
#pragma once

#include <cstdint>
#include <mutex>

#include "corva/interval_timer.h"
#include "corva/machine.h"

namespace corva::host {

// Channel 2 of the interval timer (the shared model, corva/interval_timer.h)
// and the system control port, on a clock of nanoseconds. Port 0x61 keeps
// bits 0 to 3 as written, bit 0 gating channel 2, and reads back with the
// refresh toggle in bit 4 and the channel's output in bit 5.
class ChannelTwoTimer {
 public:
  static constexpr std::uint64_t kInputHertz = IntervalTimerChannel::kInputHertz;

  // Port accesses at the given moment, in nanoseconds of some steady clock.
  void WriteControl(std::uint8_t value, std::uint64_t now) { channel_.WriteControl(value, now); }
  void WriteCounter(std::uint8_t value, std::uint64_t now) { channel_.WriteCounter(value, now); }
  std::uint8_t ReadCounter(std::uint64_t now) { return channel_.ReadCounter(now); }
  void WriteSystemControl(std::uint8_t value, std::uint64_t now);
  // Bits 0 to 3 as written, bit 4 the refresh toggle, bit 5 the output of
  // channel 2.
  std::uint8_t ReadSystemControl(std::uint64_t now);

 private:
  IntervalTimerChannel channel_;
  std::uint8_t systemControl_ = 0;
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
