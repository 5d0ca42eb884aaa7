#include "timebase.h"

#include <atomic>

#include "driver_state.h"
#include "port.h"
#include "priority.h"

namespace corva {

namespace {

// The millisecond counter runs backwards only at its wrap; each time it does,
// the extension adds 2^32. The extended count only moves forward, also when
// several threads read the clock at once: the counter is read only after the
// last extended value has been seen, and read again whenever another thread
// got in first, so a reading can never be older than the value it is compared
// with. (A reading taken before that value, by a thread that was held up in
// between, would look like a wrap and put the clock 49.7 days ahead.)
std::uint64_t ExtendedMilliseconds() {
  std::atomic_ref<std::uint64_t> extended(driverState.clock.extendedMilliseconds);
  std::uint64_t last = extended.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t now = PlatformMilliseconds();
    std::uint64_t candidate = (last & ~std::uint64_t{0xFFFFFFFF}) | now;
    if (candidate < last) {
      candidate += std::uint64_t{1} << 32;
    }
    if (candidate == last ||
        extended.compare_exchange_weak(last, candidate, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return candidate;
    }
  }
}

void SetSystemControlBits(std::uint8_t mask, std::uint8_t bits) {
  const std::uint8_t value = PortIn(pit::kSystemControl);
  PortOut(pit::kSystemControl, static_cast<std::uint8_t>((value & ~mask) | bits));
}

void ProgramChannel2(std::uint8_t low, std::uint8_t high) {
  PortOut(pit::kMode, pit::kChannel2SquareWave);
  PortOut(pit::kCounter2, low);
  PortOut(pit::kCounter2, high);
}

}  // namespace

std::uint32_t TickNow() {
  return static_cast<std::uint32_t>(ExtendedMilliseconds() / kTickMilliseconds);
}

void WaitTicks(std::uint32_t start, std::uint32_t ticks) {
  while (TickNow() - start < ticks) {
  }
}

std::uint16_t TimerCount() {
  struct Reads {
    unsigned low1;
    unsigned high1;
    unsigned low2;
    unsigned high2;
  };
  // Without a latch command successive reads alternate low and high byte; the
  // fourth is always read, so that the next read is a low byte again. The
  // reads of a braced list happen in order.
  const auto [low1, high1, low2, high2] = [] {
    const RaisedPriority raised;
    return Reads{PortIn(pit::kCounter2), PortIn(pit::kCounter2), PortIn(pit::kCounter2),
                 PortIn(pit::kCounter2)};
  }();
  // The counter runs down between the reads. When the low byte has passed
  // through zero between the first and the third read, the first high byte
  // is from before the borrow: pair the fourth read's high byte with the
  // third read's low byte, both from after it.
  const unsigned word = low2 > low1 ? (high2 << 8) | low2 : (high1 << 8) | low1;
  return static_cast<std::uint16_t>(~word);
}

void DelayMicroseconds(std::uint32_t microseconds) {
  // Timer input clocks in the delay (198 / 1024 approximates the 0.193182 of
  // 1.193182 clocks per microsecond), times the two steps per clock of mode 3.
  const std::uint32_t target = (microseconds + (microseconds >> 10) * 198) * 2;
  ProgramChannel2(0xFF, 0xFF);
  SetSystemControlBits(pit::kGate | pit::kSpeaker, pit::kGate);
  const std::uint16_t start = TimerCount();
  std::uint16_t previous = start;
  std::uint32_t reloads = 0;
  for (;;) {
    const std::uint16_t now = TimerCount();
    if (now < previous) {
      ++reloads;
    }
    previous = now;
    const std::uint32_t elapsed = reloads * 65536u + now - start;
    if (elapsed >= target) {
      break;
    }
  }
  SetSystemControlBits(pit::kGate | pit::kSpeaker, 0);
}

void WaitTimerWraps(std::int16_t wraps) {
  const RaisedPriority raised;
  std::uint16_t previous = TimerCount();
  do {
    const std::uint16_t now = TimerCount();
    if (previous > now) {
      --wraps;
    }
    previous = now;
  } while (wraps > 0);
}

void Beep() {
  ProgramChannel2(0x9F, 0x04);  // reload 0x049F: a square wave of about 1 kHz
  SetSystemControlBits(pit::kGate | pit::kSpeaker, pit::kGate | pit::kSpeaker);
  WaitTimerWraps(5);
  SetSystemControlBits(pit::kGate | pit::kSpeaker, 0);
}

}  // namespace corva
