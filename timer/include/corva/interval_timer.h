// Channel 2 of the PC's interval timer (8253/8254 family): the counter behind
// ports 0x42 and 0x43, its gate (bit 0 of the system control port) and its
// output. The one model of it for every machine that answers those ports,
// whatever clock that machine runs on: the driver's own machine, the
// machines on real ports and the bench. The tree's own; not installed.
#pragma once

#include <cstdint>

namespace corva {

// The PC's own ports for the timer: channel 2 of the interval timer (0x42,
// 0x43) and the system control port (0x61), which gates it.
constexpr bool IsTimerPort(std::uint16_t port) {
  return port == 0x42 || port == 0x43 || port == 0x61;
}

// The channel keeps no clock of its own: every access takes the moment it
// happens, in nanoseconds of the caller's steady clock (the bench's virtual
// clock, the host's monotonic clock), and sees the counter where the
// 1.193182 MHz input has brought it by then. A read sequence that takes a few
// microseconds sees the counter move between its bytes, as on the real chip.
// Control words for channels 0 and 1 are ignored.
//
// Mode 3 (square wave) steps down by 2 per input clock and reloads twice per
// output period: an even reload value N gives two halves of N / 2 clocks; an
// odd one starts each half from N - 1 and keeps the output high one clock
// longer than low, (N + 1) / 2 clocks against (N - 1) / 2. Mode 2 counts N
// down to 1 by 1 and reloads, the output low on the last clock. The one-shot
// modes count down by 1 and wrap without reloading; their output is not
// modelled and reads high. While the gate is low the counter stands still and
// the output is high; the gate's rising edge restarts the count from the
// reload value (modes 2 and 3), the one-shot modes go on from where they
// stood. A new control word stops the channel until its count is written.
//
// Until it is programmed the channel is as the firmware leaves it: mode 3,
// low then high byte, reload 0x0533, gate low.
class IntervalTimerChannel {
 public:
  static constexpr std::uint64_t kInputHertz = 1'193'182;

  void WriteControl(std::uint8_t value, std::uint64_t now);  // port 0x43
  void WriteCounter(std::uint8_t value, std::uint64_t now);  // port 0x42
  std::uint8_t ReadCounter(std::uint64_t now);               // port 0x42
  void SetGate(bool on, std::uint64_t now);

  // The counting register (0 stands for 65536 in the reload value, as on the
  // chip). Looking at it here does not disturb the byte order of port reads.
  std::uint16_t Value(std::uint64_t now) const;
  bool Output(std::uint64_t now) const;
  std::uint16_t ReloadValue() const { return reload_; }
  std::uint8_t Mode() const { return mode_; }
  bool Gate() const { return gate_; }
  // The output frequency of the programmed reload value, in hertz.
  double OutputHz() const {
    return static_cast<double>(kInputHertz) / static_cast<double>(FullCount());
  }

  // Input clocks in `nanoseconds`, without overflow for any span of time.
  static constexpr std::uint64_t ClocksIn(std::uint64_t nanoseconds) {
    constexpr std::uint64_t kSecond = 1'000'000'000;
    return nanoseconds / kSecond * kInputHertz + nanoseconds % kSecond * kInputHertz / kSecond;
  }

 private:
  std::uint32_t FullCount() const { return reload_ == 0 ? 65536u : reload_; }
  bool Counting() const { return gate_ && loaded_; }
  // The counter-latch command, and the read-back command's latch of the count.
  void LatchCount(std::uint64_t now);

  std::uint8_t mode_ = 3;
  std::uint8_t access_ = 3;  // 1 low byte, 2 high byte, 3 low then high
  std::uint16_t reload_ = 0x0533;
  bool loaded_ = true;  // the count has been written since the control word
  bool gate_ = false;
  std::uint64_t loadTime_ = 0;     // when counting began from the reload value
  std::uint16_t frozen_ = 0x0533;  // the count while the channel stands
  bool writeHigh_ = false;         // the next counter write is the high byte
  std::uint8_t pendingLow_ = 0;
  bool readHigh_ = false;  // the next counter read gives the high byte
  bool latched_ = false;
  std::uint16_t latch_ = 0;
  std::uint8_t latchBytesLeft_ = 0;
};

inline std::uint16_t IntervalTimerChannel::Value(std::uint64_t now) const {
  if (!Counting()) {
    return frozen_;
  }
  const std::uint64_t clocks = ClocksIn(now - loadTime_);
  const std::uint64_t count = FullCount();
  switch (mode_) {
    case 3: {
      const std::uint64_t phase = clocks % count;
      const std::uint64_t top = count % 2 == 0 ? count : count - 1;
      const std::uint64_t highClocks = (count + 1) / 2;
      const std::uint64_t step = phase < highClocks ? phase : phase - highClocks;
      return static_cast<std::uint16_t>(top - 2 * step);
    }
    case 2: {
      const std::uint64_t period = count < 2 ? 2 : count;
      return static_cast<std::uint16_t>(period - clocks % period);
    }
    default:
      return static_cast<std::uint16_t>(frozen_ - static_cast<std::uint16_t>(clocks));
  }
}

inline bool IntervalTimerChannel::Output(std::uint64_t now) const {
  if (!Counting()) {
    return true;
  }
  const std::uint64_t clocks = ClocksIn(now - loadTime_);
  const std::uint64_t count = FullCount();
  switch (mode_) {
    case 3:
      return clocks % count < (count + 1) / 2;
    case 2: {
      const std::uint64_t period = count < 2 ? 2 : count;
      return clocks % period != period - 1;
    }
    default:
      return true;
  }
}

inline void IntervalTimerChannel::WriteControl(std::uint8_t value, std::uint64_t now) {
  const unsigned channel = value >> 6;
  if (channel == 3) {
    // Read-back: bit 3 selects channel 2, bit 5 clear latches its count.
    if ((value & 0x08) != 0 && (value & 0x20) == 0) {
      LatchCount(now);
    }
    return;
  }
  if (channel != 2) {
    return;
  }
  const auto access = static_cast<std::uint8_t>((value >> 4) & 3);
  if (access == 0) {
    LatchCount(now);
    return;
  }
  frozen_ = Value(now);
  access_ = access;
  auto mode = static_cast<std::uint8_t>((value >> 1) & 7);
  if (mode >= 6) {
    mode = static_cast<std::uint8_t>(mode - 4);  // 6 and 7 are modes 2 and 3
  }
  mode_ = mode;
  loaded_ = false;
  writeHigh_ = false;
  readHigh_ = false;
  latched_ = false;
}

inline void IntervalTimerChannel::LatchCount(std::uint64_t now) {
  // A count latched and not yet read out stays; a second latch command is ignored.
  if (latched_) {
    return;
  }
  latch_ = Value(now);
  latched_ = true;
  latchBytesLeft_ = access_ == 3 ? 2 : 1;
}

inline void IntervalTimerChannel::WriteCounter(std::uint8_t value, std::uint64_t now) {
  switch (access_) {
    case 1:
      reload_ = value;
      break;
    case 2:
      reload_ = static_cast<std::uint16_t>(value << 8);
      break;
    default:
      if (!writeHigh_) {
        pendingLow_ = value;
        writeHigh_ = true;
        return;
      }
      reload_ = static_cast<std::uint16_t>(pendingLow_ | (value << 8));
      writeHigh_ = false;
      break;
  }
  loaded_ = true;
  loadTime_ = now;
  frozen_ = reload_;
}

inline std::uint8_t IntervalTimerChannel::ReadCounter(std::uint64_t now) {
  std::uint16_t value;
  if (latched_) {
    value = latch_;
    if (--latchBytesLeft_ == 0) {
      latched_ = false;
    }
  } else {
    value = Value(now);
  }
  bool high;
  switch (access_) {
    case 1:
      high = false;
      break;
    case 2:
      high = true;
      break;
    default:
      high = readHigh_;
      readHigh_ = !readHigh_;
      break;
  }
  return static_cast<std::uint8_t>(high ? value >> 8 : value & 0xFF);
}

inline void IntervalTimerChannel::SetGate(bool on, std::uint64_t now) {
  if (on == gate_) {
    return;
  }
  if (!on) {
    frozen_ = Value(now);
    gate_ = false;
    return;
  }
  gate_ = true;
  loadTime_ = now;
}

}  // namespace corva
