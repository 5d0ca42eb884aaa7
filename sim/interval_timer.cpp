#include "corva/sim/interval_timer.h"

namespace corva::sim {

namespace {

// Input clocks in `nanoseconds`, without overflow for any span of virtual time.
std::uint64_t ClocksIn(std::uint64_t nanoseconds) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  return nanoseconds / kSecond * kTimerClockHz + nanoseconds % kSecond * kTimerClockHz / kSecond;
}

std::uint32_t FullCount(std::uint16_t reload) { return reload == 0 ? 65536u : reload; }

}  // namespace

IntervalTimer::IntervalTimer(const VirtualClock& clock) : clock_(clock) {}

std::uint16_t IntervalTimer::RunningValue(std::uint64_t now) const {
  if (!gate_ || !loaded_) {
    return frozen_;
  }
  const std::uint64_t clocks = ClocksIn(now - loadTime_);
  const std::uint32_t count = FullCount(reload_);
  switch (mode_) {
    case 3: {
      // Square wave: the even part of the count, two steps per clock, once
      // through per half period.
      std::uint32_t even = count & ~1u;
      if (even < 2) {
        even = 2;
      }
      const std::uint32_t half = even / 2;
      return static_cast<std::uint16_t>(even - 2 * static_cast<std::uint32_t>(clocks % half));
    }
    case 2: {
      const std::uint32_t period = count < 2 ? 2 : count;
      return static_cast<std::uint16_t>(period - static_cast<std::uint32_t>(clocks % period));
    }
    default:
      // One-shot modes count on through zero without reloading.
      return static_cast<std::uint16_t>(frozen_ - static_cast<std::uint16_t>(clocks));
  }
}

std::uint16_t IntervalTimer::Value() const { return RunningValue(clock_.Nanoseconds()); }

double IntervalTimer::OutputHz() const {
  return static_cast<double>(kTimerClockHz) / static_cast<double>(FullCount(reload_));
}

void IntervalTimer::WriteControlWord(std::uint8_t value) {
  const unsigned channel = value >> 6;
  if (channel == 3) {
    // Read-back: bit 3 selects channel 2, bit 5 clear latches its count.
    if ((value & 0x08) != 0 && (value & 0x20) == 0) {
      LatchCount();
    }
    return;
  }
  if (channel != 2) {
    return;
  }
  const std::uint8_t access = (value >> 4) & 3;
  if (access == 0) {
    LatchCount();
    return;
  }
  frozen_ = Value();
  access_ = access;
  std::uint8_t mode = (value >> 1) & 7;
  if (mode >= 6) {
    mode = static_cast<std::uint8_t>(mode - 4);  // 6 and 7 are modes 2 and 3
  }
  mode_ = mode;
  // A new mode stops the counter until its count has been written.
  loaded_ = false;
  writeHigh_ = false;
  readHigh_ = false;
  latched_ = false;
}

void IntervalTimer::LatchCount() {
  // A count latched and not yet read out stays; a second latch command is ignored.
  if (latched_) {
    return;
  }
  latch_ = Value();
  latched_ = true;
  latchBytesLeft_ = access_ == 3 ? 2 : 1;
}

void IntervalTimer::WriteCounter(std::uint8_t value) {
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
  loadTime_ = clock_.Nanoseconds();
  frozen_ = reload_;
}

std::uint8_t IntervalTimer::ReadCounter() {
  std::uint16_t value;
  if (latched_) {
    value = latch_;
    if (--latchBytesLeft_ == 0) {
      latched_ = false;
    }
  } else {
    value = Value();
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

void IntervalTimer::SetGate(bool on) {
  if (on == gate_) {
    return;
  }
  const std::uint64_t now = clock_.Nanoseconds();
  if (!on) {
    frozen_ = RunningValue(now);
    gate_ = false;
    return;
  }
  gate_ = true;
  // Modes 2 and 3 restart from the reload value on the gate's rising edge;
  // the one-shot modes go on from where they stood.
  loadTime_ = now;
}

}  // namespace corva::sim
