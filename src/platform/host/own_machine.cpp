// The host build's own machine (own_machine.h).
#include "own_machine.h"

#include <chrono>

#include "platform_io.h"

namespace corva {

namespace host {

namespace {

// Bit 4 flips once in each such span, so a full cycle takes 30170 ns.
constexpr std::uint64_t kRefreshNanoseconds = 15085;  // the refresh toggle's half period
constexpr std::uint8_t kGate = 0x01;

}  // namespace

void ChannelTwoTimer::WriteSystemControl(std::uint8_t value, std::uint64_t now) {
  channel_.SetGate((value & kGate) != 0, now);
  // Dropping bits 4 to 7 keeps a written 0xFF from holding the two live bits set at every later
  // read.
  systemControl_ = static_cast<std::uint8_t>(value & 0x0F);
}

std::uint8_t ChannelTwoTimer::ReadSystemControl(std::uint64_t now) {
  // The count of elapsed half periods decides by its parity: at 20000 ns it is 1 and the bit is
  // set, at 31000 ns it is 2 and the bit is clear.
  const bool refresh = (now / kRefreshNanoseconds) % 2 != 0;
  const bool output = channel_.Output(now);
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
  // The clock is read under the lock, so the moments handed to the timer never run backwards
  // between threads.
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
  // Port 0x43 takes writes only, so reading it gives 0xFF although IsTimerPort accepts it.
  if (port != 0x42 && port != 0x61) {
    return 0xFF;  // nothing drives the lines
  }
  const std::lock_guard<std::mutex> hold(timerLock_);
  const std::uint64_t now = SteadyNanoseconds();
  return port == 0x42 ? timer_.ReadCounter(now) : timer_.ReadSystemControl(now);
}

std::uint32_t OwnHostMachine::Milliseconds() {
  // Wraps to 0 after 2^32 ms, about 49.7 days; unsigned differences stay right across the wrap.
  return static_cast<std::uint32_t>(SteadyNanoseconds() / 1000000);
}

}  // namespace host

Machine& OwnMachine() {
  static host::OwnHostMachine machine;
  return machine;
}

}  // namespace corva
