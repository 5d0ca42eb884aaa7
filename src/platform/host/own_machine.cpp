// The host build's own machine (own_machine.h).
#include "own_machine.h"

#include <chrono>

#include "platform_io.h"

namespace corva {

namespace host {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;
constexpr std::uint64_t kRefreshNanoseconds = 15085;  // the refresh toggle's half period
constexpr std::uint8_t kGate = 0x01;

std::uint64_t InputClocks(std::uint64_t nanoseconds) {
  return nanoseconds / kNanosecondsPerSecond * ChannelTwoTimer::kInputHertz +
         nanoseconds % kNanosecondsPerSecond * ChannelTwoTimer::kInputHertz / kNanosecondsPerSecond;
}

}  // namespace

// Mode 3: the register starts at the reload value and steps down by 2 at each
// input clock; when it runs out, the output changes over and the register
// starts again. An even reload value N gives two halves of N / 2 clocks; an
// odd one starts from N - 1 and keeps the output high one clock longer than
// low, (N + 1) / 2 clocks against (N - 1) / 2.
ChannelTwoTimer::State ChannelTwoTimer::At(std::uint64_t now) const {
  if (!running_) {
    return frozen_;
  }
  const std::uint64_t n = reload_;
  const std::uint64_t phase = InputClocks(now - startedAt_) % n;
  const std::uint64_t top = n % 2 == 0 ? n : n - 1;
  const std::uint64_t highClocks = (n + 1) / 2;
  const bool high = phase < highClocks;
  const std::uint64_t step = high ? phase : phase - highClocks;
  return State{static_cast<std::uint32_t>(top - 2 * step), high};
}

void ChannelTwoTimer::Start(std::uint64_t now) {
  running_ = true;
  startedAt_ = now;
}

void ChannelTwoTimer::WriteControl(std::uint8_t value, std::uint64_t now) {
  if ((value >> 6) != 2) {
    return;  // channels 0 and 1, or the read-back command
  }
  if (((value >> 4) & 3) == 0) {
    if (!latched_) {
      latch_ = static_cast<std::uint16_t>(At(now).count);
      latched_ = true;
    }
    return;
  }
  // A control byte stops the channel until its new reload value is written,
  // with the output high, and starts both byte sequences afresh.
  frozen_ = State{At(now).count, true};
  running_ = false;
  loaded_ = false;
  writeHigh_ = false;
  readHigh_ = false;
  latched_ = false;
}

void ChannelTwoTimer::WriteCounter(std::uint8_t value, std::uint64_t now) {
  if (!writeHigh_) {
    lowByte_ = value;
    writeHigh_ = true;
    return;
  }
  writeHigh_ = false;
  reload_ = static_cast<std::uint32_t>(lowByte_ | (value << 8));
  if (reload_ == 0) {
    reload_ = 0x10000;
  }
  frozen_ = State{reload_, true};
  loaded_ = true;
  running_ = false;
  if ((systemControl_ & kGate) != 0) {
    Start(now);
  }
}

std::uint8_t ChannelTwoTimer::ReadCounter(std::uint64_t now) {
  const std::uint16_t value = latched_ ? latch_ : static_cast<std::uint16_t>(At(now).count);
  const auto byte = static_cast<std::uint8_t>(readHigh_ ? value >> 8 : value);
  if (readHigh_) {
    latched_ = false;
  }
  readHigh_ = !readHigh_;
  return byte;
}

void ChannelTwoTimer::WriteSystemControl(std::uint8_t value, std::uint64_t now) {
  const bool gateBefore = (systemControl_ & kGate) != 0;
  const bool gateAfter = (value & kGate) != 0;
  if (gateBefore && !gateAfter) {
    // Gate low holds the register and forces the output high.
    frozen_ = State{At(now).count, true};
    running_ = false;
  } else if (!gateBefore && gateAfter && loaded_) {
    Start(now);  // a rising gate restarts the count from the reload value
  }
  systemControl_ = static_cast<std::uint8_t>(value & 0x0F);
}

std::uint8_t ChannelTwoTimer::ReadSystemControl(std::uint64_t now) {
  const bool refresh = (now / kRefreshNanoseconds) % 2 != 0;
  const bool output = At(now).output;
  return static_cast<std::uint8_t>(systemControl_ | (refresh ? 0x10 : 0) | (output ? 0x20 : 0));
}

namespace {

std::uint64_t SteadyNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void OwnHostMachine::Out(std::uint16_t port, std::uint8_t value) {
  if (!IsTimerPort(port)) {
    return;  // no device on the host's ports
  }
  const std::lock_guard<std::mutex> hold(timerLock_);
  const std::uint64_t now = SteadyNanoseconds();
  if (port == 0x42) {
    timer_.WriteCounter(value, now);
  } else if (port == 0x43) {
    timer_.WriteControl(value, now);
  } else {
    timer_.WriteSystemControl(value, now);
  }
}

std::uint8_t OwnHostMachine::In(std::uint16_t port) {
  if (port != 0x42 && port != 0x61) {
    return 0xFF;  // nothing drives the lines
  }
  const std::lock_guard<std::mutex> hold(timerLock_);
  const std::uint64_t now = SteadyNanoseconds();
  return port == 0x42 ? timer_.ReadCounter(now) : timer_.ReadSystemControl(now);
}

std::uint32_t OwnHostMachine::Milliseconds() {
  return static_cast<std::uint32_t>(SteadyNanoseconds() / 1000000);
}

}  // namespace host

Machine& OwnMachine() {
  static host::OwnHostMachine machine;
  return machine;
}

}  // namespace corva
